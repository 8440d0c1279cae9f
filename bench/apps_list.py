"""The split-tunnel program list through the headless console: a cold build
over a tree of N desktop entries (time from goListApps to its obApps push) and
warm answers from the cache.
Run: python3 bench/apps_list.py [N] [--icons]
With --icons every entry has its own 48 px PNG in the tree's hicolor theme and
the console is orbelline-headless-icons (the window's icon renderer); without,
the plain console lists the programs with no icons."""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def png(size, seed):
    """A size × size RGBA picture that does not compress to nothing."""
    rows = b"".join(b"\0" + bytes((x * 7 + y * 13 + seed) & 255 for x in range(size * 4)) for y in range(size))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


here = os.path.dirname(os.path.abspath(__file__))
icons = "--icons" in sys.argv
args = [a for a in sys.argv[1:] if a != "--icons"]
exe = os.environ.get("ORBELLINE_HEADLESS", os.path.join(
    here, "..", "build", "orbelline-headless-icons" if icons else "orbelline-headless"))
n = max(1, int(args[0]) if args else 500)

with tempfile.TemporaryDirectory() as root:
    apps = os.path.join(root, "share", "applications")
    os.makedirs(apps)
    theme = os.path.join(root, "share", "icons", "hicolor", "48x48", "apps")
    if icons:
        os.makedirs(theme)
        # Image loaders find a file's type through the shared MIME database.
        if os.path.isdir("/usr/share/mime"):
            os.symlink("/usr/share/mime", os.path.join(root, "share", "mime"))
        with open(os.path.join(root, "share", "icons", "hicolor", "index.theme"), "w") as f:
            f.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n")
    for i in range(n):
        if icons:
            with open(os.path.join(theme, f"prog{i}.png"), "wb") as f:
                f.write(png(48, i))
        with open(os.path.join(apps, f"prog{i}.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Program {i}\nName[ru]=Программа {i}\n"
                    f"Exec=env A=1 prog{i} --flag %U\nIcon=prog{i}\nCategories=Utility;\n")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"), XDG_DATA_DIRS=os.path.join(root, "share"),
               XDG_RUNTIME_DIR=os.path.join(root, "run"))
    env.pop("DISPLAY", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def call(name):
        p.stdin.write(json.dumps([name]) + "\n")
        p.stdin.flush()
        while True:
            o = json.loads(p.stdout.readline())
            if o.get("call") == name:
                return o.get("ret")

    call("goSplitGet")  # the console is up
    t0 = time.monotonic()
    assert call("goListApps") == "[]"
    while True:
        o = json.loads(p.stdout.readline())
        if "push" in o and o["push"].startswith("try{obApps("):
            break
    cold = time.monotonic() - t0
    size = len(o["push"])
    warm = []
    for _ in range(50):
        t = time.monotonic()
        ret = call("goListApps")
        warm.append(time.monotonic() - t)
    listed = json.loads(ret)
    assert len(listed) == n
    with_icon = sum(1 for a in listed if a.get("ic"))
    p.stdin.close()
    p.wait(timeout=30)
    print(f"entries {n} ({with_icon} with icons): cold build {cold * 1000:.0f} ms; warm goListApps median "
          f"{statistics.median(warm) * 1000:.2f} ms, max {max(warm) * 1000:.2f} ms; list text {size / 1024:.0f} KiB")
