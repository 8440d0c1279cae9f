#!/usr/bin/python3
"""Stand-in for the service's HTTPS web API, for the test world.

One process answers both base addresses on every listener; the Host header
tells them apart. Scenario switches live in DIR/service/state.json, written by
control.py and read again at each request, so a test flips them at run time.
Standard library only: it runs inside bare network namespaces.
"""

import base64
import hashlib
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# Request bodies above this are refused: the largest legitimate one is the
# log upload (384 KiB plus a line).
MAX_BODY = 8 * 1024 * 1024
# Bodies meant to exceed the client's 1 MiB read limit.
HUGE = 1536 * 1024
# The test world's signing key for update manifests (a test key, never a real one).
SIGNING_KEY = os.path.join(REPO, "testworld", "update-signing-key.pem")
SIGNATURES = ("ok", "missing", "wrong", "garbage")
FOREIGN_HOST = "https://files.foreign.test"
# A stalled request is held at most this long, so no thread lives forever.
STALL_LIMIT = 120.0
# Loads per server for /api/load, by deploy "servers" name.
DEFAULT_LOADS = {"DE": 35, "SE": 52, "PL": 18, "LT": 64, "RU": 27}


def now_iso():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def write_atomic(path, data):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.replace(tmp, path)


def read_json(path, default):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode())
    except (OSError, ValueError):
        return default


def app_version():
    # The build's version is declared once, in the top CMake file.
    try:
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            for line in f:
                s = line.strip()
                if s.startswith("project(") and " VERSION " in s:
                    return s.split(" VERSION ", 1)[1].split()[0].rstrip(")")
    except OSError:
        pass
    return "1.11.39.55"


# Small stand-ins for secrets, uuid and shlex: importing those (with argparse)
# cost about as much start-up time as everything else together.
def token_hex(n):
    return os.urandom(n).hex()


def randbelow(n):
    return int.from_bytes(os.urandom(8), "big") % n


def sh_quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


def new_uuid():
    b = bytearray(os.urandom(16))
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])


def host_of(base):
    return urlsplit(base).hostname or ""


# ---------------------------------------------------------------- world data

def share_links(deploy, key, first):
    """Share links of the demo account; `first` names the scheme put first."""
    de = deploy["servers"]["DE"]
    se = deploy["servers"]["SE"]
    sni = deploy["sni"]
    shared = deploy["reality"]["shared"]
    links = {
        "vless": "vless://%s@%s:443?encryption=none&flow=xtls-rprx-vision&security=reality"
                 "&sni=%s&fp=chrome&pbk=%s&sid=%s&type=tcp#DE-Reality"
                 % (key, de, sni[0], shared["pbk"], shared["sid"]),
        "hysteria2": "hysteria2://%s@%s:443?sni=%s&obfs=salamander&obfs-password=%s#DE-Hysteria2"
                     % (key, de, sni[3], deploy["hy2Obfs"]),
        "trojan": "trojan://orb:%s@%s:8444?security=tls&sni=%s&type=tcp#SE-Trojan"
                  % (key, se, sni[5]),
    }
    order = [first] + [k for k in ("vless", "hysteria2", "trojan") if k != first]
    return [links[k] for k in order]


def make_installer(state_dir):
    # A shell script, so the update path can really start it; it records
    # its arguments where the tests can see them. Random padding gives it a
    # different hash on every run.
    runs = os.path.join(state_dir, "installer-runs.txt")
    head = ("#!/bin/sh\n"
            "# Orbelline test-world installer: records that it was started.\n"
            "printf '%%s\\n' \"$*\" >> %s\n"
            "exit 0\n" % sh_quote(runs))
    noise = os.urandom(24000).hex()
    pad = "".join("# %s\n" % noise[i:i + 60] for i in range(0, len(noise), 60))
    return (head + pad).encode()


def sign(data):
    """The base64 Ed25519 signature of data with the test world's key (tools/sign-manifest's format)."""
    import subprocess
    import tempfile
    # Ed25519 signs in one pass: openssl needs a file it can measure, not a pipe.
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", SIGNING_KEY, "-in", f.name],
                             capture_output=True, check=True).stdout
    return base64.b64encode(out).decode() + "\n"


def make_world(deploy, state_dir):
    bases = deploy["bases"]
    now = int(time.time())

    def sub(note, days, fmt, upload, download, total):
        link_id = token_hex(12)
        expire = now + days * 86400
        return {
            "sub_id": "s" + token_hex(4),
            "uuid": new_uuid(),
            "sub_url": bases[0] + "/sub/" + link_id,
            "note": note,
            "expiry": time.strftime("%d.%m.%Y %H:%M", time.gmtime(expire)),
            # Members below are the stand-in's own and never sent.
            "link_id": link_id,
            "format": fmt,
            "traffic": {"upload": upload, "download": download, "total": total, "expire": expire},
        }

    # Six digits, as the bot hands them out and the sign-in field takes them.
    codes = ["%06d" % randbelow(10 ** 6)]
    while len(codes) < 2:
        c = "%06d" % randbelow(10 ** 6)
        if c not in codes:
            codes.append(c)
    demo_subs = [
        sub("Основная", 30, "base64", 1073741824, 3221225472, 107374182400),
        sub("Семейная", 365, "plain", 52428800, 104857600, 0),
    ]
    installer = make_installer(state_dir)
    world = {
        "bases": bases,
        "servers": deploy["servers"],
        "version": app_version(),
        "accounts": {
            "demo": {
                "user_id": 100000 + randbelow(900000),
                "balance": 250.5,
                "min_price": 199,
                "code": codes[0],
                "token": token_hex(24),
                "profile_id": token_hex(10),
                "subs": demo_subs,
            },
            "nosub": {
                "user_id": 100000 + randbelow(900000),
                "balance": 40,
                "min_price": 199,
                "code": codes[1],
                "token": token_hex(24),
                "profile_id": token_hex(10),
                "subs": [],
            },
        },
        "expired_token": token_hex(24),
        "keys": {"active": [s["uuid"] for s in demo_subs], "inactive": [new_uuid()]},
        "update": {"manifest": deploy["update"]["manifest"], "package": deploy["update"]["package"]},
        "installer": {
            "path": deploy["update"]["package"],
            "size": len(installer),
            "sha256": hashlib.sha256(installer).hexdigest(),
        },
    }
    return world, installer


def public_sub(s, override):
    out = {k: s[k] for k in ("sub_id", "uuid", "sub_url", "note", "expiry")}
    out["uuid"] = override.get(s["sub_id"], s["uuid"])
    return out


# ------------------------------------------------------------------- service

class Reply:
    """One answer: status, body, headers; `length` False sends no Content-Length."""

    def __init__(self, status, body=b"", ctype="application/json", headers=None, length=True):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.ctype = ctype
        self.headers = headers or []
        self.length = length
        self.partial = None  # (bytes sent, "cut" or "stall") for a body that never completes


def jreply(obj, status=200):
    return Reply(status, json.dumps(obj, ensure_ascii=False))


def html(title):
    return Reply(200, "<!doctype html><meta charset=utf-8><title>%s</title><p>%s</p>\n"
                 % (title, title), "text/html; charset=utf-8")


class Service:
    def __init__(self, root, deploy, world, installer):
        self.dir = os.path.join(root, "service")
        self.deploy = deploy
        self.world = world
        self.installer = installer
        self.bases = world["bases"]
        self.hosts = [host_of(b) for b in self.bases]
        self.lock = threading.Lock()     # guards the record files and counters below
        self.applog_n = 0                # uploads so far; records start empty
        self.polls = {}                  # (state gen, token) -> poll count
        self.opened = set()              # sign-in tokens whose browser page was opened
        self.manifest_path = deploy["update"]["manifest"]
        self.package_path = deploy["update"]["package"]
        self.signed = {}                 # manifest bytes -> signature text, guarded by lock
        self.published = {}              # (file, mtime, size) -> bytes, guarded by lock

    # -- records

    def _append(self, name, obj):
        line = json.dumps(obj, ensure_ascii=False) + "\n"
        with self.lock:
            with open(os.path.join(self.dir, name), "a") as f:
                f.write(line)

    def state(self):
        st = read_json(os.path.join(self.dir, "state.json"), {})
        return st if isinstance(st, dict) else {}

    # -- entry

    def base_of(self, scheme, host_header):
        host = host_header.strip().lower()
        if host.startswith("["):
            name = host.split("]")[0] + "]"
        else:
            name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
        for i, h in enumerate(self.hosts):
            if name == h and scheme == "https":
                return self.bases[i], i
        return "%s://%s" % (scheme, name), -1

    def handle(self, method, scheme, host, target, ctype, body):
        """Returns a Reply, or (mode, base index, path) for the no-answer faults."""
        base, index = self.base_of(scheme, host)
        parts = urlsplit(target)
        path = parts.path
        query = parse_qs(parts.query)
        self._append("requests.jsonl", {
            "time": now_iso(), "base": base, "method": method, "path": target,
            "ctype": ctype, "body": body.decode("utf-8", "replace") if body is not None else "",
        })
        st = self.state()

        fault = self.fault(st, index, path)
        if fault.get("mode") == "5xx":
            status = fault.get("status") if isinstance(fault.get("status"), int) else 503
            return Reply(status, "<html><body>%d Service Unavailable</body></html>\n" % status,
                         "text/html")
        if fault.get("mode") in ("stall", "close"):
            return fault["mode"], index, path
        if fault.get("mode") == "notfound":
            return Reply(404, "not found\n", "text/plain")

        if method == "POST":
            route = {
                "/api/applog": self.applog,
                "/api/applogin": self.applogin,
                "/api/session": self.session,
                "/api/subs": self.subs,
                "/api/stat": self.stat,
                "/api/load": self.load,
            }.get(path)
            if route is None:
                return jreply({"error": "not_found"}, 404)
            return route(st, base, ctype, body or b"")
        if method not in ("GET", "HEAD"):
            return jreply({"error": "method_not_allowed"}, 405)
        if path.startswith("/api/profile/"):
            return (self.redirect(st, base, index, "profile", path, query)
                    or self.profile(st, path[len("/api/profile/"):]))
        if path.startswith("/sub/"):
            return (self.redirect(st, base, index, "sub", path, query)
                    or self.subscription(st, path[len("/sub/"):]))
        if path.startswith("/dl/") or path in self.installer_paths(st):
            return self.download(st, base, index, path, query)
        if path.startswith("/api/oauth/") or path == "/" + self.deploy["links"]["botName"]:
            # The browser sign-in page and the bot's deep link: a stand-in
            # browser that opens them "confirms" the token they carry.
            t = (query.get("t") or query.get("start") or [""])[0]
            with self.lock:
                self.opened.add(t[len("auth_"):] if t.startswith("auth_") else t)
            return html("Orbelline")
        if path == "/cabinet.html" or path.startswith("/profile/"):
            return html("Orbelline")
        return jreply({"error": "not_found"}, 404)

    def fault(self, st, index, path):
        """The fault switched on for this base and path (None: any path), or {}."""
        faults = st.get("faults")
        f = faults.get(str(index)) if isinstance(faults, dict) and index >= 0 else None
        if isinstance(f, dict) and (path is None or path.startswith(str(f.get("path") or ""))):
            return f
        return {}

    def hold(self, index, path, mode):
        # Keeps a connection unanswered while the scenario lasts (or up to a
        # limit, so no thread lives forever).
        end = time.monotonic() + STALL_LIMIT
        while time.monotonic() < end and self.fault(self.state(), index, path).get("mode") == mode:
            time.sleep(0.1)

    def sni_callback(self, sslobj, server_name, ctx):
        # "stall-tls": accept the connection but never finish the handshake.
        name = (server_name or "").lower()
        if name in self.hosts:
            index = self.hosts.index(name)
            # The path is not known before the handshake: any prefix matches.
            if self.fault(self.state(), index, None).get("mode") == "stall-tls":
                self.hold(index, None, "stall-tls")
                return ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE
        return None

    # -- accounts

    def overrides(self, st):
        o = st.get("uuid_override")
        return o if isinstance(o, dict) else {}

    def account_by(self, field, value):
        if not value:
            return None, None
        for name, acc in self.world["accounts"].items():
            if acc[field] == value:
                return name, acc
        return None, None

    def signed_in(self, acc, st):
        subs = [public_sub(s, self.overrides(st)) for s in acc["subs"]]
        first = subs[0]
        return {
            "ok": True, "sub_url": first["sub_url"], "uuid": first["uuid"], "note": first["note"],
            "expiry": first["expiry"], "subs": subs, "token": acc["token"],
            "balance": acc["balance"], "min_price": acc["min_price"], "user_id": acc["user_id"],
        }

    def no_subscription(self, acc, with_token):
        out = {"ok": False, "error": "no_subscription", "balance": acc["balance"],
               "min_price": acc["min_price"], "user_id": acc["user_id"]}
        if with_token:
            out["token"] = acc["token"]
        return out

    def answer_for(self, name, st):
        acc = self.world["accounts"][name]
        if acc["subs"]:
            return self.signed_in(acc, st)
        return self.no_subscription(acc, True)

    def parse_json(self, body):
        try:
            obj = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return obj if isinstance(obj, dict) else None

    def applogin(self, st, base, ctype, body):
        req = self.parse_json(body)
        if req is None or not isinstance(req.get("code", ""), str):
            return jreply({"ok": False, "error": "bad_request"}, 400)
        code = req.get("code", "").strip()
        mode = st.get("login", "valid")
        if mode == "unknown":
            return jreply({"ok": False, "error": "invalid_code"})
        name, _ = self.account_by("code", code)
        if name is not None:
            return jreply(self.answer_for("nosub" if mode == "nosub" else name, st))
        # Telegram and browser sign-in poll with a fresh 24-hex token as the
        # code; it is accepted once the user has "confirmed", here at the
        # N-th poll of that token.
        confirm = st.get("confirm")
        if (isinstance(confirm, dict) and len(code) == 24
                and all(c in "0123456789abcdef" for c in code)):
            after = confirm.get("after")
            who = confirm.get("account", "demo")
            if not (isinstance(who, str) and who in self.world["accounts"]):
                return jreply({"ok": False, "error": "invalid_code"})
            if after == "opened":
                with self.lock:
                    if code in self.opened:
                        return jreply(self.answer_for(who, st))
            elif isinstance(after, int) and after > 0:
                key = (str(st.get("gen")), code)
                with self.lock:
                    self.polls[key] = self.polls.get(key, 0) + 1
                    count = self.polls[key]
                if count >= after:
                    return jreply(self.answer_for(who, st))
        return jreply({"ok": False, "error": "invalid_code"})

    def token_of(self, body):
        req = self.parse_json(body)
        if req is None or not isinstance(req.get("token", ""), str):
            return None
        return req.get("token", "").strip()

    def session(self, st, base, ctype, body):
        token = self.token_of(body)
        if token is None:
            return jreply({"ok": False, "error": "bad_request"}, 400)
        mode = st.get("session", "ok")
        name, acc = self.account_by("token", token)
        if token == self.world["expired_token"] or (name and mode == "expired"):
            return jreply({"ok": False, "error": "token_expired"})
        if name is None:
            return jreply({"ok": False, "error": "invalid_token"})
        if mode == "nosub" or not acc["subs"]:
            return jreply(self.no_subscription(acc, False))
        a = self.signed_in(acc, st)
        return jreply({k: a[k] for k in ("ok", "sub_url", "uuid", "subs", "balance",
                                         "min_price", "user_id")})

    def subs(self, st, base, ctype, body):
        token = self.token_of(body)
        if token is None:
            return jreply({"ok": False, "error": "bad_request"}, 400)
        name, acc = self.account_by("token", token)
        if name is None or token == self.world["expired_token"] or st.get("session") == "expired":
            return jreply({"ok": False, "error": "token_expired"})
        mode = st.get("subs", "ok")
        if mode == "malformed":
            return Reply(200, '{"ok": true, "subs": [{"sub_id": ', "application/json")
        if mode == "null":
            return jreply({"ok": True, "subs": None})
        if mode == "empty":
            return jreply({"ok": True, "subs": []})
        return jreply({"ok": True, "subs": [public_sub(s, self.overrides(st)) for s in acc["subs"]]})

    # -- reports

    def applog(self, st, base, ctype, body):
        with self.lock:
            self.applog_n += 1
            n = self.applog_n
        d = os.path.join(self.dir, "applog")
        with open(os.path.join(d, "%d.txt" % n), "wb") as f:
            f.write(body)
        self._append("applog.jsonl", {"n": n, "time": now_iso(), "base": base,
                                      "ctype": ctype, "size": len(body)})
        return Reply(200, "ok\n", "text/plain")

    def stat(self, st, base, ctype, body):
        req = self.parse_json(body)
        if req is None:
            return jreply({"ok": False, "error": "bad_request"}, 400)
        self._append("stat.jsonl", {"time": now_iso(), "base": base, "report": req,
                                    "raw": body.decode("utf-8", "replace")})
        return jreply({"ok": True})

    def load(self, st, base, ctype, body):
        if self.parse_json(body) is None:
            return jreply({"error": "bad_request"}, 400)
        cfg = st.get("load") if isinstance(st.get("load"), dict) else {}
        mode = cfg.get("mode", "ok")
        if mode == "malformed":
            return Reply(200, "{\"loads\": {", "application/json")
        if mode == "empty":
            return jreply({"loads": {}})
        loads = {}
        over = cfg.get("loads") if isinstance(cfg.get("loads"), dict) else {}
        for name, addr in self.deploy["servers"].items():
            loads[addr] = DEFAULT_LOADS.get(name, 50)
        for addr, pct in over.items():
            if pct is None:
                loads.pop(addr, None)
            else:
                loads[addr] = pct
        return jreply({"loads": loads})

    # -- links

    def profile(self, st, pid):
        mode = st.get("profile", "ok")
        name, acc = self.account_by("profile_id", pid)
        if mode == "malformed":
            return Reply(200, "<html>profile</html>", "text/html")
        if mode == "huge":
            pad = " " * HUGE
            url = acc["subs"][0]["sub_url"] if acc and acc["subs"] else ""
            return Reply(200, '{"subscription_url": "%s",%s"note": ""}' % (url, pad))
        if mode == "error" or name is None:
            return jreply({"error": "not_found"}, 404 if name is None else 200)
        if mode == "empty" or not acc["subs"]:
            return jreply({"subscription_url": ""})
        return jreply({"subscription_url": acc["subs"][0]["sub_url"]})

    def find_sub(self, link_id):
        for acc in self.world["accounts"].values():
            for s in acc["subs"]:
                if s["link_id"] == link_id:
                    return s
        return None

    def subscription(self, st, link_id):
        s = self.find_sub(link_id)
        if s is None:
            return Reply(404, "subscription not found\n", "text/plain")
        key = self.overrides(st).get(s["sub_id"], s["uuid"])
        mode = st.get("sub", "account")
        t = s["traffic"]
        info = st.get("userinfo", "normal")
        headers = []
        if info == "normal":
            headers.append(("subscription-userinfo", "upload=%d; download=%d; total=%d; expire=%d"
                            % (t["upload"], t["download"], t["total"], t["expire"])))
        elif info == "odd":
            # Spaces, a repeated name, a non-number and a part without "=".
            headers.append(("subscription-userinfo", " total = 1000 ;download=200;junk; upload=7;"
                            "upload= 100 ;expire=soon; Total=5"))
        fmt = s["format"] if mode == "account" else mode
        lines = share_links(self.deploy, key, "trojan" if fmt == "trojan-first" else "vless")
        plain = "\n".join(lines) + "\n"
        if fmt == "mixed":
            plain = "ss://YWVzLTI1Ni1nY206cGFzcw@198.51.100.1:8388#other\n" + plain
        if fmt in ("base64", "trojan-first"):
            body = base64.b64encode(plain.encode()).decode()
        elif fmt == "wrapped":
            enc = base64.b64encode(plain.encode()).decode()
            body = "\r\n".join(enc[i:i + 76] for i in range(0, len(enc), 76)) + "\r\n"
        elif fmt == "huge":
            body = plain + ("#" + "x" * 1023 + "\n") * (HUGE // 1024)
        elif fmt == "huge-late":
            body = ("#" + "x" * 1023 + "\n") * (HUGE // 1024) + plain
        elif fmt == "malformed":
            body = "%%% not a subscription %%%\n"
        elif fmt == "empty":
            body = ""
        elif fmt == "error":
            return Reply(500, "<html><body>internal error</body></html>\n", "text/html", headers)
        else:
            body = plain
        return Reply(200, body, "text/plain; charset=utf-8", headers)

    # -- updates

    def package(self, st):
        """The package bytes on offer: the published file, else the one made at start."""
        pub = st.get("publish")
        if not isinstance(pub, dict) or not pub.get("file"):
            return self.installer
        path = pub["file"]
        try:
            info = os.stat(path)
            key = (path, info.st_mtime_ns, info.st_size)
            with self.lock:
                if key not in self.published:
                    with open(path, "rb") as f:
                        self.published = {key: f.read()}
                return self.published[key]
        except OSError:
            return b""

    def manifest_record(self, st):
        data = self.package(st)
        inst = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        cfg = st.get("manifest") if isinstance(st.get("manifest"), dict) else {}
        pub = st.get("publish") if isinstance(st.get("publish"), dict) else {}
        rec = {
            "version": cfg.get("version", pub.get("version", self.world["version"])),
            "sha256": cfg.get("sha256", inst["sha256"]),
            "size": cfg.get("size", inst["size"]),
            "url": cfg.get("url", self.bases[0] + self.package_path),
            "notes": cfg.get("notes", "Исправления и улучшения."),
        }
        if cfg.get("url") == "":
            del rec["url"]
        beta = st.get("beta")
        if isinstance(beta, dict) and beta.get("version"):
            b = {
                "version": beta["version"],
                "sha256": inst["sha256"],
                "size": inst["size"],
                "url": beta.get("url", self.bases[0] + self.package_path),
                "notes": beta.get("notes", "Бета-версия."),
            }
            if beta.get("rescue"):
                b["rescue"] = True
            rec["beta"] = b
        return rec, cfg

    def installer_paths(self, st):
        paths = {self.package_path}
        rec = self.manifest_record(st)[0]
        for rec in (rec, rec.get("beta")):
            if rec and rec.get("url"):
                p = urlsplit(rec["url"]).path
                if p:
                    paths.add(p)
        return paths

    def redirect(self, st, base, index, kind, path, query):
        """kind: "manifest", "installer", "sub" or "profile"."""
        cfg = st.get("redirect")
        if not isinstance(cfg, dict) or not cfg.get("mode"):
            return None
        scope = cfg.get("scope", "all")
        scopes = {"all": ("manifest", "installer"), "links": ("sub", "profile")}.get(scope, (scope,))
        if kind not in scopes:
            return None
        try:
            hop = int((query.get("hop") or ["0"])[0])
        except ValueError:
            hop = 0
        mode = cfg["mode"]
        own = base if index >= 0 else self.bases[0]
        if mode == "many":
            hops = cfg.get("hops", 10)
            if hop >= hops:
                return None
            to = own
        elif mode == "loop":
            # Back to the first hop's address, for ever.
            return Reply(302, "", "text/plain", [("Location", "%s%s?hop=1" % (own, path))])
        elif hop > 0:
            return None
        elif mode == "same":
            to = own
        elif mode == "other":
            to = self.bases[1] if index == 0 else self.bases[0]
        elif mode == "foreign":
            to = FOREIGN_HOST
        elif mode == "plain":
            to = "http://" + host_of(own)
        else:
            return None
        return Reply(302, "", "text/plain", [("Location", "%s%s?hop=%d" % (to, path, hop + 1))])

    def download(self, st, base, index, path, query):
        sig = path == self.manifest_path + ".sig"
        kind = "manifest" if path == self.manifest_path or sig else "installer"
        r = self.redirect(st, base, index, kind, path, query)
        if r is not None:
            return r
        if path == self.manifest_path:
            return self.manifest(st)
        if sig:
            return self.signature(st)
        if path in self.installer_paths(st):
            return self.installer_reply(st)
        return Reply(404, "not found\n", "text/plain")

    def manifest(self, st):
        rec, cfg = self.manifest_record(st)
        status = cfg.get("status", 200) if isinstance(cfg.get("status", 200), int) else 200
        shape = cfg.get("body", "ok")
        if shape == "malformed":
            return Reply(status, '{"version": "1.', "application/json")
        if shape == "no-version":
            rec.pop("version", None)
        elif shape == "empty-version":
            rec["version"] = ""
        text = json.dumps(rec, ensure_ascii=False)
        if shape in ("exact", "huge"):
            # Pad the notes so the body is exactly 65,536 bytes, or one more.
            want = 65536 + (1 if shape == "huge" else 0)
            rec["notes"] = ""
            bare = len(json.dumps(rec, ensure_ascii=False).encode())
            rec["notes"] = "n" * max(0, want - bare)
            text = json.dumps(rec, ensure_ascii=False)
        return Reply(status, text, "application/json")

    def signature(self, st):
        mode = st.get("signature", "ok")
        if mode == "missing":
            return Reply(404, "not found\n", "text/plain")
        if mode == "garbage":
            return Reply(200, "not a signature\n", "text/plain")
        body = self.manifest(st).body
        if mode == "wrong":
            body += b" "  # a real signature, of other bytes
        with self.lock:
            text = self.signed.get(body)
        if text is None:
            text = sign(body)
            with self.lock:
                self.signed[body] = text
        return Reply(200, text, "text/plain")

    def installer_reply(self, st):
        data = self.package(st)
        mode = st.get("installer", "ok")
        if mode == "missing":
            return Reply(404, "not found\n", "text/plain")
        if mode == "size":
            data = data + b"#"
        elif mode == "short":
            data = data[:-1]
        elif mode == "hash":
            data = data[:-2] + (b"y" if data[-2:-1] != b"y" else b"z") + data[-1:]
        r = Reply(200, data, "application/octet-stream", length=(mode != "nolength"))
        if mode in ("cut", "stall"):
            # The honest length is declared; half the body comes, then the
            # connection ends or goes silent.
            r.partial = (len(data) // 2, mode)
        return r


# -------------------------------------------------------------------- server

REASONS = {100: "Continue", 200: "OK", 302: "Found", 400: "Bad Request", 404: "Not Found",
           405: "Method Not Allowed", 413: "Payload Too Large", 414: "URI Too Long",
           431: "Request Header Fields Too Large", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}
MAX_LINE = 16384
MAX_HEADERS = 100


class BadRequest(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


class Handler(socketserver.StreamRequestHandler):
    """HTTP/1.1 with keep-alive, just what the client's requests need.

    Written out here rather than taken from http.server, whose imports alone
    cost a third of the start-up time.
    """

    timeout = 30  # idle keep-alive connections end after this
    # Headers and body may leave in separate writes; with Nagle on, the
    # client's delayed ACK would add tens of milliseconds to an answer.
    disable_nagle_algorithm = True

    def handle(self):
        try:
            while self.one_request():
                pass
        except (OSError, ValueError):
            pass

    def line(self):
        raw = self.rfile.readline(MAX_LINE + 1)
        if len(raw) > MAX_LINE:
            raise BadRequest(414)
        return raw

    def one_request(self):
        raw = self.line()
        if not raw:
            return False
        if not raw.strip():
            return True  # a stray line break between requests is tolerated
        parts = raw.decode("latin-1").split()
        if len(parts) != 3 or parts[2] not in ("HTTP/1.1", "HTTP/1.0"):
            self.send(jreply({"error": "bad_request"}, 400), "GET", False)
            return False
        method, target, version = parts
        headers = {}
        try:
            for _ in range(MAX_HEADERS + 1):
                h = self.line()
                if not h.strip():
                    break
                name, sep, value = h.decode("latin-1").partition(":")
                if not sep or not name.strip():
                    raise BadRequest(400)
                headers[name.strip().lower()] = value.strip()
            else:
                raise BadRequest(431)
            keep = version == "HTTP/1.1" and headers.get("connection", "").lower() != "close"
            if headers.get("expect", "").lower() == "100-continue" and version == "HTTP/1.1":
                # libcurl announces larger bodies and waits for this.
                self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            body = self.read_body(headers)
        except BadRequest as e:
            self.send(jreply({"error": "bad_request"}, e.status), method, False)
            return False

        server = self.server
        try:
            r = server.service.handle(method, server.scheme, headers.get("host", ""), target,
                                      headers.get("content-type", ""), body)
        except Exception as e:  # the stand-in never dies on a request
            sys.stderr.write("service: %s %s: %r\n" % (method, target, e))
            r = jreply({"error": "internal"}, 500)
        if isinstance(r, tuple):
            mode, index, path = r
            if mode == "stall":
                server.service.hold(index, path, mode)
            return False  # either way the request ends without a word
        keep = keep and r.length and r.partial is None
        self.send(r, method, keep)
        if r.partial is not None and r.partial[1] == "stall":
            end = time.monotonic() + STALL_LIMIT
            while time.monotonic() < end and server.service.state().get("installer") == "stall":
                time.sleep(0.1)
        return keep

    def read_body(self, headers):
        if "chunked" in headers.get("transfer-encoding", "").lower():
            out = bytearray()
            while True:
                size_line = self.line().split(b";")[0].strip()
                try:
                    size = int(size_line, 16)
                except ValueError:
                    raise BadRequest(400)
                if size < 0 or len(out) + size > MAX_BODY:
                    raise BadRequest(413)
                if size == 0:
                    while self.line().strip():
                        pass
                    return bytes(out)
                chunk = self.rfile.read(size)
                if len(chunk) != size:
                    raise BadRequest(400)
                out += chunk
                self.line()
        length = headers.get("content-length")
        if length is None:
            return b""
        if not length.isdigit():
            raise BadRequest(400)
        n = int(length)
        if n > MAX_BODY:
            raise BadRequest(413)
        body = self.rfile.read(n)
        if len(body) != n:
            raise BadRequest(400)
        return body

    def send(self, r, method, keep):
        head = ["HTTP/1.1 %d %s" % (r.status, REASONS.get(r.status, "Status")),
                "Server: orbelline-testworld",
                "Date: " + time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime()),
                "Content-Type: " + r.ctype]
        head += ["%s: %s" % kv for kv in r.headers]
        if r.length:
            head.append("Content-Length: %d" % len(r.body))
        if not keep:
            head.append("Connection: close")
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
        body = r.body if method != "HEAD" else b""
        if r.partial is not None:
            body = body[:r.partial[0]]
        # Small answers leave in one write; large ones are streamed.
        if len(body) <= 65536:
            self.wfile.write(data + body)
            return
        self.wfile.write(data)
        view = memoryview(body)
        for i in range(0, len(view), 65536):
            self.wfile.write(view[i:i + 65536])


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, family, service, tls):
        self.address_family = family
        self.service = service
        self.tls = tls
        self.scheme = "https" if tls else "http"
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # peer that never finishes it cannot hold up accept().
        conn = request
        try:
            if self.tls is not None:
                request.settimeout(10)
                conn = self.tls.wrap_socket(request, server_side=True)
            self.RequestHandlerClass(conn, client_address, self)
        except (OSError, ValueError):
            pass
        finally:
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass


USAGE = """usage: service.py --dir DIR --cert CERT --key KEY --listen IP:PORT [--listen IP:PORT ...]
                  [--http-listen IP:PORT ...] [--deploy FILE]
"""


class Args:
    def __init__(self):
        self.dir = self.cert = self.key = None
        self.listen, self.http_listen = [], []
        self.deploy = os.path.join(REPO, "deploy", "testworld.json")


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not host:
        raise ValueError("expected IP:PORT, got %r" % text)
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return (host, int(port)), family


def parse_args(argv):
    args = Args()
    it = iter(argv)
    for opt in it:
        if opt in ("-h", "--help"):
            sys.stdout.write(USAGE)
            sys.exit(0)
        name, eq, value = opt.partition("=")
        if name not in ("--dir", "--cert", "--key", "--listen", "--http-listen", "--deploy"):
            raise ValueError("unknown option %r" % opt)
        if not eq:
            value = next(it, None)
            if value is None:
                raise ValueError("%s needs a value" % name)
        if name == "--listen":
            args.listen.append(parse_listen(value))
        elif name == "--http-listen":
            args.http_listen.append(parse_listen(value))
        else:
            setattr(args, name[2:], value)
    if not (args.dir and args.cert and args.key):
        raise ValueError("--dir, --cert and --key are required")
    if not args.listen and not args.http_listen:
        raise ValueError("give at least one --listen")
    return args


def main(argv=None):
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv)
    except ValueError as e:
        sys.stderr.write("%sservice.py: %s\n" % (USAGE, e))
        return 2

    try:
        return serve(args)
    except (OSError, ValueError, ssl.SSLError) as e:
        sys.stderr.write("service.py: cannot start: %s\n" % e)
        return 1


def serve(args):
    with open(args.deploy) as f:
        deploy = json.load(f)
    sdir = os.path.join(args.dir, "service")
    # A run starts with empty records, so tests never see a previous run's.
    os.makedirs(os.path.join(sdir, "applog"), exist_ok=True)
    for name in ("ready", "requests.jsonl", "stat.jsonl", "applog.jsonl", "installer-runs.txt"):
        try:
            os.unlink(os.path.join(sdir, name))
        except FileNotFoundError:
            pass
    for name in os.listdir(os.path.join(sdir, "applog")):
        os.unlink(os.path.join(sdir, "applog", name))

    world, installer = make_world(deploy, sdir)
    # Nobody reads these before "ready" appears, so no rename dance here.
    def put(name, obj):
        with open(os.path.join(sdir, name), "w") as f:
            f.write(json.dumps(obj, ensure_ascii=False, indent=1) + "\n")

    put("world.json", world)
    put("keys.json", world["keys"])
    put("state.json", {"gen": 0})
    with open(os.path.join(sdir, "installer.bin"), "wb") as f:
        f.write(installer)
    demo = world["accounts"]["demo"]
    nosub = world["accounts"]["nosub"]
    put("demo.json", {
        "code": demo["code"],
        "sub": demo["subs"][0]["sub_url"],
        "profile": world["bases"][0] + "/profile/" + demo["profile_id"],
        "token": demo["token"],
        "profile_api": world["bases"][0] + "/api/profile/" + demo["profile_id"],
        "uuid": demo["subs"][0]["uuid"],
        "subs": [public_sub(s, {}) for s in demo["subs"]],
        "user_id": demo["user_id"],
        "balance": demo["balance"],
        "min_price": demo["min_price"],
        "nosub_code": nosub["code"],
        "nosub_token": nosub["token"],
        "expired_token": world["expired_token"],
    })

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["http/1.1"])
    service = Service(args.dir, deploy, world, installer)
    tls.sni_callback = service.sni_callback

    servers = []
    for addr, family in args.listen:
        servers.append(Server(addr, family, service, tls))
    for addr, family in args.http_listen:
        servers.append(Server(addr, family, service, None))
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    write_atomic(os.path.join(sdir, "ready"), "%d\n" % os.getpid())
    while not stop.wait(3600):
        pass
    # Connection threads are daemons; leaving main ends them.
    for s in servers:
        s.server_close()
    try:
        os.unlink(os.path.join(sdir, "ready"))
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
