"""Idle cost of supervision: CPU time of the client over a stretch connected
and healthy in proxy mode (default 600 s at time scale 1; the scale and the
seconds are the arguments). The health watch probes once per 30 s (scaled).
Run: testworld/run -- python3 bench/idle_cost.py [SECONDS] [SCALE]"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
from client import Client, world  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 600
    scale = sys.argv[2] if len(sys.argv) > 2 else "1"
    c = Client(scale=scale)
    c.call("goConnect", world()["demo"]["sub"], 0, "proxy", 1)
    assert c.result(1)["ok"] is True
    time.sleep(1)
    before = cpu_seconds(c.proc.pid)
    time.sleep(seconds)
    used = cpu_seconds(c.proc.pid) - before
    stalls = [p for p in c.all_pushes if p.startswith("obConnState(")]
    c.close()
    assert not stalls, stalls
    print("FIGURE client CPU time connected and healthy: %.2f s over %.0f s at time scale %s "
          "(%.0f health cycles)" % (used, seconds, scale, seconds / (30 * float(scale))))


if __name__ == "__main__":
    main()
