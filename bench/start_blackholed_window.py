"""The real window's start with a host black-holed, against a normal start, in
the test world (as root, under an Xvfb of its own): time from launch to the
mapped window, for a signed-in user, with the start-up update check on. The
black-holed host is the trace host (the page then asks for the catalogue, which
waits for the user's country) or, with --manifest, the update manifest's hosts
(the service's bases). The window must map no later than in the normal start.
Run: testworld/run -- python3 bench/start_blackholed_window.py [--manifest] [N]
(ORBELLINE_EXE names the windowed client; default build/orbelline)"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
from client import app_dir, sub, world  # noqa: E402

EXE = os.environ.get("ORBELLINE_EXE", os.path.join(here, "..", "build", "orbelline"))
DISPLAY = ":97"


def mapped_after_launch():
    t0 = time.monotonic()
    p = subprocess.Popen([EXE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, DISPLAY=DISPLAY))
    try:
        while time.monotonic() - t0 < 20:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Orbelline$"],
                               capture_output=True, text=True, env=dict(os.environ, DISPLAY=DISPLAY))
            if r.stdout.split():
                return time.monotonic() - t0
            time.sleep(0.005)
        raise SystemExit("the window never appeared")
    finally:
        time.sleep(1.5)  # the page's boot calls run, the catalogue's among them
        p.terminate()
        p.wait(timeout=30)


def manifest_hosts():
    """The addresses of the bases the manifest is fetched from."""
    w = world()
    return sorted({w["hosts"][b.split("://", 1)[1].split("/")[0].split(":")[0]] for b in w["bases"]})


def blackhole(on, hosts):
    if on:
        text = ("table inet twbench {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                f"  ip daddr {{ {', '.join(hosts)} }} drop\n }}\n}}\n")
    else:
        text = "delete table inet twbench\n"
    subprocess.run(["nft", "-f", "-"], text=True, check=True, input=text)


def main():
    args = sys.argv[1:]
    manifest = "--manifest" in args
    args = [a for a in args if a != "--manifest"]
    n = int(args[0]) if args else 10
    hosts = manifest_hosts() if manifest else ["1.1.1.1"]
    what = f"manifest hosts {hosts}" if manifest else "trace host"
    os.makedirs(app_dir(), mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(app_dir(), "sub.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, sub().encode())
    os.close(fd)
    x = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        mapped_after_launch()  # warms the disk cache and the web view's storage
        # Alternating, so that whatever else the machine does falls on both.
        normal, holed = [], []
        for _ in range(n):
            normal.append(mapped_after_launch())
            blackhole(True, hosts)
            try:
                holed.append(mapped_after_launch())
            finally:
                blackhole(False, hosts)
    finally:
        x.terminate()
        x.wait()
    ms = lambda v: f"{v * 1000:.1f} ms"  # noqa: E731
    print(f"window starts: {n} each, signed in, start-up update check on")
    print(f"launch → window mapped, network normal: median {ms(statistics.median(normal))}")
    print(f"launch → window mapped, {what} black-holed: median {ms(statistics.median(holed))}")
    print(f"difference of medians: {ms(statistics.median(holed) - statistics.median(normal))}")
    diffs = [h - m for h, m in zip(holed, normal)]
    print(f"pairwise difference (black-holed minus the normal start just before): median {ms(statistics.median(diffs))}")


if __name__ == "__main__":
    main()
