#!/usr/bin/env python3
"""The tray path under Xvfb with a stand-in StatusNotifier watcher on a private
session bus: closing hides the window and keeps the program running, a second
start brings the window back, the menu's «Открыть» shows it and «Выход» ends
the program after its clean-up."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib as w  # noqa: E402

class Tray(unittest.TestCase):
    def test_close_hides_menu_restores_and_quits(self):
        watcher = w.Watcher()
        with tempfile.TemporaryDirectory() as root:
            env = w.env_for(root, keep_bus=True)
            proc = subprocess.Popen([w.EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(watcher.pump_until(lambda: watcher.items, 30), "the icon was never offered")
                sender, item_path = watcher.items[0]
                wid = w.visible_window(30)
                self.assertIsNotNone(wid)
                shot, n = w.wait_painted(wid, "window-tray.png", 60)
                self.assertGreater(n, 32, shot)
                menu, items = watcher.menu_items(sender, item_path)
                self.assertEqual(sorted(items), ["Выход", "Открыть"])

                # Close with the icon in place: hidden, still running, and the
                # web view's processes let go.
                before = w.settled_shot(wid, "window-tray-before.png")
                self.assertIsNotNone(before, "the page never held still")
                self.assertTrue(w.web_process_pids(proc.pid))
                w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
                self.assertTrue(watcher.pump_until(lambda: not w.is_visible(wid), 10), "still visible")
                self.assertTrue(watcher.pump_until(
                    lambda: not w.web_process_pids(proc.pid) and not w.network_process_pids(proc.pid), 15),
                    "the web view's processes stay while hidden")
                self.assertIsNone(proc.poll())
                # The web engine is not loaded in any process of the client
                # while hidden: it lives only in the view process, which ended.
                self.assertTrue(watcher.pump_until(lambda: not w.view_pids(proc.pid), 10), "the view stays")
                self.assertEqual(w.processes_mapping(proc.pid, "libwebkit2gtk"), [])

                # A second start brings the hidden window back, with the page as it was.
                second = subprocess.run([w.EXE], env=env, capture_output=True, timeout=30)
                self.assertEqual(second.returncode, 0)
                self.assertTrue(watcher.pump_until(lambda: w.is_visible(wid), 10), "not shown by a second start")
                after = w.settled_shot(wid, "window-tray-after.png")
                self.assertIsNotNone(after, "the page never held still after the show")
                diff = w.differing_pixels(before, after)
                self.assertTrue(0 <= diff <= w.CURSOR_PIXELS, f"{diff} pixels differ: {before} {after}")

                # Hidden again, then «Открыть» from the tray menu.
                w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
                self.assertTrue(watcher.pump_until(lambda: not w.is_visible(wid), 10))
                watcher.click(sender, menu, items["Открыть"])
                self.assertTrue(watcher.pump_until(lambda: w.is_visible(wid), 10), "not shown by the menu")

                # «Выход» ends the program with 0 after its clean-up.
                watcher.click(sender, menu, items["Выход"], may_end=True)
                self.assertTrue(watcher.pump_until(lambda: proc.poll() is not None, 30), "still running")
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(w.script_faults(w.log_text(root)), [])
                self.assertFalse(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "orbelline.sock")))
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    w.report_hangs_after()
    unittest.main(verbosity=2)
