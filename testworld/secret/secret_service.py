#!/usr/bin/python3
"""Stand-in Secret Service for the key-store tests, on a private session bus.

Implements only what libsecret asks for when the client looks up, searches for
and stores its one key: a plain session, SearchItems, Unlock with a prompt,
GetSecrets, ReadAlias, CreateItem on the default collection, and the item and
collection properties. A second bus name, org.orbelline.TestSecrets, takes the
test's switches:

    Set(s mode)      "normal", "slow:MS" (every answer MS late), "locked" (the
                     collection is locked; an unlock prompt waits until
                     Unlock()), "locked-dismiss" (the prompt is dismissed at
                     once), "absent" (org.freedesktop.secrets is given up)
    Unlock()         unlocks the collection and completes a waiting prompt
    Clear()          forgets every stored item
    Stats() -> s     JSON: {"create": CreateItem calls, "search": SearchItems
                     calls, "prompts": prompts shown, "items": stored items}

Started by testworld/secret/run-bus, which writes the bus address out.
"""

import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SECRETS = "org.freedesktop.secrets"
CONTROL = "org.orbelline.TestSecrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ALIAS = ROOT + "/aliases/default"

XML = """
<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
   <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/>
   <arg direction="out" type="ao"/><arg direction="out" type="ao"/></method>
  <method name="Unlock"><arg direction="in" type="ao"/>
   <arg direction="out" type="ao"/><arg direction="out" type="o"/></method>
  <method name="Lock"><arg direction="in" type="ao"/>
   <arg direction="out" type="ao"/><arg direction="out" type="o"/></method>
  <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
   <arg direction="out" type="a{o(oayays)}"/></method>
  <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
  <method name="SetAlias"><arg direction="in" type="s"/><arg direction="in" type="o"/></method>
  <method name="CreateCollection"><arg direction="in" type="a{sv}"/><arg direction="in" type="s"/>
   <arg direction="out" type="o"/><arg direction="out" type="o"/></method>
  <property name="Collections" type="ao" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
   <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
  <method name="Delete"><arg direction="out" type="o"/></method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Item">
  <method name="GetSecret"><arg direction="in" type="o"/><arg direction="out" type="(oayays)"/></method>
  <method name="SetSecret"><arg direction="in" type="(oayays)"/></method>
  <method name="Delete"><arg direction="out" type="o"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Session">
  <method name="Close"/>
 </interface>
 <interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg direction="in" type="s"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
 </interface>
 <interface name="org.orbelline.TestSecrets">
  <method name="Set"><arg direction="in" type="s"/></method>
  <method name="Unlock"/>
  <method name="Clear"/>
  <method name="Stats"><arg direction="out" type="s"/></method>
 </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
IFACE = {i.name: i for i in NODE.interfaces}


def error(inv, name, text):
    inv.return_dbus_error(name, text)


class Store:
    def __init__(self, conn):
        self.conn = conn
        self.items = {}          # path -> {"attrs", "label", "secret": bytes, "ctype"}
        self.next_item = 1
        self.next_obj = 1
        self.locked = False
        self.dismiss = False     # a prompt shown while locked is dismissed at once
        self.delay_ms = 0
        self.prompts = {}        # path -> paths to report unlocked when completed
        self.waiting = []        # prompts shown and not yet completed
        self.stats = {"create": 0, "search": 0, "prompts": 0}
        self.owned = False
        self.regs = {}           # path -> registration ids
        self.register(ROOT, "org.freedesktop.Secret.Service")
        for path in (COLLECTION, ALIAS):
            self.register(path, "org.freedesktop.Secret.Collection")
        self.register("/control", "org.orbelline.TestSecrets")

    # -- objects

    def register(self, path, iface):
        rid = self.conn.register_object(path, IFACE[iface], self.on_call, self.on_get, None)
        self.regs.setdefault(path, []).append(rid)

    def unregister(self, path):
        for rid in self.regs.pop(path, []):
            self.conn.unregister_object(rid)

    def new_path(self, kind):
        p = "%s/%s/%d" % (ROOT, kind, self.next_obj)
        self.next_obj += 1
        return p

    # Taken and given up synchronously, so a switch holds once Set() returns.
    def bus(self, method, name):
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            method, GLib.Variant("(su)" if method == "RequestName" else "(s)",
                                                 (name, 4) if method == "RequestName" else (name,)),
                            None, Gio.DBusCallFlags.NONE, -1, None)

    def take_name(self):
        if not self.owned:
            self.bus("RequestName", SECRETS)
            self.owned = True

    def drop_name(self):
        if self.owned:
            self.bus("ReleaseName", SECRETS)
            self.owned = False

    # -- properties

    def on_get(self, conn, sender, path, iface, prop):
        if iface == "org.freedesktop.Secret.Service" and prop == "Collections":
            return GLib.Variant("ao", [COLLECTION])
        if iface == "org.freedesktop.Secret.Collection":
            return {
                "Items": GLib.Variant("ao", sorted(self.items)),
                "Label": GLib.Variant("s", "Login"),
                "Locked": GLib.Variant("b", self.locked),
                "Created": GLib.Variant("t", 0),
                "Modified": GLib.Variant("t", 0),
            }.get(prop)
        item = self.items.get(path)
        if iface == "org.freedesktop.Secret.Item" and item is not None:
            return {
                "Locked": GLib.Variant("b", self.locked),
                "Attributes": GLib.Variant("a{ss}", item["attrs"]),
                "Label": GLib.Variant("s", item["label"]),
                "Created": GLib.Variant("t", 0),
                "Modified": GLib.Variant("t", 0),
            }.get(prop)
        return None

    # -- calls

    def on_call(self, conn, sender, path, iface, method, params, inv):
        if iface == "org.orbelline.TestSecrets":
            return self.control(method, params.unpack(), inv)
        if self.delay_ms:
            GLib.timeout_add(self.delay_ms, self.answer, path, iface, method, params, inv)
        else:
            self.answer(path, iface, method, params, inv)
        return None

    def answer(self, path, iface, method, params, inv):
        try:
            self.dispatch(path, iface, method, params.unpack(), inv)
        except Exception as e:  # the stand-in never dies on a call
            sys.stderr.write("secret-service: %s.%s: %r\n" % (iface, method, e))
            error(inv, "org.freedesktop.DBus.Error.Failed", str(e))
        return False

    def matching(self, attrs):
        return sorted(p for p, it in self.items.items()
                      if all(it["attrs"].get(k) == v for k, v in attrs.items()))

    def secret_of(self, path, session):
        it = self.items[path]
        return (session, b"", it["secret"], it["ctype"])

    def dispatch(self, path, iface, method, args, inv):
        ret = inv.return_value
        if iface == "org.freedesktop.Secret.Service":
            if method == "OpenSession":
                if args[0] != "plain":
                    return error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only")
                session = self.new_path("session")
                self.register(session, "org.freedesktop.Secret.Session")
                return ret(GLib.Variant("(vo)", (GLib.Variant("s", ""), session)))
            if method == "SearchItems":
                self.stats["search"] += 1
                found = self.matching(args[0])
                unlocked, locked = ([], found) if self.locked else (found, [])
                return ret(GLib.Variant("(aoao)", (unlocked, locked)))
            if method == "Unlock":
                if not self.locked:
                    return ret(GLib.Variant("(aoo)", (args[0], "/")))
                prompt = self.new_path("prompt")
                self.prompts[prompt] = list(args[0])
                self.register(prompt, "org.freedesktop.Secret.Prompt")
                return ret(GLib.Variant("(aoo)", ([], prompt)))
            if method == "Lock":
                return ret(GLib.Variant("(aoo)", ([], "/")))
            if method == "GetSecrets":
                out = {} if self.locked else {
                    p: self.secret_of(p, args[1]) for p in args[0] if p in self.items}
                return ret(GLib.Variant("(a{o(oayays)})", (out,)))
            if method == "ReadAlias":
                return ret(GLib.Variant("(o)", (COLLECTION if args[0] == "default" else "/",)))
            if method == "SetAlias":
                return ret(None)
            if method == "CreateCollection":
                return ret(GLib.Variant("(oo)", (COLLECTION, "/")))
        if iface == "org.freedesktop.Secret.Collection":
            if method == "CreateItem":
                self.stats["create"] += 1
                if self.locked:
                    return error(inv, "org.freedesktop.Secret.Error.IsLocked", "collection locked")
                props, secret, replace = args
                attrs = props.get("org.freedesktop.Secret.Item.Attributes", {})
                label = props.get("org.freedesktop.Secret.Item.Label", "")
                same = self.matching(attrs) if replace else []
                item = same[0] if same else "%s/%d" % (COLLECTION, self.next_item)
                if not same:
                    self.next_item += 1
                    self.register(item, "org.freedesktop.Secret.Item")
                self.items[item] = {"attrs": dict(attrs), "label": label,
                                    "secret": bytes(secret[2]), "ctype": secret[3]}
                return ret(GLib.Variant("(oo)", (item, "/")))
            if method == "SearchItems":
                return ret(GLib.Variant("(ao)", (self.matching(args[0]),)))
            if method == "Delete":
                return ret(GLib.Variant("(o)", ("/",)))
        if iface == "org.freedesktop.Secret.Item":
            if path not in self.items:
                return error(inv, "org.freedesktop.Secret.Error.NoSuchObject", path)
            if self.locked:
                return error(inv, "org.freedesktop.Secret.Error.IsLocked", "item locked")
            if method == "GetSecret":
                return ret(GLib.Variant("((oayays))", (self.secret_of(path, args[0]),)))
            if method == "SetSecret":
                self.items[path]["secret"] = bytes(args[0][2])
                return ret(None)
            if method == "Delete":
                del self.items[path]
                self.unregister(path)
                return ret(GLib.Variant("(o)", ("/",)))
        if iface == "org.freedesktop.Secret.Session" and method == "Close":
            return ret(None)
        if iface == "org.freedesktop.Secret.Prompt":
            if method == "Prompt":
                self.stats["prompts"] += 1
                ret(None)
                if self.dismiss:
                    self.complete(path, True)
                else:
                    self.waiting.append(path)
                return None
            if method == "Dismiss":
                ret(None)
                self.complete(path, True)
                return None
        return error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "%s.%s" % (iface, method))

    def complete(self, prompt, dismissed):
        paths = self.prompts.pop(prompt, [])
        result = GLib.Variant("ao", [] if dismissed else paths)
        self.conn.emit_signal(None, prompt, "org.freedesktop.Secret.Prompt", "Completed",
                              GLib.Variant("(bv)", (dismissed, result)))

    # -- switches

    def control(self, method, args, inv):
        if method == "Set":
            mode = args[0]
            self.delay_ms = 0
            if mode.startswith("slow:") and mode[5:].isdigit():
                self.delay_ms = int(mode[5:])
                mode = "normal"
            if mode not in ("normal", "locked", "locked-dismiss", "absent"):
                return error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "unknown mode " + mode)
            self.locked = mode.startswith("locked")
            self.dismiss = mode == "locked-dismiss"
            if mode == "absent":
                self.drop_name()
            else:
                self.take_name()
            return inv.return_value(None)
        if method == "Unlock":
            self.locked = False
            for prompt in self.waiting:
                if prompt in self.prompts:
                    self.complete(prompt, False)
            self.waiting = []
            return inv.return_value(None)
        if method == "Clear":
            for p in list(self.items):
                self.unregister(p)
            self.items = {}
            self.stats = {"create": 0, "search": 0, "prompts": 0}
            return inv.return_value(None)
        if method == "Stats":
            s = dict(self.stats, items=len(self.items))
            return inv.return_value(GLib.Variant("(s)", (json.dumps(s),)))
        return error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
    if not address:
        sys.stderr.write("secret_service.py: DBUS_SESSION_BUS_ADDRESS is not set\n")
        return 2
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    store = Store(conn)
    loop = GLib.MainLoop()
    # The bus going away (end of the test) ends the stand-in.
    conn.connect("closed", lambda *_: loop.quit())
    store.take_name()
    # The control name last: once it is there, the store is.
    store.bus("RequestName", CONTROL)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
