"""Helpers for driving the real window under Xvfb: start the client with a
fresh application directory, find its window, take screenshots."""
import os
import subprocess
import tempfile
import time

EXE = os.environ.get("ORBELLINE_EXE", "build/orbelline")
SHOTS = os.environ.get("ORBELLINE_SHOTS", tempfile.gettempdir())
# The page's title-bar buttons, from the window's top-right corner.
MAX_FROM_RIGHT, CLOSE_FROM_RIGHT, BUTTON_Y = 66, 22, 15


def env_for(root, keep_bus=False):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "run")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env["XDG_DATA_DIRS"] = os.path.join(root, "nodata")
    if not keep_bus:
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def app_dir(root):
    return os.path.join(root, "data", "OrbellineTester")


def log_text(root):
    try:
        with open(os.path.join(app_dir(root), "Orbelline.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def visible_window(limit):
    """The id of the visible top-level window titled Orbelline, or None after limit seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        r = run("xdotool", "search", "--onlyvisible", "--name", "^Orbelline$")
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.02)
    return None


def is_visible(wid):
    r = run("xwininfo", "-id", wid)
    return "IsViewable" in r.stdout


def geometry(wid):
    r = run("xdotool", "getwindowgeometry", "--shell", wid)
    g = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def screenshot(wid, name):
    path = os.path.join(SHOTS, name)
    run("import", "-window", wid, path)
    return path


def colours(path):
    r = run("identify", "-format", "%k", path)
    try:
        return int(r.stdout.strip() or 0)
    except ValueError:
        return 0


def wait_painted(wid, name, limit):
    """Screenshots until the page has drawn text (many colours); the last path and its colour count."""
    end = time.monotonic() + limit
    path, n = None, 0
    while time.monotonic() < end:
        path = screenshot(wid, name)
        n = colours(path)
        if n > 32:
            return path, n
        time.sleep(0.5)
    return path, n


def click_title_button(wid, from_right):
    x, y, w, h = geometry(wid)
    run("xdotool", "mousemove", "--sync", str(x + w - from_right), str(y + BUTTON_Y))
    run("xdotool", "click", "1")


def wait_for(cond, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_process_pids(pid):
    """The WebKit web processes started by pid (inside their sandbox wrappers)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith(b"WebKitWebProcess") and _descends(int(d), pid):
            out.append(int(d))
    return out


def _descends(pid, ancestor):
    for _ in range(16):
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
        if pid <= 1:
            return False
    return False
