#!/usr/bin/env python3
"""Hidden to the tray and shown again, in the test world: the real window lets
its web view go while hidden and makes it again at the show. A connection, a
connect that ends while the window is hidden, and the open log all come back
as they were, because the application's state lives outside the page.

Runs inside testworld/run, under Xvfb and a private session bus."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "world"))
import winlib as w  # noqa: E402
from client import app_dir, ctl, owned_cores, read_log, world  # noqa: E402

# Below the title bar: its speed read-out changes by itself while connected.
BELOW_TITLE = (0, 33, 10000, 10000)


def crop(path, box=None):
    """The shot below the title bar, or the given (x, y, width, height) of it."""
    return w.crop(path, box or BELOW_TITLE)


def settled(wid, name):
    return w.settled_shot(wid, name, box=BELOW_TITLE)


def text_rows(path, box):
    """Lines of text in the box of a screenshot: runs of pixel rows holding text.
    Text is bright; the background field's characters behind the translucent
    log stay dim, so a threshold first keeps them from counting as rows."""
    r = w.run("convert", crop(path, box), "-colorspace", "gray", "-threshold", "40%",
              "-resize", f"1x{box[3]}!", "-depth", "8", "txt:-")
    levels = [int(m.group(1), 16) for m in re.finditer(r"#([0-9A-Fa-f]{2})", r.stdout)]
    rows, inside = 0, False
    for v in levels:
        if v > 0 and not inside:
            rows += 1
        inside = v > 0
    return rows


class KeepAcrossTray(unittest.TestCase):
    def setUp(self):
        node = shutil.which("node")
        if not node:
            self.skipTest("node missing: the controls cannot be located")
        sels = ['#modeProxy', '#ways .way[data-i="0"]', '#power', '#cpStatus',
                '#side .nb[data-nav="logs"]', '#side .nb[data-nav="vpn"]', 'logs:#logv']
        r = subprocess.run([node, os.path.join(HERE, "locate.js"), *sels], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.spots = json.loads(r.stdout)

    def click(self, wid, sel):
        x, y, _, _ = w.geometry(wid)
        bx, by, bw, bh = self.spots[sel]
        w.run("xdotool", "mousemove", str(x + bx + bw // 2), str(y + by + bh // 2))
        time.sleep(0.1)
        w.run("xdotool", "click", "1")
        time.sleep(0.3)

    def hide_and_show(self, watcher, proc, wid, menu, items):
        w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
        self.assertTrue(watcher.pump_until(lambda: not w.is_visible(wid), 10), "still visible")
        self.assertTrue(watcher.pump_until(lambda: not w.web_process_pids(proc.pid), 15),
                        "the web process stays while hidden")
        watcher.click(sender=self.sender, menu=menu, item=items["Открыть"])
        self.assertTrue(watcher.pump_until(lambda: w.is_visible(wid), 10), "not shown again")

    def test_connection_running_connect_and_log_survive(self):
        watcher = w.Watcher()
        sub = world()["demo"]["sub"]
        w.effects_off(app_dir())
        # A user signed in by an earlier install: the key file as it wrote it.
        fd = os.open(os.path.join(app_dir(), "sub.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, sub.encode())
        os.close(fd)
        shots = tempfile.mkdtemp(prefix="keep-", dir=w.SHOTS)
        proc = subprocess.Popen([w.EXE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(watcher.pump_until(lambda: watcher.items, 30), "the icon was never offered")
            self.sender, item_path = watcher.items[0]
            menu, items = watcher.menu_items(self.sender, item_path)
            wid = w.visible_window(30)
            self.assertIsNotNone(wid)
            _, n = w.wait_painted(wid, "keep-boot.png", 60)
            self.assertGreater(n, 32)
            # The catalogue is drawn before the first click lands on it.
            self.assertIsNotNone(settled(wid, "keep-catalogue.png"), "the page never held still")

            # Connected in proxy mode.
            self.click(wid, "#modeProxy")
            self.click(wid, '#ways .way[data-i="0"]')
            self.click(wid, "#power")
            self.assertTrue(w.wait_for(lambda: read_log().count("VPN ON (proxy)") == 1, 60), read_log())
            status_on = crop(settled(wid, "keep-on.png"), self.spots["#cpStatus"])

            # The log open: hidden and shown, the same screen, the connection untouched.
            self.click(wid, '#side .nb[data-nav="logs"]')
            time.sleep(4.5)  # the connect's toast (3.5 s) has gone; the page shown again has none
            before = settled(wid, "keep-log-before.png")
            cores = owned_cores()
            self.assertTrue(cores)
            self.hide_and_show(watcher, proc, wid, menu, items)
            after = settled(wid, "keep-log-after.png")
            self.assertIsNotNone(after)
            diff = w.differing_pixels(crop(before), crop(after))
            self.assertTrue(0 <= diff <= w.CURSOR_PIXELS, f"{diff} pixels differ: {before} {after}")
            self.assertEqual(owned_cores(), cores)
            self.assertNotIn("VPN OFF", read_log())

            # Disconnected, then a connect that only ends while the window is
            # hidden, watched from the log.
            self.click(wid, '#side .nb[data-nav="vpn"]')
            self.click(wid, "#power")
            self.assertTrue(w.wait_for(lambda: "VPN OFF" in read_log(), 30), read_log())
            log_box = self.spots["logs:#logv"]
            self.click(wid, '#side .nb[data-nav="logs"]')
            rows = text_rows(settled(wid, "keep-log2-before.png"), log_box)
            lines = read_log().count("\n")
            self.click(wid, '#side .nb[data-nav="vpn"]')
            time.sleep(1)  # past the page's double-press guard
            ctl("server", "DE", "slow", "500")
            self.click(wid, "#power")
            self.click(wid, '#side .nb[data-nav="logs"]')
            w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
            self.assertTrue(watcher.pump_until(lambda: not w.is_visible(wid), 10), "still visible")
            self.assertEqual(read_log().count("VPN ON (proxy)"), 1, "the connect was over before the hide")
            at_hide = read_log().count("\n")
            self.assertTrue(watcher.pump_until(lambda: not w.web_process_pids(proc.pid), 15))
            self.assertTrue(w.wait_for(lambda: read_log().count("VPN ON (proxy)") == 2, 60), read_log())
            at_show = read_log().count("\n")
            self.assertGreater(at_show, at_hide)
            watcher.click(self.sender, menu, items["Открыть"])
            self.assertTrue(watcher.pump_until(lambda: w.is_visible(wid), 10), "not shown again")
            # The log shown again holds every line, also those logged while
            # hidden: they were kept for the new page, nothing else brings them.
            self.assertTrue(w.wait_for(lambda: text_rows(settled(wid, "keep-log2-after.png"), log_box)
                                       == rows + at_show - lines, 30),
                            f"log rows on screen: {rows} before, {at_show - lines} lines logged since")
            # And the connect's answer: the button shows the connection.
            self.click(wid, '#side .nb[data-nav="vpn"]')
            self.assertTrue(w.wait_for(lambda: 0 <= w.differing_pixels(
                crop(w.screenshot(wid, "keep-after.png"), self.spots["#cpStatus"]), status_on) <= 20, 30),
                "status not back to connected")
            self.assertEqual(w.script_faults(read_log()), [])
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            shutil.rmtree(shots, ignore_errors=True)


if __name__ == "__main__":
    w.report_hangs_after()
    unittest.main(verbosity=2)
