"""Decision latency of the automatic server choice in the test world: time from
goAutoConnect to the first "Авто: выбран" line, with all servers up (N runs) and
with three servers black-holed; the peak number of live probe cores.
Run: testworld/run -- python3 bench/auto_decision.py [N]"""
import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
from auto_test import ProbeWatch, decided_after, sub  # noqa: E402
from client import Client, ctl  # noqa: E402


def once():
    c = Client(scale="1")
    w = ProbeWatch()
    t0 = time.time()
    c.call("goAutoConnect", sub(), "proxy", 1)
    took = decided_after(c, t0, timeout=30)
    c.result(1, timeout=60)
    c.call("goDisconnect", 2)
    c.result(2)
    time.sleep(0.3)
    w.close()
    c.close()
    return took, w.peak


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    up = [once() for _ in range(n)]
    for s in ("SE", "PL", "LT"):
        ctl("server", s, "blackhole")
    holed = once()
    for s in ("SE", "PL", "LT"):
        ctl("server", s, "up")
    times = [t for t, _ in up]
    print(f"runs: {n}, all servers up")
    print(f"goAutoConnect → first 'выбран': median {statistics.median(times):.2f} s, worst {max(times):.2f} s")
    print(f"three servers black-holed: {holed[0]:.2f} s (limit 13.3 s)")
    print(f"peak live probe cores: {max([p for _, p in up] + [holed[1]])}")


if __name__ == "__main__":
    main()
