"""The update's progress window while a 100 MB package downloads, in the test
world under an Xvfb of its own: the real client's start-up check finds a newer
release and downloads it with the window up (the service's bandwidth shaped to
RATE so that the download lasts seconds, as on a real line). Prints the
client's CPU seconds per second of download, the X server's, the same for the
download alone without a window (bench_update_download at the same rate), and
the intervals between the window's repaints, read from X damage events
(repaints: on each new percent, else at most every 70 ms).
Run: testworld/run -- python3 bench/update_window.py [RATE_MBIT] [MB]"""
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "world"))
sys.path.insert(0, here)
from client import ctl, inet, read_log, world  # noqa: E402
from update_download import publish_package  # noqa: E402

BUILD = os.path.join(here, "..", "build")
EXE = os.environ.get("ORBELLINE_EXE", os.path.join(BUILD, "orbelline"))
TOOL = os.path.join(BUILD, "bench", "bench_update_download")
DISPLAY = ":95"
TITLE = "Обновление Orbelline"
TW = os.environ["TW_DIR"]
TICK = os.sysconf("SC_CLK_TCK")


class DamageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("pad", ctypes.c_long * 20)]


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def find_window(limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$"],
                           capture_output=True, text=True, env=dict(os.environ, DISPLAY=DISPLAY))
        if r.stdout.split():
            return int(r.stdout.split()[0])
        time.sleep(0.005)
    return None


def watch_repaints(wid, stop, stamps):
    """Server timestamps (ms) of every damage of the window until stop is set."""
    x = ctypes.CDLL("libX11.so.6")
    xd = ctypes.CDLL("libXdamage.so.1")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
    x.XSetErrorHandler(handler)  # the window goes away under the watch
    xd.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    xd.XDamageCreate.restype = ctypes.c_ulong
    xd.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    xd.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    dpy = x.XOpenDisplay(DISPLAY.encode())
    base, err = ctypes.c_int(), ctypes.c_int()
    if not xd.XDamageQueryExtension(dpy, ctypes.byref(base), ctypes.byref(err)):
        raise SystemExit("the X server has no DAMAGE extension")
    damage = xd.XDamageCreate(dpy, wid, 3)  # XDamageReportNonEmpty
    x.XFlush(dpy)
    ev = DamageEvent()
    import select
    fd = x.XConnectionNumber(dpy)
    while not stop.is_set():
        while x.XPending(dpy):
            x.XNextEvent(dpy, ctypes.byref(ev))
            if ev.type == base.value:  # XDamageNotify
                stamps.append(ev.timestamp)
                xd.XDamageSubtract(dpy, damage, 0, 0)
        x.XFlush(dpy)
        select.select([fd], [], [], 0.05)
    x.XCloseDisplay(dpy)


def frames(stamps):
    """Damage events 2 ms or less apart are one repaint."""
    out = []
    for s in stamps:
        if not out or s - out[-1] > 2:
            out.append(s)
    return out


def shape(rate):
    inet("tc", "qdisc", "replace", "dev", "tw-inet", "root", "tbf", "rate", f"{rate}mbit", "burst", "256kb",
         "latency", "100ms")


def main():
    rate = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    publish_package(mb)
    shape(rate)
    # The client and its view alone: the install step is not beside them, so
    # nothing is installed and the main window comes back.
    alone = os.path.join(TW, "alone")
    os.makedirs(alone, exist_ok=True)
    for name in (os.path.basename(EXE), "orbelline-view"):
        shutil.copy2(os.path.join(os.path.dirname(EXE), name), os.path.join(alone, name))
    xvfb = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = None
    try:
        time.sleep(1)
        client = subprocess.Popen([os.path.join(alone, os.path.basename(EXE))], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=DISPLAY))
        wid = find_window(60)
        if wid is None:
            raise SystemExit("no progress window:\n" + read_log()[-2000:])
        c0, x0, t0 = cpu(client.pid), cpu(xvfb.pid), time.monotonic()
        stop, stamps = threading.Event(), []
        watcher = threading.Thread(target=watch_repaints, args=(wid, stop, stamps))
        watcher.start()
        end = time.monotonic() + 300
        while time.monotonic() < end and "Обновление: не запустить установщик" not in read_log() \
                and find_window(0.001) is not None:
            time.sleep(0.02)
        span = time.monotonic() - t0
        c1, x1 = cpu(client.pid), cpu(xvfb.pid)
        stop.set()
        watcher.join()
    finally:
        if client:
            client.terminate()
            try:
                client.wait(30)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        xvfb.terminate()
        xvfb.wait()
    # The download alone, at the same rate, with the client's own code.
    with open(os.path.join(TW, "service", "world.json")) as f:
        path = json.load(f)["update"]["package"]
    man = json.loads(subprocess.run(["curl", "-sS", "--noproxy", "*", world()["bases"][0] +
                                     json.load(open(os.path.join(TW, "service", "world.json")))["update"]["manifest"]],
                                    capture_output=True, text=True, check=True).stdout)
    target = os.path.join(TW, "bench-dl.deb")
    r = subprocess.run([TOOL, path, str(man["size"]), man["sha256"], target], capture_output=True, text=True,
                       check=True, timeout=300)
    os.unlink(target)
    alone_wall, alone_cpu = map(float, r.stdout.split()[:2])
    f = frames(stamps)
    gaps = [b - a for a, b in zip(f, f[1:])]
    print(f"package {mb} MiB at {rate} Mbit/s, {os.cpu_count()} cores")
    print(f"progress window up for {span:.2f} s (download, check, the refused install step)")
    print(f"client CPU with the window: {(c1 - c0) / span:.3f} s per s ({c1 - c0:.2f} s in all)")
    print(f"download alone (no window): {alone_cpu / alone_wall:.3f} s per s ({alone_cpu:.2f} s over {alone_wall:.2f} s)")
    print(f"the window's share: about {(c1 - c0) / span - alone_cpu / alone_wall:.3f} s per s; "
          f"X server {(x1 - x0) / span:.3f} s per s")
    if gaps:
        print(f"repaints: {len(f)} ({len(f) / span:.1f} per s); interval median {statistics.median(gaps):.0f} ms, "
              f"min {min(gaps)} ms, max {max(gaps)} ms; under 70 ms: {sum(1 for g in gaps if g < 70)}")
    else:
        print(f"repaints: {len(f)}")
    ctl("update", "publish", "off")


if __name__ == "__main__":
    main()
