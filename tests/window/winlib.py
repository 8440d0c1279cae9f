"""Helpers for driving the real window under Xvfb: start the client with a
fresh application directory, find its window, take screenshots."""
import faulthandler
import os
import subprocess
import sys
import tempfile
import threading
import time

try:  # only the tray's stand-in watcher needs it
    from gi.repository import Gio, GLib
except ImportError:
    Gio = GLib = None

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
    effects_off(app_dir(root))
    return env


def app_dir(root):
    return os.path.join(root, "data", "OrbellineTester")


def effects_off(directory):
    """The user's own "effects off" setting in an application directory: the
    character scenes then draw one still frame, so screenshots can settle."""
    os.makedirs(directory, mode=0o700, exist_ok=True)
    with open(os.path.join(directory, "perf.txt"), "w") as f:
        f.write("1")


def script_faults(text):
    """The log's script-fault lines. The bindings this build does not have yet
    (the updater, for one) are logged by the page on the same channel, at boot
    and at a call; that is the page saying so, not a fault of its scripts."""
    said = ("нет функции приложения:", "нет функций приложения, их элементы отключены:")
    return [ln for ln in text.splitlines() if "JS ERROR:" in ln and not any(s in ln for s in said)]


def log_text(root):
    try:
        with open(os.path.join(app_dir(root), "Orbelline.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def run(*args):
    # Bounded: a tool that hangs (once seen as a whole test timing out with no
    # word of where) fails with its command line, and with what every process
    # was waiting on, so that the hang can be read afterwards.
    try:
        return subprocess.run(list(args), capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        print(f"{' '.join(args)} did not return", file=sys.stderr)
        report_processes()
        raise


def report_hangs_after(seconds=240):
    """For a test: one that stops moving says where, and what every process
    waits on, before ctest's limit (300 s for the shortest) ends it without a word."""
    watch = threading.Timer(seconds - 2, report_processes)
    watch.daemon = True
    watch.start()
    faulthandler.dump_traceback_later(seconds, exit=False, file=sys.stderr)


def report_processes():
    ps = subprocess.run(["ps", "-e", "-o", "pid,ppid,stat,wchan:24,etimes,args"],
                        capture_output=True, text=True, timeout=10)
    print(f"processes:\n{ps.stdout}", file=sys.stderr, flush=True)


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


def differing_pixels(a, b):
    """How many pixels of two screenshots differ (ImageMagick's compare)."""
    r = run("compare", "-metric", "AE", a, b, "null:")
    try:
        return int(float((r.stderr or r.stdout).split()[0]))
    except (ValueError, IndexError):
        return -1


def crop(path, box):
    """The (x, y, width, height) box of a screenshot, as a file of its own."""
    out = path + ".crop.png"
    x, y, cw, ch = box
    run("convert", path, "-crop", f"{cw}x{ch}+{x}+{y}", "+repage", out)
    return out


def settled_shot(wid, name, limit=90, box=None):
    """A screenshot once two in a row, half a second apart, differ (within the
    box, if given) by no more than the blinking cursors do."""
    end = time.monotonic() + limit
    prev = screenshot(wid, name + ".a.png")
    part = (lambda p: crop(p, box)) if box else (lambda p: p)
    while time.monotonic() < end:
        time.sleep(0.5)
        cur = screenshot(wid, name + ".b.png")
        if colours(cur) > 32 and 0 <= differing_pixels(part(prev), part(cur)) <= CURSOR_PIXELS:
            os.replace(cur, os.path.join(SHOTS, name))
            return os.path.join(SHOTS, name)
        os.replace(cur, prev)
    return None


# The title bar's and the sign-in heading's cursors blink; nothing else moves when idle.
CURSOR_PIXELS = 600


def network_process_pids(pid):
    return _descendants_named(pid, b"WebKitNetworkProcess")


def _pids():
    return (int(d) for d in os.listdir("/proc") if d.isdigit())


def _descendants_named(pid, suffix):
    out = []
    for d in _pids():
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith(suffix) and _descends(d, pid):
            out.append(d)
    return out


def processes_of(root):
    """(pid, name) of every process still running with the environment env_for(root) gave,
    whatever became of its parent."""
    mark = f"XDG_DATA_HOME={os.path.join(root, 'data')}".encode()
    out = []
    for d in _pids():
        try:
            with open(f"/proc/{d}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{d}/comm") as f:
                out.append((d, f.read().strip()))
        except OSError:
            continue
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def processes_mapping(pid, library):
    """pid and the processes it started that map a file whose name contains library."""
    out = []
    for d in _pids():
        if not _descends(d, pid):
            continue
        try:
            with open(f"/proc/{d}/maps") as f:
                if any(library in line for line in f):
                    out.append(d)
        except OSError:
            continue
    return out


def view_pids(pid):
    """The client's view process (the page's web view, a process of its own)."""
    return _descendants_named(pid, b"orbelline-view")


def web_process_pids(pid):
    """The WebKit web processes started by pid (inside their sandbox wrappers)."""
    return _descendants_named(pid, b"WebKitWebProcess")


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


# A stand-in StatusNotifier watcher on the session bus, so that the client's
# tray icon is taken and closing the window hides it (needs python3-gi).
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class Watcher:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (sender, path)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._prop, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                       None, None)

    def _call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            self.items.append((sender, arg if arg.startswith("/") else "/StatusNotifierItem"))
        inv.return_value(None)

    def _prop(self, conn, sender, path, iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [s for s, _ in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def pump(self, seconds):
        end = time.monotonic() + seconds
        ctx = GLib.MainContext.default()
        while time.monotonic() < end:
            # Bounded too: a peer that never stops sending must not hold the test here.
            while ctx.pending() and time.monotonic() < end:
                ctx.iteration(False)
            time.sleep(0.02)

    def pump_until(self, cond, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump(0.05)
            if cond():
                return True
        return cond()

    def call(self, dest, path, iface, method, args, reply):
        return self.bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 5000, None)

    def menu_items(self, sender, item_path):
        menu = self.call(sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
        layout = self.call(sender, menu, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
        items = {}
        for child in layout[2]:
            cid, props, _ = child
            items[props.get("label", "").replace("_", "")] = cid
        return menu, items

    def click(self, sender, menu, item, may_end=False):
        try:
            self.call(sender, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)), None)
        except GLib.Error:
            # A quit may end the program before its menu answers.
            if not may_end:
                raise
