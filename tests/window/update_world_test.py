#!/usr/bin/env python3
"""The update's progress window, in the test world: the start-up check finds a
newer release, the download stops half-way (the stand-in service sends half
the package and goes silent), and the window stands over the hidden main
window at 50 %. Let go, the download fails over to the second base, the
install step refuses, and the main window comes back.

Runs inside testworld/run, under Xvfb."""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "world"))
import winlib as w  # noqa: E402
from client import app_dir, ctl, read_log  # noqa: E402

TITLE = "Обновление Orbelline"
BAR_ROW = 257  # the middle of the bar's rows (252..261)
AMBER, EMPTY = "FFB020", "1F1D19"


def progress_window(limit):
    end = time.monotonic() + limit
    while True:
        ids = w.run("xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$").stdout.split()
        if ids:
            return ids[0]
        if time.monotonic() >= end:
            return None
        time.sleep(0.05)


def bar_runs(path):
    """The runs of one colour along the bar's middle row: [(colour, length)]."""
    r = w.run("convert", path, "-crop", "340x1+0+%d" % BAR_ROW, "+repage", "txt:-")
    pixels = re.findall(r"#([0-9A-Fa-f]{6})", r.stdout)
    runs = []
    for p in (p.upper() for p in pixels):
        if runs and runs[-1][0] == p:
            runs[-1][1] += 1
        else:
            runs.append([p, 1])
    return [tuple(x) for x in runs]


def segments(path):
    """(lit, empty) segments of the bar: runs 6 px long of the two colours."""
    runs = bar_runs(path)
    return (sum(1 for c, n in runs if c == AMBER and n == 6), sum(1 for c, n in runs if c == EMPTY and n == 6))


def client_without_install_step():
    """The client and its view copied to a folder of their own: the install
    step the client starts from its own folder is not there, so the refusal
    path runs and nothing is ever installed on this machine by the test."""
    d = os.path.join(os.environ["TW_DIR"], "alone")
    exe = os.path.join(d, os.path.basename(w.EXE))
    if not os.path.exists(exe):
        os.makedirs(d, exist_ok=True)
        for name in (os.path.basename(w.EXE), "orbelline-view"):
            shutil.copy2(os.path.join(os.path.dirname(w.EXE), name), os.path.join(d, name))
    return exe


class ProgressWindow(unittest.TestCase):
    def test_half_downloaded_shows_half_the_bar_over_the_hidden_window(self):
        w.report_hangs_after(280)
        w.effects_off(app_dir())
        # An even size: half of it is exactly 50 %.
        pkg = os.path.join(os.environ["TW_DIR"], "pkg-window.deb")
        with open(pkg, "wb") as f:
            f.write(os.urandom(256 * 1024))
        ctl("update", "publish", "99.1.0", pkg)
        ctl("service", "installer", "stall")
        proc = subprocess.Popen([client_without_install_step()], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            pid = progress_window(60)
            self.assertIsNotNone(pid, "no progress window")
            _, _, width, height = w.geometry(pid)
            self.assertEqual((width, height), (340, 400))
            self.assertIsNone(w.visible_window(0.5), "the main window stays shown under the progress window")

            # Half the package comes, then nothing: the bar settles at 17 of 34.
            got, shot = None, None
            end = time.monotonic() + 60
            while time.monotonic() < end:
                shot = w.screenshot(pid, "update-window.png")
                got = segments(shot)
                if got == (17, 17):
                    break
                time.sleep(0.2)
            self.assertEqual(got, (17, 17), "lit and empty segments at 50 %%: %s" % shot)
            # The segments start at x 35, 8 px apart.
            runs = bar_runs(shot)
            first = sum(n for _, n in runs[:next(i for i, (c, n) in enumerate(runs) if c == AMBER and n == 6)])
            self.assertEqual(first, 35, runs)

            # The service lets go: the first base's body ends short, the second
            # serves it whole, and the install step refuses.
            ctl("service", "installer", "ok")
            self.assertTrue(w.wait_for(lambda: "Обновление: не запустить установщик" in read_log(), 60), read_log())
            self.assertTrue(w.wait_for(lambda: progress_window(0) is None, 30), "the progress window stays")
            self.assertIsNotNone(w.visible_window(30), "the main window was not shown again")
            self.assertIn("Авто-обновление при запуске: ", read_log())
            self.assertIsNone(proc.poll(), "the client ended")
        finally:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
