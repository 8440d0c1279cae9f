#!/usr/bin/env python3
"""What the window costs while it sits idle: the real client under Xvfb
(software rendering), signed in on the servers screen, not connected.

Runs build/orbelline in a network namespace of its own (nothing it does at
start reaches this machine's network or firewall), with a fresh data folder
that holds a subscription key and the chosen settings, waits for the page to
settle, then reads the process CPU time (user + system, not wall time) of the
client and every process under it (the web processes) over the measured span,
and their memory. Prints one line of figures per run and the load average.

usage: bench/page_cpu.py [--exe build/orbelline] [--seconds 60] [--warmup 20]
                         [--perf] [--label TEXT] [--focus]
  --perf   the performance setting on (effects off)
  --focus  give the window the input focus with xdotool before measuring
  --wiggle move the pointer over the background field five times a second
           (a window in use), after giving the window the focus
  --unfocus  take the focus away (without a window manager the X server's focus
           follows the pointer, which starts over the window): the pointer is
           moved to the screen's far corner, outside it
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        ppid = int(s[s.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def tree(root):
    kids, out, todo = children_map(), [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_of(pids):
    """Seconds of CPU per pid (user + system)."""
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        out[p] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def pss_of(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def find_client(root, name):
    for p in tree(root):
        if comm(p) == name[:15]:
            return p
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(os.path.dirname(__file__), "..", "build", "orbelline"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=20)
    ap.add_argument("--perf", action="store_true")
    ap.add_argument("--focus", action="store_true")
    ap.add_argument("--unfocus", action="store_true")
    ap.add_argument("--wiggle", action="store_true")
    ap.add_argument("--label", default="")
    ap.add_argument("--env", action="append", default=[], help="KEY=VALUE for the client, e.g. WebKit switches")
    ap.add_argument("--shot", default="", help="save a screenshot of the screen here at the end")
    a = ap.parse_args()
    exe = os.path.abspath(a.exe)
    home = tempfile.mkdtemp(prefix="orb-bench-")
    data = os.path.join(home, "OrbellineTester")
    os.makedirs(data)
    # Without a session bus the account files are kept unsealed, so a plain key reads back.
    with open(os.path.join(data, "sub.txt"), "w") as f:
        f.write("vless://bench-key@203.0.113.1:443")
    with open(os.path.join(data, "perf.txt"), "w") as f:
        f.write("1" if a.perf else "0")
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
    env.update(kv.split("=", 1) for kv in a.env)
    env.update(XDG_DATA_HOME=home, XDG_RUNTIME_DIR=runtime, HOME=home, LIBGL_ALWAYS_SOFTWARE="1")
    inner = ["unshare", "--net", "--", exe]
    if a.wiggle:
        inner = ["sh", "-c", 'unshare --net -- "$0" & pid=$!; sleep 8; '
                 'w=$(xdotool search --sync --name Orbelline | head -1); [ -n "$w" ] && xdotool windowfocus "$w"; '
                 '(while kill -0 $pid 2>/dev/null; do xdotool mousemove 300 560; sleep 0.1; xdotool mousemove 330 600; '
                 'sleep 0.1; done) & wait $pid', exe]
    elif a.unfocus:
        inner = ["sh", "-c", 'unshare --net -- "$0" & pid=$!; sleep 8; xdotool mousemove 1279 799; wait $pid', exe]
    elif a.focus:
        inner = ["sh", "-c", 'unshare --net -- "$0" & pid=$!; sleep 8; '
                 'w=$(xdotool search --sync --name Orbelline | head -1); [ -n "$w" ] && xdotool windowfocus "$w"; wait $pid', exe]
    proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", *inner], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        client = None
        for _ in range(100):
            client = find_client(proc.pid, os.path.basename(exe))
            if client:
                break
            time.sleep(0.1)
        if not client:
            sys.exit("page_cpu.py: the client did not start")
        time.sleep(a.warmup)
        pids = tree(client)
        c0 = cpu_of(pids)
        xvfb = [p for p in tree(proc.pid) if comm(p) == "Xvfb"]
        x0 = cpu_of(xvfb)
        t0 = time.monotonic()
        time.sleep(a.seconds)
        span = time.monotonic() - t0
        pids = tree(client)
        c1 = cpu_of(pids)
        x1 = cpu_of(xvfb)
        per = {}
        for p, v in c1.items():
            per.setdefault(comm(p), 0.0)
            per[comm(p)] += v - c0.get(p, 0.0)
        used = sum(per.values())
        xused = sum(x1.get(p, 0) - x0.get(p, 0) for p in x1)
        mem = pss_of(pids)
        if a.shot:
            cenv = dict(x.split("=", 1) for x in open(f"/proc/{client}/environ").read().split("\0") if "=" in x)
            subprocess.run(["import", "-window", "root", a.shot], env={**os.environ, "DISPLAY": cenv.get("DISPLAY", ""),
                           "XAUTHORITY": cenv.get("XAUTHORITY", "")}, check=False)
        load = open("/proc/loadavg").read().split()[:3]
        parts = ", ".join(f"{k} {v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1]))
        print(f"{a.label or ('effects off' if a.perf else 'effects on')}: client CPU {used * 60 / span:.2f} s/min "
              f"({parts}; over {span:.0f} s); Xvfb {xused * 60 / span:.2f} s/min; memory (PSS) "
              f"{mem / 1048576:.0f} MiB; load average {' '.join(load)}")
        alive = open(os.path.join(data, "Orbelline.log"), errors="replace").read() if os.path.exists(
            os.path.join(data, "Orbelline.log")) else ""
        if "goJsError" in alive or "JS:" in alive:
            print("  page reported script errors; see", data)
    finally:
        try:
            os.killpg(proc.pid, 15)
        except ProcessLookupError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
