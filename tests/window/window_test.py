#!/usr/bin/env python3
"""The real windowed client under Xvfb, without a tray host: the page boots
and paints without a script error, maximise covers the work area and restores,
a second start leaves the first running, closing ends the program, and so do
SIGTERM and the loss of the display, each through the clean-up."""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib as w  # noqa: E402


class Window(unittest.TestCase):
    def test_window_lifecycle(self):
        with tempfile.TemporaryDirectory() as root:
            env = w.env_for(root)
            # The window's own account of a move, for a drag that fails.
            env["G_MESSAGES_DEBUG"] = "orbelline-window"
            output_path = os.path.join(root, "output.txt")
            output = open(output_path, "w")
            self.addCleanup(output.close)
            t0 = time.monotonic()
            proc = subprocess.Popen([w.EXE], env=env, stdout=output, stderr=output)  # GLib prints debug to stdout
            try:
                wid = w.visible_window(30)
                shown = time.monotonic() - t0
                self.assertIsNotNone(wid, "no window appeared")
                self.assertEqual(w.geometry(wid)[2:], (1050, 700))
                shot, n = w.wait_painted(wid, "window-boot.png", 60)
                painted = time.monotonic() - t0
                self.assertGreater(n, 32, f"the window stayed blank ({n} colours): {shot}")
                time.sleep(1)  # late script errors of the boot
                self.assertEqual(w.script_faults(w.log_text(root)), [])
                pss = w.pss_kib(proc.pid)
                web = sum(w.pss_kib(p) for p in w.web_process_pids(proc.pid))
                print(f"\nwindow shown after {shown * 1000:.0f} ms, page painted after {painted * 1000:.0f} ms; "
                      f"PSS client {pss} KiB, web process {web} KiB; screenshot {shot}", file=sys.stderr)

                # A view process that dies (a crash of the engine) is replaced,
                # and the page comes back in the same window.
                first = w.view_pids(proc.pid)
                self.assertEqual(len(first), 1, first)
                os.kill(first[0], signal.SIGKILL)
                self.assertTrue(w.wait_for(lambda: w.view_pids(proc.pid) not in ([], first), 10), "no new view")
                self.assertTrue(w.wait_for(lambda: w.web_process_pids(proc.pid), 20), "the new view has no page")
                shot, n = w.wait_painted(wid, "window-view-again.png", 60)
                self.assertGreater(n, 32, f"the window stayed blank after the view ended ({n} colours): {shot}")
                self.assertIsNone(proc.poll())

                # Dragging the title bar moves the window with the pointer (goDrag on mousedown).
                # The new view's page first settles, so the drag is of a page at rest.
                self.assertIsNotNone(w.settled_shot(wid, "window-view-settled.png"), "the new page never held still")
                x, y, _, _ = w.geometry(wid)
                w.run("xdotool", "mousemove", "--sync", str(x + 500), str(y + w.BUTTON_Y))
                w.run("xdotool", "mousedown", "1")
                time.sleep(1.0)
                for k in range(1, 11):
                    w.run("xdotool", "mousemove", str(x + 500 + 10 * k), str(y + w.BUTTON_Y + 5 * k))
                    time.sleep(0.05)
                time.sleep(0.3)
                w.run("xdotool", "mouseup", "1")
                moved = w.wait_for(lambda: w.geometry(wid)[:2] == (x + 100, y + 50), 10)
                with open(output_path, errors="replace") as f:
                    said = [ln for ln in f if "move:" in ln]
                self.assertTrue(moved, f"{w.geometry(wid)}; the window said: {said}")

                # Maximise: no window manager here, so the client covers the work area itself.
                w.click_title_button(wid, w.MAX_FROM_RIGHT)
                scr = w.run("xdotool", "getdisplaygeometry").stdout.split()
                self.assertTrue(w.wait_for(lambda: list(map(str, w.geometry(wid)[2:])) == scr, 10),
                                f"{w.geometry(wid)} vs screen {scr}")
                w.click_title_button(wid, w.MAX_FROM_RIGHT)
                self.assertTrue(w.wait_for(lambda: w.geometry(wid)[2:] == (1050, 700), 10), w.geometry(wid))

                # A second start finds this one and ends without a window of its own.
                second = subprocess.run([w.EXE], env=env, capture_output=True, timeout=30)
                self.assertEqual(second.returncode, 0)
                self.assertIsNone(proc.poll())
                self.assertEqual(len(w.run("xdotool", "search", "--onlyvisible", "--name", "^Orbelline$").stdout.split()), 1)

                # Without a tray icon, closing ends the program after its clean-up.
                w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
                self.assertEqual(proc.wait(timeout=30), 0)
                self.assertFalse(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "orbelline.sock")))
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    def test_end_signal_and_lost_display_run_the_shutdown(self):
        """SIGTERM, and the display connection closing (the session ended), each
        end the window's client through its clean-up: exit status 0, the
        instance endpoint gone and the lock free."""
        for how in ("SIGTERM", "display lost"):
            with self.subTest(how), tempfile.TemporaryDirectory() as root:
                env = w.env_for(root)
                xvfb = None
                if how == "display lost":  # a display of its own, to take away
                    r, wfd = os.pipe()
                    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24"],
                                            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    os.close(wfd)
                    with os.fdopen(r) as f:
                        env["DISPLAY"] = ":" + f.readline().strip()
                proc = subprocess.Popen([w.EXE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.assertTrue(w.wait_for(lambda: "старт (webview2)" in w.log_text(root), 60), w.log_text(root))
                    if xvfb:
                        xvfb.kill()
                        xvfb.wait()
                    else:
                        proc.send_signal(signal.SIGTERM)
                    self.assertEqual(proc.wait(timeout=60), 0)
                    log = w.log_text(root)
                    self.assertIn("Выход: соединение с дисплеем потеряно" if xvfb else "Выход: получен сигнал SIGTERM",
                                  log)
                    self.assertFalse(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "orbelline.sock")))
                    with open(os.path.join(env["XDG_RUNTIME_DIR"], "orbelline.lock"), "r+") as lf:
                        fcntl.flock(lf, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises while still held
                    # The view was ended and reaped before the client ended; the web
                    # engine's processes, killed with it, are gone a moment later. With
                    # no session bus, the toolkit starts one for the display: that one
                    # belongs to the display and lives as long as it does.
                    self.assertNotIn("orbelline-view", [name for _, name in w.processes_of(root)])
                    ours = lambda: [p for p in w.processes_of(root) if p[1] not in ("dbus-launch", "dbus-daemon")]
                    self.assertTrue(w.wait_for(lambda: not ours(), 5), ours())
                finally:
                    for p in (proc, xvfb):
                        if p and p.poll() is None:
                            p.kill()
                            p.wait()

    def test_view_that_cannot_start_ends_the_start(self):
        """A view that ends at once, again and again, is started a few times
        and then the start fails with the no-web-view message, not in a loop."""
        with tempfile.TemporaryDirectory() as root:
            env = w.env_for(root)
            bindir = os.path.join(root, "bin")
            os.makedirs(bindir)
            exe = os.path.join(bindir, "orbelline")
            shutil.copy(w.EXE, exe)
            starts = os.path.join(root, "view-starts")
            view = os.path.join(bindir, "orbelline-view")
            with open(view, "w") as f:
                f.write(f"#!/bin/sh\necho start >> '{starts}'\nexit 1\n")
            os.chmod(view, 0o755)
            proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertTrue(w.wait_for(lambda: "Старт: окно не создано" in w.log_text(root), 30),
                                w.log_text(root))
                time.sleep(2)  # no start after the message
                with open(starts) as f:
                    self.assertEqual(len(f.readlines()), 4)  # the first and three more
                self.assertIsNone(proc.poll())  # the message box waits for the user
            finally:
                proc.kill()
                proc.wait()

    def test_no_display_logs_and_ends(self):
        with tempfile.TemporaryDirectory() as root:
            env = w.env_for(root)
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            p = subprocess.run([w.EXE], env=env, capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 1)
            self.assertIn("Старт: окно не создано — компонент WebView2 не найден или не запускается", w.log_text(root))
            self.assertNotIn("старт (webview2)", w.log_text(root))


if __name__ == "__main__":
    w.report_hangs_after()
    unittest.main(verbosity=2)
