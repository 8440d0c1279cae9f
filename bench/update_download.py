"""Downloading and verifying a 100 MB package with the client's own update code
(bench_update_download: the verified copy into a temporary file beside the
target, hashed while written, then renamed) against plain `curl` of the same
file from the same base, in the test world, paired and alternating in one run.
Prints the medians and the ratio (goal: client / curl ≤ 1.1).
Run: testworld/run -- python3 bench/update_download.py [PAIRS] [MB]
(BENCH_UPDATE_DOWNLOAD names the tool; default build/bench/bench_update_download)"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
from client import ctl, world  # noqa: E402

TOOL = os.environ.get("BENCH_UPDATE_DOWNLOAD", os.path.join(here, "..", "build", "bench", "bench_update_download"))
TW = os.environ["TW_DIR"]


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def timed(cmd):
    """Wall and CPU seconds of one command, start to exit."""
    c0, t0 = children_cpu(), time.monotonic()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    wall, cpu = time.monotonic() - t0, children_cpu() - c0
    if r.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed ({r.returncode}): {r.stderr.strip()}")
    return wall, cpu, r.stdout


def publish_package(mb):
    """A package of mb MiB of random bytes, published as a newer release; its path."""
    pkg = os.path.join(TW, "bench-pkg.deb")
    with open(pkg, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(mb):
            f.write(block)
    ctl("update", "publish", "99.9.0", pkg)
    return pkg


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    if not os.access(TOOL, os.X_OK):
        raise SystemExit(f"update_download.py: {TOOL} not built (target bench_update_download)")
    publish_package(mb)
    with open(os.path.join(TW, "service", "world.json")) as f:
        paths = json.load(f)["update"]
    base = world()["bases"][0]
    manifest = json.loads(subprocess.run(["curl", "-sS", "--fail", "--noproxy", "*", base + paths["manifest"]],
                                         capture_output=True, text=True, check=True, timeout=30).stdout)
    url = manifest.get("url") or ""
    path = url if url.startswith("/") else paths["package"]
    if "://" in url:
        path = "/" + url.split("://", 1)[1].split("/", 1)[1]
    size, sha = str(manifest["size"]), manifest["sha256"]
    out = os.path.join(TW, "bench-dl")
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, "package.deb")
    curl = ["curl", "-sS", "--fail", "--noproxy", "*", "-o", target, base + path]
    ours = [TOOL, path, size, sha, target]

    def one(cmd):
        r = timed(cmd)
        os.unlink(target)
        return r

    one(curl)  # the service reads the package into memory once; the disk cache warms
    one(ours)
    cw, cc, ow, oc, inner = [], [], [], [], []
    for i in range(pairs):
        # Alternating which goes first, so that a drift of the machine falls on both.
        for cmd in ([curl, ours] if i % 2 == 0 else [ours, curl]):
            wall, cpu, stdout = one(cmd)
            if cmd is curl:
                cw.append(wall)
                cc.append(cpu)
            else:
                ow.append(wall)
                oc.append(cpu)
                inner.append(float(stdout.split()[0]))
    ratios = [o / c for o, c in zip(ow, cw)]
    med = statistics.median
    print(f"package: {mb} MiB from {base}, {pairs} pairs, {os.cpu_count()} cores")
    print(f"curl:              median {med(cw):.3f} s ({mb * 8 * 1.048576 / med(cw):.0f} Mbit/s), "
          f"CPU {med(cc):.3f} s")
    print(f"client (verified): median {med(ow):.3f} s ({mb * 8 * 1.048576 / med(ow):.0f} Mbit/s), "
          f"CPU {med(oc):.3f} s; inside the download call {med(inner):.3f} s")
    ratio = med(ow) / med(cw)
    print(f"ratio of medians (client / curl): {ratio:.3f}; median of pairwise ratios {med(ratios):.3f} "
          f"(min {min(ratios):.3f}, max {max(ratios):.3f})")
    print("goal (≤ 1.1): " + ("met" if ratio <= 1.1 else f"missed by {ratio - 1.1:.3f}"))
    ctl("update", "publish", "off")


if __name__ == "__main__":
    main()
