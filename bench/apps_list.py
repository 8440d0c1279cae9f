"""The split-tunnel program list through the headless console: a cold build
over a tree of N desktop entries (time from goListApps to its obApps push) and
warm answers from the cache. Icons need the windowed build; this one has none.
Run: python3 bench/apps_list.py [N]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
exe = os.environ.get("ORBELLINE_HEADLESS", os.path.join(here, "..", "build", "orbelline-headless"))
n = max(1, int(sys.argv[1]) if len(sys.argv) > 1 else 500)

with tempfile.TemporaryDirectory() as root:
    apps = os.path.join(root, "share", "applications")
    os.makedirs(apps)
    for i in range(n):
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
    assert len(json.loads(ret)) == n
    p.stdin.close()
    p.wait(timeout=30)
    print(f"entries {n}: cold build {cold * 1000:.0f} ms; warm goListApps median "
          f"{statistics.median(warm) * 1000:.2f} ms, max {max(warm) * 1000:.2f} ms; list text {size / 1024:.0f} KiB")
