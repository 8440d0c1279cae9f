#!/usr/bin/python3
"""Trace and probe hosts of the test world: HTTPS on port 443 and plain HTTP on port 80 of
every probe address.

probe.py [--prepare REPO --planned PIPE] [--wait FILE] --plan probe.json --dir TW_DIR --cert CERT --key KEY

/cdn-cgi/trace  Cloudflare's trace format; ip= the peer, loc= from $TW_DIR/loc (default RU)
/generate_204   204 without a body
/__down?bytes=N N bytes of download (the same bytes for every N), for the speed test
/               the caller's address on the echo hosts, a small page elsewhere
"""
import argparse
import http.server
import json
import os
import random
import socket
import socketserver
import ssl
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

# The body repeats this block; a prime length and varied bytes let a test tell a
# download that lost, doubled or reordered a part from a whole one.
CHUNK = memoryview(random.Random(1).randbytes(262147))
MAX_DOWN = 2_000_000_000


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloudflare"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def host(self):
        h = (self.headers.get("Host") or "").strip()
        if h.startswith("["):
            return h.split("]")[0][1:]
        return h.rsplit(":", 1)[0] if h.count(":") == 1 else h

    def send_text(self, code, text, ctype="text/plain"):
        body = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def trace(self):
        try:
            with open(os.path.join(self.server.tw_dir, "loc"), encoding="utf-8") as f:
                loc = f.read().strip() or "RU"
        except OSError:
            loc = "RU"
        lines = [
            "fl=29f1",
            "h=" + (self.host() or self.server.resolver),
            "ip=" + self.client_address[0],
            "ts=%.3f" % time.time(),
            "visit_scheme=https",
            "uag=" + (self.headers.get("User-Agent") or ""),
            "colo=WAW",
            "sliver=none",
            "http=http/1.1",
            "loc=" + loc,
            "tls=TLSv1.3",
            "sni=plaintext",
            "warp=off",
            "gateway=off",
            "rbi=off",
            "kex=X25519",
        ]
        self.send_text(200, "\n".join(lines) + "\n")

    def down(self, query):
        try:
            n = int(parse_qs(query).get("bytes", ["0"])[0])
        except ValueError:
            n = 0
        n = max(0, min(n, MAX_DOWN))
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        while n > 0:
            k = min(n, len(CHUNK))
            self.wfile.write(CHUNK[:k])
            n -= k

    def do_GET(self):
        u = urlsplit(self.path)
        if u.path == "/cdn-cgi/trace":
            return self.trace()
        if u.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if u.path == "/__down":
            return self.down(u.query)
        if u.path == "/":
            if self.host() in self.server.echo:
                return self.send_text(200, self.client_address[0] + "\n")
            return self.send_text(200, "<!doctype html><title>%s</title><p>%s</p>\n" % (self.host(), self.host()),
                                  "text/html; charset=utf-8")
        self.send_text(404, "not found\n")

    do_HEAD = do_GET

    def do_POST(self):
        self.send_text(405, "method not allowed\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread so a stalled client holds up nothing else.
        request.settimeout(30)
        if self.ctx is None:
            return self.RequestHandlerClass(request, client_address, self)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plan", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--wait", help="start serving once this file exists")
    ap.add_argument("--prepare", metavar="REPO", help="compute the address plan first (plan.py prepare)")
    ap.add_argument("--planned", help="pipe on which to report the finished plan")
    a = ap.parse_args()
    if a.prepare:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        sys.dont_write_bytecode = True  # nothing written into the source tree
        import plan
        plan.prepare(a.prepare, a.dir)
        if a.planned:
            with open(a.planned, "w") as f:
                f.write("ok\n")
    if a.wait:
        deadline = time.monotonic() + 20
        while not os.path.exists(a.wait):
            if time.monotonic() > deadline:
                sys.exit("probe: %s never appeared" % a.wait)
            time.sleep(0.005)
    with open(a.plan, encoding="utf-8") as f:
        plan = json.load(f)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    ctx.set_alpn_protocols(["http/1.1"])
    servers = []
    for ip in plan["listen"]:
        for port in (443, 80):
            s = Server((ip, port), Handler)
            s.ctx = ctx if port == 443 else None
            s.tw_dir = a.dir
            s.echo = set(plan["echo"])
            s.resolver = plan["resolver"]
            servers.append(s)
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 3600}, daemon=True).start()
    with open(os.path.join(a.dir, "probe.ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
