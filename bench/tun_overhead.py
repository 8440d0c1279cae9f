"""Client overhead of a whole-computer (TUN) connect, in the test world, as root:
time from goConnect to its obConnRes, minus what the outside parts take on their
own: the stand-in cores' start (xray to its port; sing-box is watched for a fixed
2 s after its start, which is the connect's own rule) and one exit match (through
xray's port and through sing-box's check inbound).
Run: testworld/run -- python3 bench/tun_overhead.py [N]"""
import json
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
import selftest  # noqa: E402
from client import Client, app_dir, world  # noqa: E402

DE = 0
START_WATCH = 2.0  # sing-box is watched this long after its start, by design


def creds(name, d=None):
    with open(os.path.join(d or app_dir(), name)) as f:
        cfg = json.load(f)
    if name == "sb.json":
        u = cfg["inbounds"][1]["users"][0]
        return u["username"], u["password"]
    a = cfg["inbounds"][0]["settings"]["accounts"][0]
    return a["user"], a["pass"]


def wait_port(port):
    while True:
        try:
            selftest.socket.create_connection(("127.0.0.1", port), timeout=0.15).close()
            return
        except OSError:
            time.sleep(0.001)


def outside_parts(d=None):
    """The same cores on the same files the client wrote (in d, by default its folder):
    xray start-to-port, one exit probe through xray, and one through sing-box's check
    inbound."""
    d = d or app_dir()
    xu, xp = creds("conn.json", d)
    su, sp = creds("sb.json", d)
    cores = []
    try:
        t0 = time.monotonic()
        cores.append(subprocess.Popen([os.path.join(d, "xray"), "run", "-c", os.path.join(d, "conn.json")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(10808)
        port = time.monotonic() - t0
        t1 = time.monotonic()
        selftest.exit_via_socks(10808, xu, xp)
        probe1 = time.monotonic() - t1
        cores.append(subprocess.Popen([os.path.join(d, "sing-box"), "run", "-c", os.path.join(d, "sb.json")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d))
        wait_port(10810)
        t2 = time.monotonic()
        selftest.exit_via_socks(10810, su, sp)
        probe2 = time.monotonic() - t2
        return port + probe1 + probe2
    finally:
        for c in reversed(cores):
            c.kill()
            c.wait()
        time.sleep(0.1)  # the stand-in's watcher removes its routes


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    sub = world()["demo"]["sub"]
    c = Client(scale="1")
    c.call("goSetSub", sub)
    # The first connect measures the path MTU once per run; it is not counted.
    c.call("goConnect", sub, DE, "tun", 1)
    assert c.result(1)["ok"]
    c.call("goDisconnect", 2)
    c.result(2)
    overheads, totals = [], []
    for i in range(n):
        t0 = time.monotonic()
        c.call("goConnect", sub, DE, "tun", 100 + i)
        r = c.result(100 + i)
        total = time.monotonic() - t0
        assert r["ok"], r
        c.call("goDisconnect", 1000 + i)
        c.result(1000 + i)
        outside = outside_parts()
        totals.append(total)
        overheads.append(total - START_WATCH - outside)
    c.close()
    ms = lambda v: f"{v * 1000:.1f} ms"  # noqa: E731
    print(f"TUN connects (two tiers): {n}")
    print(f"goConnect → obConnRes: median {ms(statistics.median(totals))}")
    print(f"client overhead (minus the 2 s start watch, xray start-to-port and one exit match per tier): "
          f"median {ms(statistics.median(overheads))}, max {ms(max(overheads))}")


if __name__ == "__main__":
    main()
