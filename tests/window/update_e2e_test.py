#!/usr/bin/env python3
"""The self-update from end to end, through the installed package: a client of
version A installed with dpkg, signed in and with a few settings of its own,
finds B published and ends up as B's client, still signed in, its settings
kept, and nothing of A left running. Once from the start-up check, once from
the page's "Обновить".

Runs inside testworld/run, under Xvfb, as root in a mount namespace whose
/usr, /etc and /var are overlays (tests/package/update_e2e.sh): the packages
are really installed, and only there. A_DEB, A_VERSION, B_DEB and B_VERSION
name the two packages."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "world"))
import winlib as w  # noqa: E402
from client import app_dir, ctl, read_log, world  # noqa: E402

LIB = "/usr/lib/orbelline"
CLIENT = os.path.join(LIB, "orbelline")
PROGRESS_TITLE = "Обновление Orbelline"
A, B = os.environ["A_VERSION"], os.environ["B_VERSION"]
A_DEB, B_DEB = os.environ["A_DEB"], os.environ["B_DEB"]

# What an earlier run of A left in its folder: the signed-in user's key
# and settings that are not the defaults.
SETTINGS = {
    "autoswitch.txt": "0",
    "frag.txt": "0",
    "beta.txt": "0",
    "killvpn.txt": "1",
    "theme.txt": "teal",
    "split.json": json.dumps({"mode": "include", "apps": ["/usr/bin/firefox"], "except": []}),
}


def start_line(version):
    return "===== Orbelline v%s старт (webview2) =====" % version


def installed_version():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "orbelline"],
                       capture_output=True, text=True, timeout=30)
    return r.stdout.removeprefix("install ok installed ") if r.stdout.startswith("install ok installed ") else ""


def install(deb):
    r = subprocess.run(["dpkg", "-i", deb], capture_output=True, text=True, timeout=240,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    assert r.returncode == 0, r.stdout + r.stderr


def package_processes():
    """{pid: executable} of every process running a program of the package,
    also one whose file dpkg has since replaced ("... (deleted)")."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % d)
        except OSError:
            continue
        if exe.startswith(LIB + "/"):
            out[int(d)] = exe
    return out


def stop_package_processes():
    for pid in package_processes():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    if not w.wait_for(lambda: not package_processes(), 30):
        for pid in package_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        w.wait_for(lambda: not package_processes(), 10)


def manifest_requests():
    path = os.path.join(os.environ["TW_DIR"], "service", "requests.jsonl")
    manifest = service_world()["update"]["manifest"]
    try:
        with open(path, encoding="utf-8") as f:
            return sum(1 for line in f if json.loads(line).get("path", "").split("?")[0] == manifest)
    except FileNotFoundError:
        return 0


def service_world():
    with open(os.path.join(os.environ["TW_DIR"], "service", "world.json")) as f:
        return json.load(f)


def progress_window(limit):
    end = time.monotonic() + limit
    while True:
        ids = w.run("xdotool", "search", "--onlyvisible", "--name", "^" + PROGRESS_TITLE + "$").stdout.split()
        if ids or time.monotonic() >= end:
            return ids[0] if ids else None
        time.sleep(0.05)


def write_private(name, text):
    fd = os.open(os.path.join(app_dir(), name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, text.encode())
    os.close(fd)


def read_file(name):
    with open(os.path.join(app_dir(), name), encoding="utf-8") as f:
        return f.read()


class UpdateThroughThePackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        w.effects_off(app_dir())
        # Signed in by an earlier run: the key file as the sign-in wrote it.
        cls.sub = world()["demo"]["sub"]
        write_private("sub.txt", cls.sub)
        for name, text in SETTINGS.items():
            write_private(name, text)

    def setUp(self):
        self.proc = None
        install(A_DEB)
        self.assertEqual(installed_version(), A)
        ctl("update", "publish", "off")
        self.log_from = len(read_log())

    def tearDown(self):
        stop_package_processes()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(30)
        ctl("service", "first-base", "ok")

    def start_a(self, **env):
        self.proc = subprocess.Popen([os.path.join("/usr/bin", "orbelline")], env=dict(os.environ, **env),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(w.wait_for(lambda: start_line(A) in self.new_log(), 60), self.new_log())

    def new_log(self):
        return read_log()[self.log_from:]

    def assert_b_took_over(self):
        """The progress window (shown until A ends), B installed, B's client up and A's gone."""
        self.assertIsNotNone(progress_window(120), "no progress window:\n" + self.new_log())
        self.assertTrue(w.wait_for(lambda: installed_version() == B, 240),
                        "installed: %r\n%s" % (installed_version(), self.new_log()))
        self.assertTrue(w.wait_for(lambda: start_line(B) in self.new_log(), 60), self.new_log())
        self.assertEqual(self.proc.wait(30), 0, "A's exit code")
        log = self.new_log()
        self.assertIn("Обновление: пакет установлен, запускаю клиент", log)
        self.assertLess(log.index(start_line(A)), log.index(start_line(B)))
        # B's client is the installed file, started again by the install step;
        # A's view and web processes ended with A.
        self.assertTrue(w.wait_for(lambda: set(package_processes().values()) ==
                                   {CLIENT, os.path.join(LIB, "orbelline-view")}, 60),
                        "package processes: %s" % package_processes())
        self.assertNotIn(self.proc.pid, package_processes())
        self.assertIsNotNone(w.visible_window(60), "B's main window is not shown")
        self.assertIsNone(progress_window(0), "the progress window stayed")
        # Still signed in, the settings as they were.
        self.assertEqual(read_file("sub.txt"), self.sub)
        for name, text in SETTINGS.items():
            self.assertEqual(read_file(name), text, name)
        self.assertEqual(w.script_faults(log), [])

    def test_start_up_check_installs_b_beside_the_shown_window(self):
        w.report_hangs_after(560)
        ctl("update", "publish", B, B_DEB)
        # The manifest held on the first base: the window must map while the
        # check is still waiting. A longer time scale keeps the check's own
        # bound (5 s) from running out while the test looks.
        ctl("service", "first-base", "stall", "path=" + service_world()["update"]["manifest"])
        asked = manifest_requests()
        self.start_a(ORBELLINE_TIME_SCALE="6")
        self.assertIsNotNone(w.visible_window(20), "A's main window did not map")
        self.assertTrue(w.wait_for(lambda: manifest_requests() > asked, 20), "the manifest was never asked for")
        self.assertNotIn("Авто-обновление при запуске", self.new_log())
        self.assertIsNone(progress_window(0))
        # Let go: the first base ends the request, the second answers.
        ctl("service", "first-base", "ok")
        self.assert_b_took_over()
        self.assertIn("Авто-обновление при запуске: %s → %s" % (A, B), self.new_log())

    def test_page_update_button_installs_b(self):
        w.report_hangs_after(560)
        node = shutil.which("node")
        if not node:
            self.skipTest("node missing: the banner's button cannot be located")
        r = subprocess.run([node, os.path.join(HERE, "locate.js"), "banner:#updGo"], capture_output=True,
                           text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        bx, by, bw, bh = json.loads(r.stdout)["banner:#updGo"]
        ctl("update", "publish", B, B_DEB)
        asked = manifest_requests()
        # No start-up check: the page's own check finds B and shows the banner.
        self.start_a(ORBELLINE_STARTUP_UPDATE="off")
        wid = w.visible_window(30)
        self.assertIsNotNone(wid)
        self.assertTrue(w.wait_for(lambda: manifest_requests() > asked, 60), "the page never checked")
        self.assertIsNotNone(w.settled_shot(wid, "update-e2e-banner.png"), "the page never held still")
        self.assertIsNone(progress_window(0))
        x, y, _, _ = w.geometry(wid)
        w.run("xdotool", "mousemove", "--sync", str(x + bx + bw // 2), str(y + by + bh // 2))
        w.run("xdotool", "click", "1")
        self.assert_b_took_over()
        self.assertIn("Обновление до %s: качаю установщик…" % B, self.new_log())
        self.assertIn("Обновление: запускаю установщик /S", self.new_log())

    def test_install_that_fails_starts_a_again_once(self):
        w.report_hangs_after(560)
        # B's number on a package dpkg refuses: the manifest gives its own size
        # and hash, so the download passes and the install fails.
        broken = os.path.join(os.environ["TW_DIR"], "broken.deb")
        with open(B_DEB, "rb") as f:
            data = f.read()
        with open(broken, "wb") as f:
            f.write(data[: len(data) // 2])
        ctl("update", "publish", B, broken)
        self.start_a(ORBELLINE_TIME_SCALE="6")
        self.assertIsNotNone(progress_window(120), "no progress window:\n" + self.new_log())
        self.assertEqual(self.proc.wait(60), 0, "A's exit code")
        # The install step starts A again, and that start leaves the same package
        # alone instead of ending A once more.
        self.assertTrue(w.wait_for(lambda: "уже не установилось" in self.new_log(), 120), self.new_log())
        log = self.new_log()
        self.assertEqual(log.count(start_line(A)), 2, log)
        self.assertIn("Обновление: установка не удалась (", log)
        self.assertLess(log.index("Обновление: установка не удалась ("), log.rindex(start_line(A)))
        self.assertEqual(installed_version(), A)
        self.assertTrue(w.wait_for(lambda: list(package_processes().values()).count(CLIENT) == 1, 30),
                        package_processes())
        self.assertIsNotNone(w.visible_window(60), "A's main window is not shown again")
        self.assertIsNone(progress_window(0), "the progress window stayed")
        self.assertEqual(read_file("sub.txt"), self.sub)


if __name__ == "__main__":
    unittest.main(verbosity=2)
