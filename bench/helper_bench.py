"""The privileged helper's cost, in the test world as root, in one run:
1. the kill switch's apply (and lift) through the client's own path
   (bench_killswitch_apply): as root, nft directly; as nobody, through
   orbelline-helper over its socket (goal: apply ≤ 30 ms through the helper);
2. the client's overhead of a whole-computer (TUN) connect, as bench/tun_overhead.py
   measures it: the headless client as root (sing-box its own child) against the
   client as nobody with the helper running root's sing-box (goal: within 10 ms),
   the two connects alternating.
Run: testworld/run -- python3 bench/helper_bench.py [APPLIES] [CONNECTS]"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.join(here, "..", "build")
os.environ.setdefault("ORBELLINE_HEADLESS", os.path.join(build, "orbelline-headless"))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
sys.path.insert(0, here)
import helper_test as ht  # noqa: E402  (the helper's start, root's core copy, nobody's home)
from client import Client, app_dir, read_log, wait_for, world  # noqa: E402
from tun_overhead import DE, START_WATCH, outside_parts  # noqa: E402

APPLY = os.environ.get("BENCH_KILLSWITCH_APPLY", os.path.join(build, "bench", "bench_killswitch_apply"))
AS_NOBODY = ["setpriv", f"--reuid={ht.NOBODY}", f"--regid={ht.NOBODY}", "--clear-groups"]


def p95(v):
    s = sorted(v)
    return s[min(len(s) - 1, int(round(0.95 * (len(s) - 1))))]


def applies(cmd, n):
    r = subprocess.run(cmd + [str(n)], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise SystemExit(f"bench_killswitch_apply failed: {r.stderr.strip()}")
    pairs = [tuple(map(float, ln.split())) for ln in r.stdout.splitlines()]
    return [a for a, _ in pairs], [c for _, c in pairs]


def kill_switch(n):
    direct_a, direct_c, helper_a, helper_c = [], [], [], []
    env = ["env", f"ORBELLINE_HELPER_SOCKET={ht.SOCK}"]
    # In rounds of ten, alternating, so that the machine's drift falls on both.
    for i in range(0, n, 10):
        k = min(10, n - i)
        a, c = applies([APPLY], k)
        direct_a += a
        direct_c += c
        a, c = applies(AS_NOBODY + env + [APPLY], k)
        helper_a += a
        helper_c += c
    return direct_a, direct_c, helper_a, helper_c


def nobody_client():
    """The headless client as nobody, at the same time scale as root's."""
    env = ht.as_nobody_home()
    real = os.environ["ORBELLINE_HEADLESS"]
    wrapper = os.path.join(ht.TW, "headless-as-nobody")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec {' '.join(AS_NOBODY)} {real}\n")
    os.chmod(wrapper, 0o755)
    os.environ["ORBELLINE_HEADLESS"] = wrapper
    try:
        c = Client(scale="1", extra_env={**env, "ORBELLINE_HELPER_SOCKET": ht.SOCK})
    finally:
        os.environ["ORBELLINE_HEADLESS"] = real
    wait_for(lambda: "старт (webview2)" in read_log(), 30, "the start as nobody")
    return c


def connect(c, req):
    sub = world()["demo"]["sub"]
    t0 = time.monotonic()
    c.call("goConnect", sub, DE, "tun", req)
    r = c.result(req)
    total = time.monotonic() - t0
    assert r["ok"], r
    c.call("goDisconnect", req + 100000)
    c.result(req + 100000)
    return total


def tun(n):
    sub = world()["demo"]["sub"]
    root_dir = app_dir()
    direct = Client(scale="1")
    direct.call("goSetSub", sub)
    helped = nobody_client()
    helped.call("goSetSub", sub)
    try:
        # The first connect of each measures the path MTU once; not counted.
        connect(direct, 1)
        connect(helped, 1)
        d_tot, h_tot, d_over, h_over = [], [], [], []
        for i in range(n):
            for who in ((direct, helped) if i % 2 == 0 else (helped, direct)):
                total = connect(who, 100 + i)
                (d_tot if who is direct else h_tot).append(total)
            outside = outside_parts(root_dir)
            d_over.append(d_tot[-1] - START_WATCH - outside)
            h_over.append(h_tot[-1] - START_WATCH - outside)
        return d_tot, h_tot, d_over, h_over
    finally:
        direct.close()
        helped.close()


def main():
    n_apply = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    n_conn = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not os.access(APPLY, os.X_OK):
        raise SystemExit(f"helper_bench.py: {APPLY} not built (target bench_killswitch_apply)")
    h = ht.start_helper("--core", ht.root_core(), "--state", os.path.join(ht.TW, "helper-state"))
    try:
        da, dc, ha, hc = kill_switch(n_apply)
        d_tot, h_tot, d_over, h_over = tun(n_conn)
    finally:
        h.terminate()
        h.wait(timeout=30)
    med = statistics.median
    print(f"machine: {os.cpu_count()} cores")
    print(f"kill switch, {len(da)} applies each (ms)        median    p95    max")
    for name, v in (("apply, direct as root", da), ("apply, through the helper", ha),
                    ("lift, direct as root", dc), ("lift, through the helper", hc)):
        print(f"  {name:32} {med(v):7.2f} {p95(v):6.2f} {max(v):6.2f}")
    print("  goal (apply through the helper ≤ 30 ms): " +
          ("met (median)" if med(ha) <= 30 else f"missed: median {med(ha):.1f}") + f"; p95 {p95(ha):.1f}")
    print(f"TUN connects (two tiers), {len(d_tot)} each, alternating")
    print(f"  goConnect → obConnRes: direct median {med(d_tot) * 1000:.1f} ms, "
          f"through the helper median {med(h_tot) * 1000:.1f} ms")
    print(f"  client overhead: direct median {med(d_over) * 1000:.1f} ms (max {max(d_over) * 1000:.1f}), "
          f"through the helper median {med(h_over) * 1000:.1f} ms (max {max(h_over) * 1000:.1f})")
    diff = med(h_over) - med(d_over)
    pair = med([h - d for h, d in zip(h_tot, d_tot)])
    print(f"  difference of medians {diff * 1000:.1f} ms; median pairwise difference {pair * 1000:.1f} ms")
    print("  goal (within 10 ms): " + ("met" if diff <= 0.010 else f"missed by {(diff - 0.010) * 1000:.1f} ms"))


if __name__ == "__main__":
    main()
