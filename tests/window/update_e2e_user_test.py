#!/usr/bin/env python3
"""The installed package as a desktop user has it: the helper runs as root the
way its installed units say, the client as an unprivileged user (nobody). The
user connects the whole computer with the kill switch on through the page, and
later updates to B through the page; at no time does anything of the client
run as root but the helper, the TUN core it runs and the dpkg it starts.

Runs inside testworld/run, under Xvfb, as root in a mount namespace whose
/usr, /etc and /var are overlays (tests/package/update_e2e.sh). /run is made
an overlay here as well, so the socket unit's folder can be made at its
installed path in this namespace only: the client and its install step then
find the helper where the deployment puts it, with nothing pointing them
elsewhere."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "world"))
import winlib as w  # noqa: E402
import update_e2e_test as e2e  # noqa: E402
from client import app_dir, ctl, plain_exit, proc_status, read_log, world  # noqa: E402

UID = GID = 65534
UNITS = "/lib/systemd/system"
HELPER = os.path.join(e2e.LIB, "orbelline-helper")

# The socket as systemd makes it before the helper runs: bound with its
# mode, listening, then handed over as descriptor 3 with LISTEN_FDS.
SOCKET_ACTIVATE = r"""
import os, socket, sys
path, mode, argv = sys.argv[1], int(sys.argv[2], 8), sys.argv[3:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
was = os.umask(0o777 & ~mode)
s.bind(path)
os.umask(was)
s.listen(16)
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
os.execv(argv[0], argv)
"""


def unit_values(name):
    """{key: value} of an installed unit file (the last one of a key wins, as in systemd)."""
    out = {}
    with open(os.path.join(UNITS, name)) as f:
        for line in f:
            line = line.strip()
            if line and line[0] not in "#;[" and "=" in line:
                k, v = line.split("=", 1)
                out[k.strip()] = v.strip()
    return out


def reaches(host):
    """Whether a program with no proxy settings gets an answer from the host's site."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "--max-time", "5",
                        "https://%s/" % host], capture_output=True, text=True, timeout=30)
    return r.stdout.strip() not in ("", "000")


def mount(*args):
    r = subprocess.run(["mount", *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def processes():
    """pid → (ppid, exe, the set of its real/effective/saved/fs uids) of every process now."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        st = proc_status(d)
        try:
            exe = os.readlink("/proc/%s/exe" % d)
        except OSError:
            exe = ""
        if st:
            out[int(d)] = (int(st["PPid"]), exe, st["Name"], frozenset(int(u) for u in st["Uid"].split()))
    return out


def descends(procs, pid, top):
    while pid in procs and pid not in (0, 1):
        if pid == top:
            return True
        pid = procs[pid][0]
    return False


def client_processes(procs, client_pids):
    """The processes of the client: its programs (the package's, also replaced ones, and
    the cores in its folder), what the client processes given started, and their children."""
    roots = set(client_pids)
    for pid, (_, exe, _, _) in procs.items():
        if exe.startswith(e2e.LIB + "/") or exe.startswith(app_dir() + "/"):
            roots.add(pid)
    return {pid for pid in procs if any(descends(procs, pid, r) for r in roots)}


def root_faults(procs, client_pids, helper_pid):
    """Processes of the client that do not run as the user without being started by the
    helper. (What the helper starts is root's or, as dpkg's man-db trigger, a system
    user's.)"""
    bad = {}
    for pid in client_processes(procs, client_pids):
        ppid, exe, name, uids = procs[pid]
        if not descends(procs, pid, helper_pid) and uids != {UID}:
            bad[pid] = (name, exe, sorted(uids), "client's")
    return bad


class Sampler:
    """Looks at /proc every few milliseconds while an update runs: every fault seen, and
    the names of the helper's children."""

    def __init__(self, client_pids, helper_pid):
        self.client_pids, self.helper_pid = set(client_pids), helper_pid
        self.faults, self.helper_children = {}, set()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.02):
            procs = processes()
            self.faults.update(root_faults(procs, set(self.client_pids), self.helper_pid))
            self.helper_children |= {p[2] for pid, p in procs.items()
                                     if pid != self.helper_pid and descends(procs, pid, self.helper_pid)}

    def end(self):
        self.stop.set()
        self.thread.join(30)
        return self.faults


class AsTheUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        w.effects_off(app_dir())
        cls.sub = world()["demo"]["sub"]
        e2e.write_private("sub.txt", cls.sub)
        # The kill switch on from an earlier run; the mode is chosen on the page.
        cls.settings = dict(e2e.SETTINGS, **{"killswitch.txt": "1"})  # changed below, before the update
        for name, text in cls.settings.items():
            e2e.write_private(name, text)
        # The world's home folders become the user's, with the stand-in cores'
        # record of their starts, which the user's cores append to.
        record = os.path.join(os.environ["TW_DIR"], "core-configs")
        with open(record, "a"):
            os.chown(record, UID, GID)
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            top = os.environ.get(key)
            if not top:
                continue
            os.makedirs(top, exist_ok=True)
            os.chown(top, UID, GID)
            for root, dirs, files in os.walk(top):
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), UID, GID)
        # /run of this namespace only: an overlay on memory.
        cls.run_ov = os.path.join(os.environ["TW_DIR"], "run-ov")
        os.makedirs(cls.run_ov)
        mount("-t", "tmpfs", "tmpfs", cls.run_ov)
        for d in ("up", "work"):
            os.mkdir(os.path.join(cls.run_ov, d))
        mount("-t", "overlay", "overlay", "-o",
              "lowerdir=/run,upperdir=%s/up,workdir=%s/work" % (cls.run_ov, cls.run_ov), "/run")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", "-R", "/run"], capture_output=True, timeout=30)
        subprocess.run(["umount", cls.run_ov], capture_output=True, timeout=30)

    def setUp(self):
        self.proc = self.helper = None
        self.mounted = []
        e2e.install(e2e.A_DEB)
        self.assertEqual(e2e.installed_version(), e2e.A)
        ctl("update", "publish", "off")
        self.log_from = len(read_log())

    def tearDown(self):
        e2e.stop_package_processes()
        for p in (self.proc, self.helper):
            if p is not None and p.poll() is None:
                p.kill()
            if p is not None:
                p.wait(30)
        for m in reversed(self.mounted):
            subprocess.run(["umount", m], capture_output=True, timeout=30)

    def new_log(self):
        return read_log()[self.log_from:]

    def helper_log(self):
        with open(self.helper_log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def start_helper(self):
        """The installed helper as its installed units run it: the socket unit's socket in
        a folder of its mode, the runtime folder, then the service's ExecStart as root."""
        sock_unit = unit_values("orbelline-helper.socket")
        service = unit_values("orbelline-helper.service")
        path = sock_unit["ListenStream"]
        folder = os.path.dirname(path)
        os.makedirs(folder, exist_ok=True)
        mount("-t", "tmpfs", "-o", "mode=" + sock_unit["DirectoryMode"], "tmpfs", folder)
        self.mounted.append(folder)
        runtime = os.path.join("/run", service["RuntimeDirectory"])
        os.makedirs(runtime, exist_ok=True)
        os.chmod(runtime, int(service["RuntimeDirectoryMode"], 8))
        argv = shlex.split(service["ExecStart"])
        self.assertEqual(argv[0], HELPER)
        self.helper_log_path = os.path.join(os.environ["TW_DIR"], "installed-helper.log")
        with open(self.helper_log_path, "a") as log:
            self.helper = subprocess.Popen([sys.executable, "-c", SOCKET_ACTIVATE, path, sock_unit["SocketMode"], *argv],
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        self.assertTrue(w.wait_for(lambda: "serving" in self.helper_log() or self.helper.poll() is not None, 30),
                        self.helper_log())
        self.assertIsNone(self.helper.poll(), self.helper_log())
        st = os.stat(path)
        self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)), (0, oct(int(sock_unit["SocketMode"], 8))))
        return path

    def start_client(self, **extra):
        """/usr/bin/orbelline as the user, in the world's session; no bus, so nothing is
        started on demand as anyone."""
        env = {k: v for k, v in os.environ.items() if k != "ORBELLINE_HELPER_SOCKET"}
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/no-bus" % os.environ["XDG_RUNTIME_DIR"]
        env.update(extra)
        self.proc = subprocess.Popen(["setpriv", "--reuid=%d" % UID, "--regid=%d" % GID, "--clear-groups",
                                      "/usr/bin/orbelline"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(w.wait_for(lambda: e2e.start_line(e2e.A) in self.new_log(), 60), self.new_log())

    def spots(self, *sels):
        node = shutil.which("node")
        if not node:
            self.skipTest("node missing: the page's controls cannot be located")
        r = subprocess.run([node, os.path.join(HERE, "locate.js"), *sels], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def click(self, wid, spot):
        x, y, _, _ = w.geometry(wid)
        bx, by, bw, bh = spot
        w.run("xdotool", "mousemove", "--sync", str(x + bx + bw // 2), str(y + by + bh // 2))
        w.run("xdotool", "click", "1")

    def test_user_connects_whole_computer_and_updates_through_the_helper(self):
        w.report_hangs_after(600)
        home = world()["home"]
        exits = {v["exit"] for v in world()["variants"]}
        spots = self.spots("#modeTun", '#ways .way[data-i="0"]', "#power", "#cpStatus",
                           '#side .nb[data-nav="settings"]', "settings:#updBtn")
        self.start_helper()
        self.start_client()
        wid = w.visible_window(30)
        self.assertIsNotNone(wid, "the window did not map")
        before = w.settled_shot(wid, "e2e-user-off.png")
        self.assertIsNotNone(before, "the page never held still")
        # The kill switch came up blocked, through the helper.
        self.assertTrue(w.wait_for(lambda: "ks-apply: ok" in self.helper_log(), 30), self.helper_log())
        # 1.1.1.1 stays reachable as a resolver; a site does not.
        self.assertTrue(w.wait_for(lambda: not reaches("www.google.com"), 30),
                        "the kill switch lets a plain program out:\n%s\n--- helper\n%s\n--- nft\n%s" % (
                            self.new_log(), self.helper_log(),
                            subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True).stdout))

        self.click(wid, spots["#modeTun"])
        self.click(wid, spots['#ways .way[data-i="0"]'])
        time.sleep(0.3)  # the page keeps a quick second press from counting
        self.click(wid, spots["#power"])
        self.assertTrue(w.wait_for(lambda: "VPN ON (tun)" in self.new_log(), 90),
                        self.new_log() + "\n--- helper\n" + self.helper_log())
        # The page shows the connection: the status line is no longer the off one.
        off = w.crop(before, spots["#cpStatus"])
        self.assertTrue(w.wait_for(lambda: w.differing_pixels(
            w.crop(w.screenshot(wid, "e2e-user-on.png"), spots["#cpStatus"]), off) > 20, 30),
            "the page does not show the connection")
        exit_ = plain_exit()
        self.assertIn(exit_, exits)
        self.assertNotEqual(exit_, home)

        procs = processes()
        self.assertEqual(root_faults(procs, [self.proc.pid], self.helper.pid), {})
        mine = client_processes(procs, [self.proc.pid])
        self.assertIn("xray", {procs[p][2] for p in mine}, "the TUN tier's xray is not the user's")
        cores = [pid for pid, p in procs.items() if p[1] == os.path.join(e2e.LIB, "sing-box")]
        self.assertEqual(len(cores), 1, cores)
        self.assertTrue(descends(procs, cores[0], self.helper.pid) and procs[cores[0]][3] == {0})

        # The user quits; B is published; the next start finds it and installs it.
        # (The start-up check: the settings card's button is where the headless
        # page puts it only as long as the core versions take as many lines.)
        self.proc.terminate()
        self.assertEqual(self.proc.wait(60), 0, "A's exit code")
        # Not connected, the kill switch lets the machine reach only the service's
        # servers and the local network, so no check could leave: the user has
        # turned it off for this start.
        self.settings["killswitch.txt"] = "0"
        e2e.write_private("killswitch.txt", "0")
        os.chown(os.path.join(app_dir(), "killswitch.txt"), UID, GID)
        ctl("update", "publish", e2e.B, e2e.B_DEB)
        sampler = Sampler([], self.helper.pid)
        try:
            asked = e2e.manifest_requests()
            # Slowed down, so that the check's 5 s bound holds on a loaded machine.
            self.start_client(ORBELLINE_TIME_SCALE="6")
            sampler.client_pids.add(self.proc.pid)
            self.assertTrue(w.wait_for(lambda: e2e.manifest_requests() > asked, 30),
                            "the manifest was never asked for:\n" + self.new_log()[-3000:])
            self.assertIsNotNone(e2e.progress_window(120), "no progress window:\n" + self.new_log())
            self.assertTrue(w.wait_for(lambda: e2e.installed_version() == e2e.B, 240),
                            "installed: %r\n%s\n--- helper\n%s" % (e2e.installed_version(), self.new_log(),
                                                                  self.helper_log()))
            self.assertTrue(w.wait_for(lambda: e2e.start_line(e2e.B) in self.new_log(), 60), self.new_log())
            self.assertEqual(self.proc.wait(30), 0, "A's exit code")
            clients = lambda: [pid for pid, exe in e2e.package_processes().items() if exe == e2e.CLIENT]  # noqa: E731
            self.assertTrue(w.wait_for(lambda: len(clients()) == 1, 60), e2e.package_processes())
            b_pid = clients()[0]
            sampler.client_pids.add(b_pid)
            self.assertIsNotNone(w.visible_window(60), "B's main window is not shown")
        finally:
            faults = sampler.end()
        self.assertEqual(faults, {}, "processes of the client as the wrong user during the update")
        self.assertIn("dpkg", sampler.helper_children, "the helper was never seen running dpkg")
        self.assertEqual(proc_status(b_pid)["Uid"].split(), [str(UID)] * 4, "B's client is not the user's")
        log = self.new_log()
        self.assertIn("Обновление: пакет установлен, запускаю клиент", log)
        self.assertRegex(self.helper_log(), r"install \S+: installed")
        self.assertLess(log.index(e2e.start_line(e2e.A)), log.index(e2e.start_line(e2e.B)))
        self.assertEqual(e2e.read_file("sub.txt"), self.sub)
        for name, text in self.settings.items():
            self.assertEqual(e2e.read_file(name), text, name)
        for name in os.listdir(app_dir()):
            st = os.lstat(os.path.join(app_dir(), name))
            self.assertEqual(st.st_uid, UID, "%s in the client's folder is not the user's" % name)
        self.assertEqual(w.script_faults(log), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
