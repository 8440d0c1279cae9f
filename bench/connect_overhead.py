"""Client overhead of a proxy-mode connect, in the test world:
time from goConnect to its obConnRes, minus what the outside parts take on
their own (the stand-in core's start-to-port time and one exit probe through
it). Run: testworld/run -- python3 bench/connect_overhead.py [N]"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
# The console from this tree's build unless the caller names another.
os.environ.setdefault("ORBELLINE_HEADLESS", os.path.join(here, "..", "build", "orbelline-headless"))
if not os.access(os.environ["ORBELLINE_HEADLESS"], os.X_OK):
    sys.exit(f"connect_overhead.py: {os.environ['ORBELLINE_HEADLESS']} not built "
             "(cmake -DORBELLINE_DEPLOY=testworld -DORBELLINE_TEST_CORES=ON, target orbelline-headless)")
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
import selftest  # noqa: E402  (probe helpers of the world's own self-test)
from client import Client, app_dir, world  # noqa: E402


def outside_parts():
    """Start the same core on the same configuration the client wrote; time
    its port and one exit probe."""
    t0 = time.monotonic()
    core = subprocess.Popen([os.path.join(app_dir(), "xray"), "run", "-c", os.path.join(app_dir(), "conn.json")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                selftest.socket.create_connection(("127.0.0.1", 10808), timeout=0.15).close()
                break
            except OSError:
                time.sleep(0.001)
        port = time.monotonic() - t0
        t1 = time.monotonic()
        selftest.exit_via_socks(10808)
        probe = time.monotonic() - t1
        return port, probe
    finally:
        core.kill()
        core.wait()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    sub = world()["demo"]["sub"]
    c = Client(scale="1")
    c.call("goSetSub", sub)
    overheads, totals = [], []
    for i in range(n):
        t0 = time.monotonic()
        c.call("goConnect", sub, 0, "proxy", 100 + i)
        r = c.result(100 + i)
        total = time.monotonic() - t0
        assert r["ok"], r
        c.call("goDisconnect", 1000 + i)
        c.result(1000 + i)
        port, probe = outside_parts()
        totals.append(total)
        overheads.append(total - port - probe)
    c.close()
    ms = lambda v: f"{v * 1000:.1f} ms"  # noqa: E731
    print(f"connects: {n}")
    print(f"goConnect → obConnRes: median {ms(statistics.median(totals))}")
    print(f"client overhead (minus core start-to-port and one exit probe): median {ms(statistics.median(overheads))}, "
          f"max {ms(max(overheads))}")


if __name__ == "__main__":
    main()
