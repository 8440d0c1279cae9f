#!/usr/bin/python3
"""Switches the stand-in service's scenarios at run time.

    control.py DIR SCENARIO [ARGS]

The running service reads DIR/service/state.json at each request; this tool
rewrites it (atomically) and, for the key commands, DIR/service/keys.json.
See README.md beside it for the scenario list. Exit status 2 on bad usage.
"""

import json
import os
import sys
import uuid

from service import read_json, write_atomic


def write_json(path, obj):
    # Renamed into place: the service may read it at any moment.
    write_atomic(path, json.dumps(obj, ensure_ascii=False, indent=1) + "\n")


LOGIN = ("valid", "nosub", "unknown")
SESSION = ("ok", "expired", "nosub")
SUBS = ("ok", "null", "empty", "malformed")
FAULTS = ("ok", "5xx", "stall", "close", "stall-tls", "notfound")
REDIRECTS = ("off", "same", "other", "foreign", "plain", "many", "loop")
REDIRECT_SCOPES = ("all", "manifest", "installer", "links", "sub", "profile")
INSTALLER = ("ok", "size", "short", "hash", "nolength", "missing", "cut", "stall")
SIGNATURE = ("ok", "missing", "wrong", "garbage")
SUB = ("account", "base64", "plain", "wrapped", "mixed", "trojan-first", "huge", "huge-late",
       "malformed", "empty", "error")
USERINFO = ("normal", "none", "odd")
PROFILE = ("ok", "error", "malformed", "huge", "empty")
MANIFEST_BODY = ("ok", "malformed", "no-version", "empty-version", "exact", "huge")


class Usage(Exception):
    pass


def options(args, allowed):
    """Parses NAME=VALUE words; integers stay integers."""
    out = {}
    for a in args:
        name, sep, value = a.partition("=")
        if not sep or name not in allowed:
            raise Usage("unexpected argument %r (allowed: %s)" % (a, ", ".join(allowed)))
        numeric = name not in ("version", "notes", "sha256", "url", "path")
        out[name] = int(value) if numeric and value.lstrip("-").isdigit() else value
    return out


def pick(value, allowed, what):
    if value not in allowed:
        raise Usage("%s must be one of: %s" % (what, ", ".join(allowed)))
    return value


def one(args, allowed, what):
    if len(args) != 1:
        raise Usage("%s takes one of: %s" % (what, ", ".join(allowed)))
    return pick(args[0], allowed, what)


def resolve_key(world, st, text):
    """A key given as a UUID or as sub1/sub2 (the demo's subscriptions)."""
    subs = world["accounts"]["demo"]["subs"]
    if text in ("sub1", "sub2"):
        s = subs[int(text[-1]) - 1]
        return s["sub_id"], (st.get("uuid_override") or {}).get(s["sub_id"], s["uuid"])
    return None, text


def move_key(sdir, key, active):
    keys = read_json(os.path.join(sdir, "keys.json"), {"active": [], "inactive": []})
    for lst in ("active", "inactive"):
        keys[lst] = [k for k in keys.get(lst, []) if k != key]
    keys["active" if active else "inactive"].append(key)
    write_json(os.path.join(sdir, "keys.json"), keys)


def apply(sdir, cmd, args):
    """Applies one scenario switch; returns text to print, if any."""
    world = read_json(os.path.join(sdir, "world.json"), None)
    if world is None:
        raise Usage("no running service under %s (world.json missing)" % sdir)
    st = read_json(os.path.join(sdir, "state.json"), {})
    if not isinstance(st, dict):
        st = {}
    gen = st.get("gen") if isinstance(st.get("gen"), int) else 0
    gen += 1

    out = None
    if cmd == "reset":
        if args:
            raise Usage("reset takes no arguments")
        st = {}
        write_json(os.path.join(sdir, "keys.json"), world["keys"])
    elif cmd == "show":
        return json.dumps(st, ensure_ascii=False, indent=1)
    elif cmd == "login":
        st["login"] = one(args, LOGIN, "login")
    elif cmd == "confirm":
        if not args or len(args) > 2:
            raise Usage("confirm N|opened [demo|nosub]  or  confirm off")
        if args[0] == "off":
            st.pop("confirm", None)
        elif args[0] == "opened":
            who = pick(args[1] if len(args) > 1 else "demo", ("demo", "nosub"), "account")
            st["confirm"] = {"after": "opened", "account": who}
        else:
            if not args[0].isdigit() or int(args[0]) < 1:
                raise Usage("confirm: N must be a positive integer")
            who = pick(args[1] if len(args) > 1 else "demo", ("demo", "nosub"), "account")
            st["confirm"] = {"after": int(args[0]), "account": who}
    elif cmd == "session":
        st["session"] = one(args, SESSION, "session")
    elif cmd == "subs":
        st["subs"] = one(args, SUBS, "subs")
    elif cmd in ("first-base", "second-base"):
        if not args:
            raise Usage("%s %s [status=CODE] [path=PREFIX]" % (cmd, "|".join(FAULTS)))
        mode = pick(args[0], FAULTS, cmd)
        opts = options(args[1:], ("status", "path"))
        faults = st.get("faults") if isinstance(st.get("faults"), dict) else {}
        index = "0" if cmd == "first-base" else "1"
        if mode == "ok":
            faults.pop(index, None)
        else:
            status = opts.get("status", 503)
            if not isinstance(status, int) or not 500 <= status <= 599:
                raise Usage("status must be 500..599")
            faults[index] = {"mode": mode, "status": status, "path": str(opts.get("path", ""))}
        st["faults"] = faults
    elif cmd == "redirect":
        if not args:
            raise Usage("redirect %s [hops=N] [scope=%s]" % ("|".join(REDIRECTS), "|".join(REDIRECT_SCOPES)))
        mode = pick(args[0], REDIRECTS, "redirect")
        opts = options(args[1:], ("hops", "scope"))
        if mode == "off":
            st.pop("redirect", None)
        else:
            r = {"mode": mode, "scope": pick(opts.get("scope", "all"), REDIRECT_SCOPES, "scope")}
            hops = opts.get("hops", 10)
            if not isinstance(hops, int) or hops < 1:
                raise Usage("hops must be a positive integer")
            r["hops"] = hops
            st["redirect"] = r
    elif cmd == "installer":
        st["installer"] = one(args, INSTALLER, "installer")
    elif cmd == "signature":
        st["signature"] = one(args, SIGNATURE, "signature")
    elif cmd == "publish":
        if args == ["off"]:
            st.pop("publish", None)
        else:
            if len(args) != 2 or not args[0]:
                raise Usage("publish VERSION FILE  or  publish off")
            path = os.path.abspath(args[1])
            if not os.path.isfile(path):
                raise Usage("publish: no such file %r" % args[1])
            st["publish"] = {"version": args[0], "file": path}
    elif cmd == "manifest":
        if args == ["default"]:
            st.pop("manifest", None)
        else:
            opts = options(args, ("version", "notes", "url", "size", "sha256", "status", "body"))
            if "body" in opts:
                pick(opts["body"], MANIFEST_BODY, "body")
            if "status" in opts and not isinstance(opts["status"], int):
                raise Usage("status must be a number")
            m = st.get("manifest") if isinstance(st.get("manifest"), dict) else {}
            m.update(opts)
            st["manifest"] = m
    elif cmd == "beta":
        if args == ["off"]:
            st.pop("beta", None)
        else:
            opts = options(args, ("version", "rescue", "notes", "url"))
            if not opts.get("version"):
                raise Usage("beta version=V [rescue=1] [notes=TEXT] [url=URL]  or  beta off")
            opts["rescue"] = bool(opts.get("rescue"))
            st["beta"] = opts
    elif cmd == "sub":
        st["sub"] = one(args, SUB, "sub")
    elif cmd == "userinfo":
        st["userinfo"] = one(args, USERINFO, "userinfo")
    elif cmd == "profile":
        st["profile"] = one(args, PROFILE, "profile")
    elif cmd == "load":
        if args in (["default"], []):
            st.pop("load", None)
        elif args[0] in ("empty", "malformed"):
            st["load"] = {"mode": args[0]}
        else:
            servers = world.get("servers") or {}
            loads = {}
            for a in args:
                name, sep, value = a.partition("=")
                if not sep:
                    raise Usage("load NAME=PCT|none ... (NAME: DE, SE, ... or an address)")
                addr = servers.get(name, name)
                if value == "none":
                    loads[addr] = None
                elif value.isdigit():
                    loads[addr] = int(value)
                else:
                    raise Usage("load: %r is not a percentage" % value)
            st["load"] = {"mode": "ok", "loads": loads}
    elif cmd in ("activate", "deactivate"):
        if len(args) != 1:
            raise Usage("%s UUID|sub1|sub2" % cmd)
        _, key = resolve_key(world, st, args[0])
        move_key(sdir, key, cmd == "activate")
    elif cmd == "rotate":
        if len(args) != 1 or args[0] not in ("sub1", "sub2"):
            raise Usage("rotate sub1|sub2")
        sub_id, old = resolve_key(world, st, args[0])
        new = str(uuid.uuid4())
        over = st.get("uuid_override") if isinstance(st.get("uuid_override"), dict) else {}
        over[sub_id] = new
        st["uuid_override"] = over
        move_key(sdir, old, False)
        move_key(sdir, new, True)
        out = new
    else:
        raise Usage("unknown scenario %r" % cmd)

    st["gen"] = gen
    write_json(os.path.join(sdir, "state.json"), st)
    return out


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    sdir = os.path.join(argv[0], "service")
    try:
        out = apply(sdir, argv[1], argv[2:])
    except Usage as e:
        sys.stderr.write("control.py: %s\n" % e)
        return 2
    if out is not None:
        print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
