"""Time from a proxy-mode core's death to the desktop proxy restored
(fail-closed), in the test world at time scale 1: the core is killed N times
(default 20); after each kill reconnection brings the connection back before
the next. The desktop proxy is read from the GSettings key file the world's
desktop uses; the arrival of the page's {"ok":false,"off":true} is timed too.
Run: testworld/run -- python3 bench/failclosed_time.py [N]"""
import json
import os
import signal
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
from client import Client, owned_cores, world  # noqa: E402

KEYFILE = os.path.join(os.environ["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile")


def proxy_mode():
    try:
        with open(KEYFILE) as f:
            text = f.read()
    except OSError:
        return ""
    section = text.split("[system/proxy]")[-1].split("\n[")[0]
    for line in section.splitlines():
        if line.startswith("mode="):
            return line[5:].strip("'")
    return ""


def off_events(c):
    return [p for p in list(c.all_pushes) if p == 'obConnRes({"off":true,"ok":false})']


def back_events(c):
    out = []
    for p in list(c.all_pushes):
        if p.startswith("obConnRes("):
            r = json.loads(p[len("obConnRes("):-1])
            if "req" not in r and r.get("ok"):
                out.append(r)
    return out


def wait(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.0005)
    return False


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    c = Client(scale="1")
    c.call("goConnect", world()["demo"]["sub"], 0, "proxy", 1)
    assert c.result(1)["ok"] is True
    to_proxy, to_page = [], []
    for i in range(n):
        assert wait(lambda: proxy_mode() == "manual" and len(owned_cores()) == 1, 20), "not connected"
        pid = owned_cores()[0][0]
        offs = len(off_events(c))
        t0 = time.monotonic()
        os.kill(pid, signal.SIGKILL)
        assert wait(lambda: proxy_mode() != "manual", 5), "the desktop proxy stayed on"
        to_proxy.append((time.monotonic() - t0) * 1000)
        assert wait(lambda: len(off_events(c)) > offs, 5), "no fail-closed result"
        to_page.append((time.monotonic() - t0) * 1000)
        assert wait(lambda: len(back_events(c)) == i + 1, 20), "reconnection did not come back"
    c.close()
    for name, xs in (("kill → desktop proxy restored", to_proxy), ("kill → page told", to_page)):
        print("FIGURE %s: median %.1f ms, min %.1f, max %.1f (n=%d)" %
              (name, statistics.median(xs), min(xs), max(xs), len(xs)))


if __name__ == "__main__":
    main()
