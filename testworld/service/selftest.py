#!/usr/bin/python3
"""Proves the stand-in service: every request of the web API index answers
with its members, and every scenario switch changes the answer.

Runs on 127.0.0.1 with a throwaway certificate; needs no root and no
namespace. Exit status 0 when every check passed.
"""

import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from urllib.parse import urlsplit

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

with open(os.path.join(REPO, "deploy", "testworld.json")) as f:
    DEPLOY = json.load(f)
BASES = DEPLOY["bases"]
HOSTS = [urlsplit(b).hostname for b in BASES]
MANIFEST = DEPLOY["update"]["manifest"]
PACKAGE = DEPLOY["update"]["package"]
LOGIN_KEYS = {"ok", "sub_url", "uuid", "note", "expiry", "subs", "token", "balance",
              "min_price", "user_id"}
SESSION_KEYS = {"ok", "sub_url", "uuid", "subs", "balance", "min_price", "user_id"}
SUB_KEYS = {"sub_id", "uuid", "sub_url", "note", "expiry"}
MIB = 1048576


class World:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="orb-service-selftest-")
        self.cert = os.path.join(self.tmp, "cert.pem")
        self.key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-keyout", self.key, "-out", self.cert, "-subj", "/CN=orbelline test",
                        "-addext", "subjectAltName=" + ",".join("DNS:" + h for h in HOSTS)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port, self.http_port = free_port(), free_port()
        self.sdir = os.path.join(self.tmp, "service")
        t0 = time.monotonic()
        self.proc = subprocess.Popen([PY, os.path.join(HERE, "service.py"), "--dir", self.tmp,
                                      "--cert", self.cert, "--key", self.key,
                                      "--listen", "127.0.0.1:%d" % self.port,
                                      "--http-listen", "127.0.0.1:%d" % self.http_port])
        while not os.path.exists(os.path.join(self.sdir, "ready")):
            if self.proc.poll() is not None or time.monotonic() - t0 > 15:
                raise RuntimeError("service did not become ready")
            time.sleep(0.005)
        self.start_ms = (time.monotonic() - t0) * 1000
        self.start_cpu_ms = cpu_ms(self.proc.pid)
        self.ctx = ssl.create_default_context(cafile=self.cert)
        self.demo = self.json_file("demo.json")
        self.world = self.json_file("world.json")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def json_file(self, name):
        with open(os.path.join(self.sdir, name)) as f:
            return json.load(f)

    def lines(self, name):
        try:
            with open(os.path.join(self.sdir, name)) as f:
                return [json.loads(x) for x in f if x.strip()]
        except FileNotFoundError:
            return []

    def control(self, *args):
        # In-process: the command line itself is proven by control_cli.
        return control.apply(self.sdir, args[0], list(args[1:]))

    def control_cli(self, *args):
        return subprocess.run([PY, os.path.join(HERE, "control.py"), self.tmp] + list(args),
                              capture_output=True, text=True)

    def conn(self, base=0, timeout=10, plain=False):
        host = HOSTS[base]
        if plain:
            c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=timeout)
        else:
            c = Pinned(host, self.port, self.ctx, timeout)
        return c, host

    def request(self, method, path, body=None, base=0, ctype="application/json", timeout=10,
                plain=False, host=None):
        c, h = self.conn(base, timeout, plain)
        headers = {"Host": host or h}
        if body is not None:
            headers["Content-Type"] = ctype
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            data = r.read()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data
        finally:
            c.close()

    def post(self, path, obj, base=0):
        status, _, data = self.request("POST", path, obj, base)
        return status, json.loads(data)

    def get(self, url_or_path, base=0):
        path = url_or_path
        if "://" in url_or_path:
            u = urlsplit(url_or_path)
            base = HOSTS.index(u.hostname)
            path = u.path + ("?" + u.query if u.query else "")
        return self.request("GET", path, base=base)


class Pinned(http.client.HTTPSConnection):
    """HTTPS to 127.0.0.1 that still names and verifies the base's host."""

    def __init__(self, host, port, ctx, timeout):
        super().__init__(host, port, context=ctx, timeout=timeout)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


def cpu_ms(pid):
    """Processor time a process has used so far (wall time lies on a busy machine)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return -1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def key_of(sub_text):
    """The key as the client finds it: first user part of a supported link."""
    text = sub_text.strip()
    try:
        text = base64.b64decode(text.replace("\r", "").replace("\n", ""), validate=True).decode()
    except ValueError:
        pass
    for line in text.splitlines():
        for scheme in ("vless://", "trojan://", "hysteria2://"):
            i = line.find(scheme)
            if i >= 0:
                user = line[i + len(scheme):].split("@", 1)[0]
                return user.split(":", 1)[1] if ":" in user else user
    return ""


def userinfo(headers):
    out = {}
    for part in headers.get("subscription-userinfo", "").split(";"):
        name, sep, value = part.partition("=")
        if sep:
            out[name.strip()] = value.strip()
    return out


# ---------------------------------------------------------------- the checks

def eq(a, b, what=""):
    if a != b:
        raise AssertionError("%s: %r != %r" % (what, a, b))


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def t_login(w):
    d = w.demo
    st, a = w.post("/api/applogin", {"code": " %s " % d["code"]})
    eq(st, 200, "status")
    eq(set(a), LOGIN_KEYS, "sign-in members")
    check(a["ok"] is True and a["sub_url"] == d["sub"] and a["token"] == d["token"], "demo sign-in")
    eq(a["uuid"], d["uuid"], "uuid")
    check(isinstance(a["user_id"], int) and a["balance"] > 0 and a["min_price"] > 0, "figures")
    eq(len(a["subs"]), 2, "two subscriptions")
    for s in a["subs"]:
        eq(set(s), SUB_KEYS, "subscription members")
    s1, s2 = a["subs"]
    check(s1["sub_id"] != s2["sub_id"] and s1["uuid"] != s2["uuid"]
          and s1["expiry"] != s2["expiry"] and s1["note"] != s2["note"], "distinct subscriptions")
    st, a = w.post("/api/applogin", {"code": d["nosub_code"]})
    eq(set(a), {"ok", "error", "token", "balance", "min_price", "user_id"}, "no-sub members")
    check(a["ok"] is False and a["error"] == "no_subscription" and a["token"] == d["nosub_token"],
          "no-sub answer")
    st, a = w.post("/api/applogin", {"code": "nonsense"})
    check(a["ok"] is False and a.get("error") not in ("", "no_subscription"), "unknown code")
    st, a = w.post("/api/applogin", {"code": "0" * 24})
    check(a["ok"] is False and a["error"] != "no_subscription", "unconfirmed token")


def t_login_scenarios(w):
    code = w.demo["code"]
    w.control("login", "nosub")
    st, a = w.post("/api/applogin", {"code": code})
    check(a["ok"] is False and a["error"] == "no_subscription" and "token" in a, "login nosub")
    w.control("login", "unknown")
    st, a = w.post("/api/applogin", {"code": code})
    check(a["ok"] is False and a["error"] != "no_subscription", "login unknown")
    w.control("login", "valid")
    st, a = w.post("/api/applogin", {"code": code})
    check(a["ok"] is True, "login valid again")


def t_confirm(w):
    tok = "0123456789abcdef01234567"
    w.control("confirm", "3")
    got = [w.post("/api/applogin", {"code": tok})[1].get("ok") for _ in range(4)]
    eq(got, [False, False, True, True], "confirmed at the third poll")
    w.control("confirm", "1", "nosub")
    st, a = w.post("/api/applogin", {"code": tok})
    eq(a.get("error"), "no_subscription", "confirmed for the account without subscription")
    w.control("confirm", "opened")
    other = "fedcba9876543210fedcba98"
    check(w.post("/api/applogin", {"code": other})[1]["ok"] is False, "not opened yet")
    eq(w.get("/api/oauth/google/start?mode=applogin&t=" + other, base=1)[0], 200, "oauth page")
    check(w.post("/api/applogin", {"code": other})[1]["ok"] is True, "confirmed by the oauth page")
    bot = "/%s?start=auth_%s" % (DEPLOY["links"]["botName"], tok)
    eq(w.request("GET", bot, host="t.me")[0], 200, "bot deep link")
    check(w.post("/api/applogin", {"code": tok})[1]["ok"] is True, "confirmed by the bot link")
    w.control("confirm", "off")
    st, a = w.post("/api/applogin", {"code": tok})
    check(a["ok"] is False and a["error"] != "no_subscription", "confirm off")


def t_session(w):
    d = w.demo
    st, a = w.post("/api/session", {"token": d["token"]})
    eq(set(a), SESSION_KEYS, "session members")
    check(a["ok"] is True and a["uuid"] == d["uuid"] and a["sub_url"] == d["sub"], "session ok")
    st, a = w.post("/api/session", {"token": d["expired_token"]})
    check(a["ok"] is False and a["error"] not in ("", "no_subscription"), "expired token")
    st, a = w.post("/api/session", {"token": d["nosub_token"]})
    eq(set(a), {"ok", "error", "balance", "min_price", "user_id"}, "no-sub session members")
    eq(a["error"], "no_subscription", "no-sub session")
    w.control("session", "expired")
    st, a = w.post("/api/session", {"token": d["token"]})
    check(a["ok"] is False and a["error"] not in ("", "no_subscription"), "session expired")
    w.control("session", "nosub")
    st, a = w.post("/api/session", {"token": d["token"]})
    eq(a["error"], "no_subscription", "session nosub")
    w.control("session", "ok")
    check(w.post("/api/session", {"token": d["token"]})[1]["ok"] is True, "session ok again")


def t_subs(w):
    d = w.demo
    st, a = w.post("/api/subs", {"token": d["token"]})
    eq(set(a), {"ok", "subs"}, "subs members")
    eq(a["subs"], d["subs"], "subs list")
    st, a = w.post("/api/subs", {"token": d["nosub_token"]})
    eq(a, {"ok": True, "subs": []}, "no subscriptions")
    st, a = w.post("/api/subs", {"token": "bogus"})
    check(a["ok"] is False, "unknown token")
    w.control("subs", "null")
    eq(w.post("/api/subs", {"token": d["token"]})[1], {"ok": True, "subs": None}, "subs null")
    w.control("subs", "empty")
    eq(w.post("/api/subs", {"token": d["token"]})[1]["subs"], [], "subs empty")
    w.control("subs", "malformed")
    st, _, body = w.request("POST", "/api/subs", {"token": d["token"]})
    try:
        json.loads(body)
        raise AssertionError("subs malformed still decodes")
    except ValueError:
        pass
    w.control("subs", "ok")


def t_reports(w):
    report = '{"device":"pc","ping":42,"platform":"windows","uuid":"%s"}' % w.demo["uuid"]
    st, _, _ = w.request("POST", "/api/stat", report, base=1)
    eq(st, 200, "stat status")
    last = w.lines("stat.jsonl")[-1]
    check(last["raw"] == report and last["base"] == BASES[1] and last["report"]["ping"] == 42,
          "stat recorded")
    log = "12:00:00 старт\n12:00:01 line two\n"
    st, _, _ = w.request("POST", "/api/applog", log.encode(), ctype="text/plain")
    eq(st, 200, "applog status")
    idx = w.lines("applog.jsonl")[-1]
    check(idx["base"] == BASES[0] and idx["ctype"] == "text/plain" and idx["time"], "applog index")
    with open(os.path.join(w.sdir, "applog", "%d.txt" % idx["n"]), encoding="utf-8") as f:
        eq(f.read(), log, "applog body")


def t_load(w):
    st, a = w.post("/api/load", {})
    eq(set(a), {"loads"}, "load members")
    eq(set(a["loads"]), set(DEPLOY["servers"].values()), "every exit address")
    check(all(isinstance(v, int) and 0 <= v <= 100 for v in a["loads"].values()), "percentages")
    w.control("load", "DE=90", "SE=none")
    a = w.post("/api/load", {})[1]["loads"]
    check(a[DEPLOY["servers"]["DE"]] == 90 and DEPLOY["servers"]["SE"] not in a, "load override")
    w.control("load", "empty")
    eq(w.post("/api/load", {})[1], {"loads": {}}, "load empty")
    w.control("load", "malformed")
    st, _, body = w.request("POST", "/api/load", "{}")
    check(not body.startswith(b'{"loads": {}') and body.startswith(b"{"), "load malformed")
    w.control("load", "default")


def profile_api(w):
    return w.demo["profile"].replace("/profile/", "/api/profile/", 1)


def t_profile(w):
    st, _, body = w.get(profile_api(w))
    eq(json.loads(body), {"subscription_url": w.demo["sub"]}, "profile")
    eq(profile_api(w), w.demo["profile_api"], "profile link and its API form")
    st, _, body = w.get("/api/profile/unknown")
    check(json.loads(body).get("error"), "unknown profile")
    w.control("profile", "error")
    check(json.loads(w.get(profile_api(w))[2]).get("error"), "profile error")
    w.control("profile", "empty")
    eq(json.loads(w.get(profile_api(w))[2]), {"subscription_url": ""}, "profile empty")
    w.control("profile", "malformed")
    body = w.get(profile_api(w))[2]
    check(not body.lstrip().startswith(b"{"), "profile malformed")
    w.control("profile", "huge")
    body = w.get(profile_api(w))[2]
    check(len(body) > MIB and json.loads(body)["subscription_url"] == w.demo["sub"], "profile huge")
    w.control("profile", "ok")


def t_subscription(w):
    d = w.demo
    st, h, body = w.get(d["sub"])
    eq(st, 200, "status")
    base64.b64decode(body, validate=True)  # the first subscription is served as base64
    eq(key_of(body.decode()), d["uuid"], "key of the first subscription")
    first = base64.b64decode(body).decode().splitlines()[0]
    de, sni, shared = DEPLOY["servers"]["DE"], DEPLOY["sni"][0], DEPLOY["reality"]["shared"]
    check(first.startswith("vless://%s@%s:443?" % (d["uuid"], de)) and "sni=" + sni in first
          and "pbk=" + shared["pbk"] in first and "sid=" + shared["sid"] in first, "DE Reality link")
    info = userinfo(h)
    eq(set(info), {"upload", "download", "total", "expire"}, "userinfo names")
    check(int(info["expire"]) > time.time() and int(info["total"]) > 0, "userinfo figures")
    st, h, body = w.get(d["subs"][1]["sub_url"])
    check(body.startswith(b"vless://"), "second subscription plain")
    eq(key_of(body.decode()), d["subs"][1]["uuid"], "key of the second subscription")
    eq(w.get("/sub/unknown")[0], 404, "unknown subscription")

    def served(mode):
        w.control("sub", mode)
        return w.get(d["sub"])
    body = served("plain")[2].decode()
    check(body.startswith("vless://") and key_of(body) == d["uuid"], "sub plain")
    body = served("wrapped")[2].decode()
    check("\r\n" in body.strip() and key_of(body) == d["uuid"], "sub wrapped")
    body = served("mixed")[2].decode()
    check(body.startswith("ss://") and key_of(body) == d["uuid"], "sub mixed")
    body = served("trojan-first")[2]
    check(base64.b64decode(body).startswith(b"trojan://orb:") and key_of(body.decode()) == d["uuid"],
          "sub trojan-first")
    body = served("huge")[2]
    check(len(body) > MIB and key_of(body[:MIB].decode()) == d["uuid"], "sub huge")
    body = served("huge-late")[2]
    check(len(body) > MIB and key_of(body[:MIB].decode()) == "" and key_of(body.decode()), "late")
    eq(key_of(served("malformed")[2].decode()), "", "sub malformed")
    eq(served("empty")[2], b"", "sub empty")
    eq(served("error")[0], 500, "sub error")
    w.control("sub", "account")
    w.control("userinfo", "none")
    check("subscription-userinfo" not in w.get(d["sub"])[1], "userinfo none")
    w.control("userinfo", "odd")
    raw = w.get(d["sub"])[1]["subscription-userinfo"]
    check("junk" in raw and "expire=soon" in raw, "userinfo odd")
    w.control("userinfo", "normal")


def manifest(w, base=0):
    st, h, body = w.get(MANIFEST, base)
    return st, body


def t_manifest_installer(w):
    st, body = manifest(w)
    eq(st, 200, "manifest status")
    m = json.loads(body)
    eq(set(m), {"version", "sha256", "size", "url", "notes"}, "manifest members")
    eq(m["version"], w.world["version"], "same version as the build")
    st, h, data = w.get(urlsplit(m["url"]).path, base=1)
    eq(st, 200, "installer status")
    check(len(data) == m["size"] and hashlib.sha256(data).hexdigest() == m["sha256"], "installer")
    eq(int(h["content-length"]), m["size"], "installer length")
    with open(os.path.join(w.sdir, "installer.bin"), "rb") as f:
        eq(f.read(), data, "installer file")
    check(data.startswith(b"#!/bin/sh"), "installer runs")

    w.control("manifest", "version=1.11.40", "notes=new", "url=https://elsewhere.test/dl/x/S.exe")
    m = json.loads(manifest(w)[1])
    check(m["version"] == "1.11.40" and m["notes"] == "new", "manifest version")
    eq(w.get("/dl/x/S.exe")[2], data, "installer at the manifest's path")
    w.control("beta", "version=1.12.0.1", "rescue=1")
    b = json.loads(manifest(w)[1])["beta"]
    check(b["version"] == "1.12.0.1" and b["rescue"] is True and b["sha256"] == m["sha256"], "beta")
    w.control("beta", "version=1.12.0.2")
    check("rescue" not in json.loads(manifest(w)[1])["beta"], "rescue omitted when false")
    w.control("beta", "off")
    check("beta" not in json.loads(manifest(w)[1]), "beta off")
    w.control("manifest", "body=exact")
    eq(len(manifest(w)[1]), 65536, "exact manifest size")
    json.loads(manifest(w)[1])
    w.control("manifest", "body=huge")
    eq(len(manifest(w)[1]), 65537, "huge manifest size")
    w.control("manifest", "body=empty-version")
    eq(json.loads(manifest(w)[1])["version"], "", "empty version")
    w.control("manifest", "body=no-version")
    check("version" not in json.loads(manifest(w)[1]), "no version")
    w.control("manifest", "body=ok", "status=404")
    eq(manifest(w)[0], 404, "manifest status 404")
    w.control("manifest", "default")
    eq(json.loads(manifest(w)[1])["version"], w.world["version"], "manifest default")

    size, sha = m["size"], m["sha256"]
    for mode, n in {"size": size + 1, "short": size - 1, "hash": size}.items():
        w.control("installer", mode)
        st, h, got = w.get(PACKAGE)
        check(len(got) == n and hashlib.sha256(got).hexdigest() != sha
              and int(h["content-length"]) == n, "installer " + mode)
    w.control("installer", "nolength")
    st, h, got = w.get(PACKAGE)
    check("content-length" not in h and hashlib.sha256(got).hexdigest() == sha, "no length")
    w.control("installer", "missing")
    eq(w.get(PACKAGE)[0], 404, "installer missing")
    w.control("installer", "ok")

    # The signature beside the manifest, checked with the profile's key.
    key = base64.b64decode(DEPLOY["update"]["keys"][0])
    pub = os.path.join(w.tmp, "pub.pem")
    der = bytes.fromhex("302a300506032b6570032100") + key
    subprocess.run(["openssl", "pkey", "-pubin", "-inform", "DER", "-out", pub], input=der, check=True)

    def sig_ok(body, sig):
        mf, sf = os.path.join(w.tmp, "m"), os.path.join(w.tmp, "s")
        with open(mf, "wb") as f:
            f.write(body)
        with open(sf, "wb") as f:
            f.write(base64.b64decode(sig))
        return subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", mf,
                               "-sigfile", sf], capture_output=True).returncode == 0

    body = manifest(w)[1]
    st, _, sig = w.get(MANIFEST + ".sig")
    check(st == 200 and sig_ok(body, sig), "signature ok")
    w.control("signature", "wrong")
    check(not sig_ok(body, w.get(MANIFEST + ".sig")[2]), "signature wrong")
    w.control("signature", "missing")
    eq(w.get(MANIFEST + ".sig")[0], 404, "signature missing")
    w.control("signature", "ok")
    # A published package: its version, size and hash in the manifest, its bytes served.
    pkg = os.path.join(w.tmp, "pkg.deb")
    with open(pkg, "wb") as f:
        f.write(b"package " * 1000)
    w.control("publish", "1.20.0", pkg)
    m = json.loads(manifest(w)[1])
    check(m["version"] == "1.20.0" and m["size"] == 8000 and m["sha256"] == hashlib.sha256(b"package " * 1000).hexdigest(),
          "published manifest")
    eq(w.get(PACKAGE)[2], b"package " * 1000, "published package")
    check(sig_ok(manifest(w)[1], w.get(MANIFEST + ".sig")[2]), "published manifest signed")
    w.control("publish", "off")


def follow(w, path, base=0, limit=20):
    """Follows redirects by hand; returns the hops' Locations and the last status."""
    seen = []
    plain = False
    for _ in range(limit):
        st, h, body = w.request("GET", path, base=base, plain=plain,
                                host=HOSTS[base] if not plain else HOSTS[base])
        if st != 302:
            return seen, st, body
        loc = h["location"]
        seen.append(loc)
        u = urlsplit(loc)
        if u.hostname not in HOSTS:
            return seen, st, body
        base, plain = HOSTS.index(u.hostname), u.scheme == "http"
        path = u.path + "?" + u.query
    return seen, None, b""


def t_redirects(w):
    p = PACKAGE
    w.control("redirect", "same")
    seen, st, _ = follow(w, p, base=0)
    check(seen == [BASES[0] + p + "?hop=1"] and st == 200, "redirect same %r" % seen)
    w.control("redirect", "other")
    seen, st, _ = follow(w, p, base=0)
    check(seen == [BASES[1] + p + "?hop=1"] and st == 200, "redirect other %r" % seen)
    seen, st, _ = follow(w, p, base=1)
    eq(seen, [BASES[0] + p + "?hop=1"], "redirect other from the second base")
    w.control("redirect", "foreign")
    seen, _, _ = follow(w, p)
    check(len(seen) == 1 and urlsplit(seen[0]).hostname not in HOSTS, "redirect foreign")
    w.control("redirect", "plain")
    seen, st, data = follow(w, p)
    check(seen == ["http://%s%s?hop=1" % (HOSTS[0], p)] and st == 200 and data, "redirect plain")
    w.control("redirect", "many", "hops=6")
    seen, st, _ = follow(w, p)
    check(len(seen) == 6 and st == 200, "redirect many")
    w.control("redirect", "other", "scope=installer")
    eq(manifest(w)[0], 200, "manifest not redirected")

    # The subscription and profile links.
    sub = urlsplit(w.demo["sub"]).path
    prof = urlsplit(profile_api(w)).path
    w.control("redirect", "same", "scope=links")
    for q in (sub, prof):
        seen, st, _ = follow(w, q)
        check(seen == [BASES[0] + q + "?hop=1"] and st == 200, "link redirect %s %r" % (q, seen))
    eq(follow(w, p)[0], [], "downloads not redirected with the links")
    w.control("redirect", "loop", "scope=sub")
    seen, st, _ = follow(w, sub, limit=12)
    check(st is None and seen == [BASES[0] + sub + "?hop=1"] * 12, "redirect loop %r" % seen[:2])
    eq(follow(w, prof)[0], [], "profile not redirected with the subscription")
    w.control("redirect", "plain", "scope=profile")
    seen, st, _ = follow(w, prof)
    check(seen == ["http://%s%s?hop=1" % (HOSTS[0], prof)] and st == 200, "profile redirect plain")
    w.control("redirect", "off")
    eq(follow(w, p)[0], [], "redirect off")


def t_faults(w):
    w.control("first-base", "5xx")
    eq(manifest(w, 0)[0], 503, "first base 5xx")
    eq(manifest(w, 1)[0], 200, "second base unaffected")
    eq(w.request("POST", "/api/applogin", {"code": "x"}, base=0)[0], 503, "POST 5xx")
    w.control("first-base", "5xx", "status=502", "path=/api/")
    eq(w.request("POST", "/api/load", {}, base=0)[0], 502, "5xx on a path prefix")
    eq(manifest(w, 0)[0], 200, "other paths unaffected")
    w.control("second-base", "5xx")
    eq(manifest(w, 1)[0], 503, "second base 5xx")
    w.control("second-base", "ok")
    w.control("first-base", "close")
    try:
        manifest(w, 0)
        raise AssertionError("closed base answered")
    except (http.client.RemoteDisconnected, ConnectionError):
        pass
    eq(manifest(w, 1)[0], 200, "second base while the first closes")
    w.control("first-base", "stall")
    c, h = w.conn(0, timeout=1.0)
    t0 = time.monotonic()
    try:
        c.request("GET", MANIFEST, headers={"Host": h})
        c.getresponse()
        raise AssertionError("stalled base answered")
    except socket.timeout:
        pass
    finally:
        c.close()
    check(time.monotonic() - t0 >= 0.9, "stall held the request")
    w.control("first-base", "stall-tls")
    c = w.conn(0, timeout=1.0)[0]
    try:
        c.connect()
        raise AssertionError("handshake finished on a stalled base")
    except socket.timeout:
        pass
    finally:
        c.close()
    eq(manifest(w, 1)[0], 200, "second base while the first stalls its handshake")
    w.control("first-base", "ok")
    eq(manifest(w, 0)[0], 200, "first base back")


def t_keys(w):
    keys = w.json_file("keys.json")
    eq(set(keys["active"]), {s["uuid"] for s in w.demo["subs"]}, "active keys")
    check(len(keys["inactive"]) == 1, "one inactive key")
    w.control("deactivate", "sub1")
    keys = w.json_file("keys.json")
    check(w.demo["uuid"] in keys["inactive"] and w.demo["uuid"] not in keys["active"], "deactivate")
    w.control("activate", w.demo["uuid"])
    check(w.demo["uuid"] in w.json_file("keys.json")["active"], "activate")
    r = w.control_cli("rotate", "sub1")
    eq(r.returncode, 0, "rotate through the command line")
    new = r.stdout.strip()
    keys = w.json_file("keys.json")
    check(new in keys["active"] and w.demo["uuid"] in keys["inactive"], "rotate keys")
    eq(key_of(w.get(w.demo["sub"])[2].decode()), new, "rotated key served")
    st, a = w.post("/api/session", {"token": w.demo["token"]})
    check(a["uuid"] == new and a["subs"][0]["uuid"] == new, "rotated key in the session")
    w.control("reset")
    eq(w.json_file("keys.json"), w.world["keys"], "reset restores the keys")
    eq(key_of(w.get(w.demo["sub"])[2].decode()), w.demo["uuid"], "reset restores the key")


def t_requests_log(w):
    body = {"code": "logged-code"}
    w.request("POST", "/api/applogin", body, base=1)
    last = w.lines("requests.jsonl")[-1]
    eq({k: last[k] for k in ("base", "method", "path")},
       {"base": BASES[1], "method": "POST", "path": "/api/applogin"}, "request record")
    eq(json.loads(last["body"]), body, "request body")
    eq(last["ctype"], "application/json", "content type recorded")
    w.request("GET", "/api/oauth/google/start?mode=applogin&t=" + "a" * 24, base=1)
    last = w.lines("requests.jsonl")[-1]
    eq(last["path"], "/api/oauth/google/start?mode=applogin&t=" + "a" * 24, "browser page hit")
    eq(w.request("GET", "/cabinet.html", base=1)[0], 200, "cabinet page")


def t_defensive(w):
    for path in ("/api/applogin", "/api/session", "/api/subs", "/api/stat", "/api/load"):
        for bad in (b"{not json", b"[1,2]", b"\xff\xfe"):
            eq(w.request("POST", path, bad)[0], 400, "bad body to " + path)
    eq(w.post("/api/applogin", {"code": 5})[0], 400, "code of the wrong type")
    eq(w.request("GET", "/api/applogin")[0], 404, "GET of a POST path")
    eq(w.request("DELETE", "/dl/win/version.json")[0], 405, "other method")
    # A body larger than allowed is refused without reading it.
    c, h = w.conn(0)
    try:
        c.putrequest("POST", "/api/applog", skip_host=True)
        c.putheader("Host", h)
        c.putheader("Content-Length", str(64 * MIB))
        c.endheaders()
        eq(c.getresponse().status, 413, "oversized body")
    finally:
        c.close()
    # Raw garbage, a half handshake and a chunked body.
    s = socket.create_connection(("127.0.0.1", w.port), 5)
    s.sendall(b"\x16\x03\x01garbage" * 10)
    s.close()
    s = socket.create_connection(("127.0.0.1", w.http_port), 5)
    s.sendall(b"NOT-HTTP \x00\x01\r\n\r\n")
    s.recv(100)
    s.close()
    c, h = w.conn(0)
    try:
        c.putrequest("POST", "/api/applogin", skip_host=True)
        c.putheader("Host", h)
        c.putheader("Content-Type", "application/json")
        c.putheader("Transfer-Encoding", "chunked")
        c.endheaders()
        code = json.dumps({"code": w.demo["code"]}).encode()
        c.send(b"%x\r\n%s\r\n0\r\n\r\n" % (len(code), code))
        eq(json.loads(c.getresponse().read())["ok"], True, "chunked body")
    finally:
        c.close()
    # libcurl announces larger POST bodies (the log upload) and waits for
    # the interim answer before it sends them.
    raw = w.ctx.wrap_socket(socket.create_connection(("127.0.0.1", w.port), 5),
                            server_hostname=HOSTS[0])
    try:
        log = b"x" * 5000
        raw.sendall(b"POST /api/applog HTTP/1.1\r\nHost: %s\r\nContent-Type: text/plain\r\n"
                    b"Content-Length: %d\r\nExpect: 100-continue\r\n\r\n"
                    % (HOSTS[0].encode(), len(log)))
        raw.settimeout(0.5)
        check(raw.recv(100).startswith(b"HTTP/1.1 100"), "interim 100 Continue")
        raw.settimeout(5)
        raw.sendall(log)
        check(raw.recv(100).startswith(b"HTTP/1.1 200"), "announced body accepted")
    finally:
        raw.close()
    eq(w.control_cli("nonsense").returncode, 2, "unknown scenario refused")
    eq(w.control_cli("first-base", "5xx", "status=200").returncode, 2, "bad status refused")
    eq(w.control_cli("confirm", "x").returncode, 2, "bad count refused")
    eq(w.control_cli("login", "valid").returncode, 0, "switch through the command line")
    eq(manifest(w)[0], 200, "still answering")


def t_keepalive(w):
    c, h = w.conn(0)
    try:
        for _ in range(3):
            c.request("GET", MANIFEST, headers={"Host": h})
            r = c.getresponse()
            r.read()
            eq(r.status, 200, "keep-alive")
    finally:
        c.close()


def t_parallel(w):
    errors = []
    before = len(w.lines("applog.jsonl"))

    def client(i):
        try:
            c, h = w.conn(i % 2)
            for _ in range(10):
                c.request("POST", "/api/session", body=json.dumps({"token": w.demo["token"]}),
                          headers={"Host": h, "Content-Type": "application/json"})
                r = c.getresponse()
                if r.status != 200 or json.loads(r.read())["ok"] is not True:
                    errors.append("session %d" % r.status)
            c.request("POST", "/api/applog", body=b"log %d\n" % i,
                      headers={"Host": h, "Content-Type": "text/plain"})
            c.getresponse().read()
            c.close()
        except Exception as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    eq(errors, [], "parallel clients")
    idx = w.lines("applog.jsonl")[before:]
    eq(len({e["n"] for e in idx}), 8, "every upload kept apart")


def latency(w):
    c, h = w.conn(0)
    times = []
    try:
        for _ in range(50):
            t0 = time.perf_counter()
            c.request("POST", "/api/session", body=json.dumps({"token": w.demo["token"]}),
                      headers={"Host": h, "Content-Type": "application/json"})
            c.getresponse().read()
            times.append((time.perf_counter() - t0) * 1000)
    finally:
        c.close()
    times.sort()
    return times[len(times) // 2], times[-1]


CHECKS = [t_login, t_login_scenarios, t_confirm, t_session, t_subs, t_reports, t_load, t_profile,
          t_subscription, t_manifest_installer, t_redirects, t_faults, t_keys, t_requests_log,
          t_defensive, t_keepalive, t_parallel]


def main():
    w = World()
    passed = failed = 0
    try:
        for fn in CHECKS:
            try:
                fn(w)
                passed += 1
                print("ok   %s" % fn.__name__[2:])
            except Exception:
                failed += 1
                print("FAIL %s" % fn.__name__[2:])
                traceback.print_exc(limit=3)
            finally:
                w.control("reset")
            if w.proc.poll() is not None:
                print("service died")
                failed += 1
                break
        med, worst = latency(w)
        print("figures: start %.0f ms (%.0f ms of processor time), session request median "
              "%.1f ms, worst %.1f ms" % (w.start_ms, w.start_cpu_ms, med, worst))
    finally:
        w.close()
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
