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

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib as w  # noqa: E402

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
            while ctx.pending():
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


class Tray(unittest.TestCase):
    def test_close_hides_menu_restores_and_quits(self):
        watcher = Watcher()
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

                # Close with the icon in place: hidden, still running.
                w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
                self.assertTrue(watcher.pump_until(lambda: not w.is_visible(wid), 10), "still visible")
                self.assertIsNone(proc.poll())

                # A second start brings the hidden window back.
                second = subprocess.run([w.EXE], env=env, capture_output=True, timeout=30)
                self.assertEqual(second.returncode, 0)
                self.assertTrue(watcher.pump_until(lambda: w.is_visible(wid), 10), "not shown by a second start")

                # Hidden again, then «Открыть» from the tray menu.
                w.click_title_button(wid, w.CLOSE_FROM_RIGHT)
                self.assertTrue(watcher.pump_until(lambda: not w.is_visible(wid), 10))
                watcher.click(sender, menu, items["Открыть"])
                self.assertTrue(watcher.pump_until(lambda: w.is_visible(wid), 10), "not shown by the menu")

                # «Выход» ends the program with 0 after its clean-up.
                watcher.click(sender, menu, items["Выход"], may_end=True)
                self.assertTrue(watcher.pump_until(lambda: proc.poll() is not None, 30), "still running")
                self.assertEqual(proc.returncode, 0)
                self.assertNotIn("JS ERROR:", w.log_text(root))
                self.assertFalse(os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "orbelline.sock")))
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
