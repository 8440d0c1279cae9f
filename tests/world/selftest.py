#!/usr/bin/python3
"""Self-test of the test world; runs inside it: testworld/run -- tests/world/selftest.py

Each check is named after what it proves. Figures (port-open time, speed through a core) are
printed, not asserted tightly: the machine is shared.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import time
import traceback

TW_DIR = os.environ["TW_DIR"]
TW_BIN = os.environ["TW_BIN"]
CTL = os.environ["TW_CTL"]
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORLD = json.load(open(os.path.join(TW_DIR, "world.json"), encoding="utf-8"))
DEPLOY = json.load(open(os.path.join(REPO, "deploy", "testworld.json"), encoding="utf-8"))
RESOLVER_HOST = DEPLOY["probe"]["resolverHost"]
SPEED_HOST = DEPLOY["probe"]["speed"]
OBFS = DEPLOY["hy2Obfs"]
WORK = os.path.join(TW_DIR, "selftest")
os.makedirs(WORK, exist_ok=True)

# Core names are what the stand-in goes by.
CORES = os.path.join(WORK, "cores")
os.makedirs(CORES, exist_ok=True)
for name in ("xray", "sing-box", "hysteria"):
    link = os.path.join(CORES, name)
    if not os.path.exists(link):
        os.symlink(os.path.join(TW_BIN, "tw-core"), link)


def keys():
    return json.load(open(os.path.join(TW_DIR, "service", "keys.json")))


def active_key():
    return keys()["active"][0]


def inactive_key():
    return keys()["inactive"][0]


def ctl(*args):
    subprocess.run([CTL] + list(args), check=True)


# ---- configuration texts in the client's own formats ----

def reality_outbound(key, v):
    d = DEPLOY["reality"]["shared"]
    return ('{"protocol":"vless","settings":{"vnext":[{"address":"%s","port":%d,"users":[{"id":"%s",'
            '"flow":"xtls-rprx-vision","encryption":"none"}]}]},"streamSettings":{"network":"tcp",'
            '"security":"reality","realitySettings":{"serverName":"%s","fingerprint":"chrome",'
            '"publicKey":"%s","shortId":"%s","spiderX":"/"}}}'
            % (v["addr"], v["port"], json.dumps(key)[1:-1], v["sni"], d["pbk"], d["sid"]))


def xray_connect_config(key, v):
    out = reality_outbound(key, v).replace("{", '{"tag":"proxy",', 1)
    outbounds = '"outbounds":[%s,{"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIP"}}]' % out
    dns_routing = (
        '"dns":{"hosts":{"cloudflare-dns.com":["1.1.1.1","1.0.0.1"],"common.dot.dns.yandex.net":["77.88.8.8","77.88.8.1"]},'
        '"servers":[{"address":"https://cloudflare-dns.com/dns-query","tag":"remote-dns"},'
        '{"address":"https://common.dot.dns.yandex.net/dns-query","domains":["domain:ya.ru"],"tag":"ru-dns"}],'
        '"queryStrategy":"UseIP"},'
        '"routing":{"domainStrategy":"IPOnDemand","rules":['
        '{"type":"field","inboundTag":["ru-dns"],"outboundTag":"direct"},'
        '{"type":"field","inboundTag":["remote-dns"],"outboundTag":"proxy"},'
        '{"type":"field","domain":["domain:tiktok.com"],"outboundTag":"proxy"},'
        '{"type":"field","ip":["5.8.0.0/19"],"outboundTag":"direct"},'
        '{"type":"field","domain":["domain:ya.ru"],"outboundTag":"direct"}]}')
    return ('{"log":{"loglevel":"warning"},"inbounds":[{"port":10808,"listen":"127.0.0.1","protocol":"socks",'
            '"settings":{"udp":true}},{"port":10809,"listen":"127.0.0.1","protocol":"http"}],%s,%s}'
            % (outbounds, dns_routing))


def xray_tun_config(key, v, user, pw):
    return ('{"log":{"loglevel":"warning"},"inbounds":[{"port":10808,"listen":"127.0.0.1","protocol":"socks",'
            '"settings":{"auth":"password","accounts":[{"user":"%s","pass":"%s"}],"udp":true}}],'
            '"outbounds":[%s]}' % (user, pw, reality_outbound(key, v)))


def sb_two_tier_config(user, pw):
    dns = ('"dns":{"servers":[{"type":"tls","tag":"remote","server":"1.1.1.1","detour":"proxy"},'
           '{"type":"udp","tag":"local","server":"1.1.1.1"},{"type":"tls","tag":"ru","server":"77.88.8.8",'
           '"tls":{"server_name":"common.dot.dns.yandex.net"}}],"rules":[{"domain_suffix":["ya.ru"],"server":"ru"}],'
           '"strategy":"ipv4_only","final":"remote","independent_cache":true}')
    return ('{"log":{"level":"info","timestamp":true},%s,"inbounds":[{"type":"tun","tag":"tun-in",'
            '"interface_name":"Orbelline","address":["172.18.0.1/30"],"mtu":1400,"auto_route":true,'
            '"strict_route":true,"stack":"gvisor"},{"type":"socks","tag":"check-in","listen":"127.0.0.1",'
            '"listen_port":10810,"users":[{"username":"%s","password":"%s"}]}],"outbounds":[{"type":"socks",'
            '"tag":"proxy","server":"127.0.0.1","server_port":10808,"udp_fragment":true,"username":"%s",'
            '"password":"%s"},{"type":"direct","tag":"direct"}],"route":{"auto_detect_interface":true,'
            '"default_domain_resolver":{"server":"local"},"final":"proxy","rules":[{"action":"sniff"},'
            '{"protocol":"dns","action":"hijack-dns"},{"ip_cidr":["203.0.113.10/32"],"action":"route",'
            '"outbound":"direct"}]}}' % (dns, user, pw, user, pw))


def hy2_yaml(key, v, port):
    return ('server: %s:%d\nauth: %s\nobfs:\n  type: salamander\n  salamander:\n    password: %s\n'
            'tls:\n  sni: %s\nsocks5:\n  listen: 127.0.0.1:%d\n'
            % (v["addr"], v["port"], json.dumps(key), OBFS, v["sni"], port))


# ---- running a core ----

class Core:
    def __init__(self, name, text, ext="json", args=None):
        self.path = os.path.join(WORK, "%s-%d.%s" % (name, time.monotonic_ns(), ext))
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)
        verb = "client" if name == "hysteria" else "run"
        self.t0 = time.monotonic()
        self.out = None
        self.proc = subprocess.Popen([os.path.join(CORES, name)] + (args or [verb, "-c", self.path]),
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait_port(self, port, limit=3.0):
        deadline = self.t0 + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return None
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.15).close()
                return time.monotonic() - self.t0
            except OSError:
                time.sleep(0.002)
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        if self.out is None:
            self.out = self.proc.communicate()[0]
        return self.out

    def __enter__(self):
        return self

    def __exit__(self, *a):
        out = self.stop()
        # A sanitizer build of the stand-in core reports here.
        if a[0] is None and ("Sanitizer" in out or "runtime error:" in out):
            raise AssertionError("stand-in core: " + out)


# ---- a SOCKS5 and HTTP proxy client as the application uses them ----

class ProbeError(Exception):
    pass


def socks_open(port, host, dport, user=None, pw=None, limit=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.settimeout(limit)
    s.sendall(b"\x05\x02\x00\x02")
    r = recv_exact(s, 2)
    if r[0] != 5:
        raise ProbeError("socks fail")
    if r[1] == 2:
        u, p = (user or "").encode(), (pw or "").encode()
        s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        if recv_exact(s, 2)[1] != 0:
            raise ProbeError("socks auth fail")
    elif r[1] != 0:
        raise ProbeError("socks fail")
    try:
        a = socket.inet_aton(host)
        req = b"\x05\x01\x00\x01" + a
    except OSError:
        req = b"\x05\x01\x00\x03" + bytes([len(host)]) + host.encode()
    s.sendall(req + dport.to_bytes(2, "big"))
    head = recv_exact(s, 4)
    if head[1] != 0:
        raise ProbeError("connect refused (code %d)" % head[1])
    skip = {1: 4, 4: 16}.get(head[3], 0)
    if head[3] == 3:
        skip = recv_exact(s, 1)[0]
    recv_exact(s, skip + 2)
    return s


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise ProbeError("closed")
        b += c
    return b


def tls(s, name):
    return ssl.create_default_context().wrap_socket(s, server_hostname=name)


def http_get(s, host, path):
    s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
    return read_all(s)


def trace_field(text, key):
    for line in text.split("\n"):
        if line.startswith(key + "="):
            return line[len(key) + 1:].strip()
    return None


def exit_via_socks(port, user=None, pw=None, limit=5.0):
    s = socks_open(port, "1.1.1.1", 443, user, pw, limit)
    with tls(s, RESOLVER_HOST) as t:
        return trace_field(http_get(t, RESOLVER_HOST, "/cdn-cgi/trace"), "ip")


def exit_via_http_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"CONNECT 1.1.1.1:443 HTTP/1.1\r\nHost: 1.1.1.1:443\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        c = s.recv(1)
        if not c:
            raise ProbeError("closed")
        head += c
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise ProbeError("CONNECT refused: " + head.split(b"\r\n")[0].decode())
    with tls(s, RESOLVER_HOST) as t:
        return trace_field(http_get(t, RESOLVER_HOST, "/cdn-cgi/trace"), "ip")


def exit_via_http_plain(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(("GET http://%s/cdn-cgi/trace HTTP/1.1\r\nHost: %s\r\n\r\n" % (RESOLVER_HOST, RESOLVER_HOST)).encode())
    return trace_field(read_all(s), "ip")


def read_all(s):
    data = b""
    while True:
        c = s.recv(65536)
        if not c:
            break
        data += c
    return data.decode(errors="replace")


def speed_via_socks(port, seconds=4.0):
    """Bytes per second of a download through the core, the way the speed test measures."""
    t0 = time.monotonic()
    end = t0 + seconds
    total = 0
    mark = None
    while time.monotonic() < end:
        s = socks_open(port, SPEED_HOST, 443)
        t = tls(s, SPEED_HOST)
        t.sendall(("GET /__down?bytes=90000000 HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % SPEED_HOST).encode())
        buf = bytearray(65536)
        while time.monotonic() < end:
            n = t.recv_into(buf)
            if n <= 0:
                break
            total += n
            if mark is None and time.monotonic() - t0 >= 0.5:
                mark = (time.monotonic(), total)
        t.close()
    if mark:
        return (total - mark[1]) * 8 / (time.monotonic() - mark[0]) / 1e6
    return total * 8 / (time.monotonic() - t0) / 1e6


# ---- the checks ----

FIGURES = {}


def check_trace_direct_shows_home_and_loc():
    for name in ("1.1.1.1", RESOLVER_HOST):
        s = socket.create_connection((name, 443), timeout=5)
        with tls(s, name) as t:
            text = http_get(t, RESOLVER_HOST, "/cdn-cgi/trace")
        assert trace_field(text, "ip") == WORLD["home"], text
        assert trace_field(text, "loc") == "RU", text
    ctl("loc", "DE")
    s = socket.create_connection(("1.1.1.1", 443), timeout=5)
    with tls(s, RESOLVER_HOST) as t:
        assert trace_field(http_get(t, RESOLVER_HOST, "/cdn-cgi/trace"), "loc") == "DE"
    ctl("loc", "RU")


def check_probe_hosts_answer():
    p = DEPLOY["probe"]
    for host in (p["gstatic"], p["youtube"]):
        with tls(socket.create_connection((host, 443), timeout=5), host) as t:
            assert http_get(t, host, "/generate_204").startswith("HTTP/1.1 204"), host
    for host in (p["yandex"], p["discord"], p["tiktok"], p["instagram"], p["googleHome"]):
        with tls(socket.create_connection((host, 443), timeout=5), host) as t:
            assert http_get(t, host, "/").startswith("HTTP/1.1 200"), host
    for host in p["echo"]:
        with tls(socket.create_connection((host, 443), timeout=5), host) as t:
            assert http_get(t, host, "/").split("\r\n\r\n", 1)[1].strip() == WORLD["home"], host
    with tls(socket.create_connection((p["cloudflareMain"], 443), timeout=5), p["cloudflareMain"]) as t:
        assert trace_field(http_get(t, p["cloudflareMain"], "/cdn-cgi/trace"), "ip") == WORLD["home"]
    if not os.path.exists(os.path.join(TW_DIR, "service", "ready")):
        return
    for base in WORLD["bases"]:
        host = base.split("://", 1)[1]
        socket.create_connection((host, 443), timeout=5).close()


def check_certificate_refuses_foreign_name():
    try:
        with tls(socket.create_connection(("1.1.1.1", 443), timeout=5), "example.org"):
            pass
    except ssl.SSLCertVerificationError:
        return
    raise AssertionError("a name outside the certificate was accepted")


def check_xray_proxy_mode_exit_through_both_inbounds():
    v = WORLD["variants"][0]
    with Core("xray", xray_connect_config(active_key(), v)) as c:
        t = c.wait_port(10808)
        assert t is not None, c.stop()
        FIGURES["core port open (ms)"] = round(t * 1000, 1)
        assert c.wait_port(10809) is not None
        assert exit_via_socks(10808) == v["exit"]
        assert exit_via_http_connect(10809) == v["exit"]
        assert exit_via_http_plain(10809) == v["exit"]


def check_core_port_opens_quickly():
    v = WORLD["variants"][0]
    text = xray_connect_config(active_key(), v)
    times = []
    for _ in range(10):
        with Core("xray", text) as c:
            t = c.wait_port(10808)
            assert t is not None, c.stop()
            times.append(t * 1000)
    times.sort()
    FIGURES["core port open, median of 10 (ms)"] = round(times[5], 1)
    FIGURES["core port open, slowest of 10 (ms)"] = round(times[-1], 1)


def check_singbox_proxy_mode_hysteria2_exit():
    v = [x for x in WORLD["variants"] if x["core"] == "hysteria"][0]
    out = ('{"type":"hysteria2","tag":"proxy","server":"%s","server_port":%d,"password":"%s","obfs":{"type":"salamander",'
           '"password":"%s"},"tls":{"enabled":true,"server_name":"%s"}}'
           % (v["addr"], v["port"], active_key(), OBFS, v["sni"]))
    text = ('{"log":{"level":"info","timestamp":true},"dns":{"servers":[{"type":"tls","tag":"remote","server":"1.1.1.1",'
            '"detour":"proxy"},{"type":"udp","tag":"local","server":"1.1.1.1"}],"strategy":"prefer_ipv4","final":"remote"},'
            '"inbounds":[{"type":"socks","tag":"proxy-in","listen":"127.0.0.1","listen_port":10808},{"type":"http",'
            '"tag":"http-in","listen":"127.0.0.1","listen_port":10809}],"outbounds":[%s,{"type":"direct","tag":"direct"}],'
            '"route":{"auto_detect_interface":true,"default_domain_resolver":{"server":"local"},"final":"proxy",'
            '"rules":[{"action":"sniff"},{"domain_suffix":["ya.ru"],"outbound":"direct"}]}}' % out)
    with Core("sing-box", text) as c:
        assert c.wait_port(10808) is not None and c.wait_port(10809) is not None, c.stop()
        assert exit_via_socks(10808) == v["exit"]
        assert exit_via_http_connect(10809) == v["exit"]


def check_unknown_names_fail_fast():
    t0 = time.monotonic()
    try:
        socket.getaddrinfo("no-such-host.example", 443)
        raise AssertionError("an unknown name resolved")
    except socket.gaierror:
        pass
    assert time.monotonic() - t0 < 1.5


def check_inactive_key_gets_connect_refused():
    v = WORLD["variants"][0]
    with Core("xray", xray_connect_config(inactive_key(), v)) as c:
        assert c.wait_port(10808) is not None
        try:
            exit_via_socks(10808)
        except ProbeError as e:
            assert "refused" in str(e), e
        else:
            raise AssertionError("inactive key passed")
        try:
            exit_via_http_connect(10809)
        except ProbeError:
            pass
        else:
            raise AssertionError("inactive key passed the HTTP inbound")


def check_key_deactivated_at_run_time_is_refused():
    path = os.path.join(TW_DIR, "service", "keys.json")
    saved = open(path).read()
    v = WORLD["variants"][0]
    k = active_key()
    try:
        with Core("xray", xray_connect_config(k, v)) as c:
            assert c.wait_port(10808) is not None
            assert exit_via_socks(10808) == v["exit"]
            j = json.loads(saved)
            j["active"].remove(k)
            j["inactive"].append(k)
            with open(path + ".tmp", "w") as f:
                json.dump(j, f)
            os.replace(path + ".tmp", path)
            try:
                exit_via_socks(10808)
            except ProbeError:
                pass
            else:
                raise AssertionError("deactivated key still passes")
    finally:
        with open(path + ".tmp", "w") as f:
            f.write(saved)
        os.replace(path + ".tmp", path)


def check_two_tier_chain_gives_exit_and_checks_credentials():
    v = WORLD["variants"][0]
    user, pw = "0123456789abcdef", "00112233445566778899aabbccddeeff"
    with Core("xray", xray_tun_config(active_key(), v, user, pw)) as x, \
            Core("sing-box", sb_two_tier_config(user, pw)) as sb:
        assert x.wait_port(10808) is not None and sb.wait_port(10810) is not None
        assert exit_via_socks(10810, user, pw) == v["exit"]
        for u, p in ((user, "wrong"), ("nobody", pw), (None, None)):
            try:
                exit_via_socks(10810, u, p)
            except ProbeError as e:
                assert "auth" in str(e), e
            else:
                raise AssertionError("wrong credentials accepted")
        # The xray tier itself also insists on its credentials.
        try:
            exit_via_socks(10808, user, "wrong")
        except ProbeError:
            pass
        else:
            raise AssertionError("xray tier accepted wrong credentials")


def check_hysteria2_yaml_gives_exit():
    v = WORLD["variants"][1]
    with Core("hysteria", hy2_yaml(active_key(), v, 23101), "yaml") as c:
        assert c.wait_port(23101) is not None, c.stop()
        assert exit_via_socks(23101) == v["exit"]
    with Core("hysteria", hy2_yaml(inactive_key(), v, 23101), "yaml") as c:
        assert c.wait_port(23101) is not None
        try:
            exit_via_socks(23101)
        except ProbeError:
            pass
        else:
            raise AssertionError("inactive key passed")


def check_every_variant_leaves_from_its_exit():
    for i, v in enumerate(WORLD["variants"]):
        port = 23100 + i
        if v["core"] == "hysteria":
            core = Core("hysteria", hy2_yaml(active_key(), v, port), "yaml")
        else:
            text = ('{"log":{"loglevel":"warning"},"inbounds":[{"port":%d,"listen":"127.0.0.1","protocol":"socks",'
                    '"settings":{"udp":true}}],"outbounds":[%s]}' % (port, reality_outbound(active_key(), v)))
            core = Core("xray", text)
        with core as c:
            assert c.wait_port(port) is not None, c.stop()
            got = exit_via_socks(port)
            assert got == v["exit"], "variant %d: exit %s, want %s" % (i, got, v["exit"])


def check_wrong_server_name_is_refused():
    v = dict(WORLD["variants"][0], sni="not-a-camouflage-host.example")
    with Core("xray", xray_connect_config(active_key(), v)) as c:
        assert c.wait_port(10808) is not None
        try:
            exit_via_socks(10808)
        except ProbeError:
            return
        raise AssertionError("unknown server name accepted")


def check_server_faults_are_observable():
    v = WORLD["variants"][0]
    label = [k for k, a in WORLD["servers"].items() if a == v["addr"]][0]
    with Core("xray", xray_connect_config(active_key(), v)) as c:
        assert c.wait_port(10808) is not None
        try:
            ctl("server", label, "down")
            try:
                socket.create_connection((v["addr"], v["port"]), timeout=2).close()
                raise AssertionError("down server accepted a connection")
            except ConnectionRefusedError:
                pass
            try:
                exit_via_socks(10808)
                raise AssertionError("down server carried traffic")
            except ProbeError:
                pass

            ctl("server", label, "up")
            assert exit_via_socks(10808) == v["exit"]

            ctl("server", label, "blackhole")
            socket.create_connection((v["addr"], v["port"]), timeout=2).close()  # still accepts
            t0 = time.monotonic()
            try:
                exit_via_socks(10808, limit=1.5)
                raise AssertionError("black-holed server carried traffic")
            except (ProbeError, OSError):
                assert time.monotonic() - t0 >= 1.0

            ctl("server", label, "wrongexit")
            assert exit_via_socks(10808) == WORLD["wrongExit"]

            ctl("server", label, "slow", "65536")
            s = socks_open(10808, SPEED_HOST, 443)
            t = tls(s, SPEED_HOST)
            t.sendall(("GET /__down?bytes=131072 HTTP/1.0\r\nHost: %s\r\n\r\n" % SPEED_HOST).encode())
            t0 = time.monotonic()
            n = 0
            while True:
                b = t.recv(65536)
                if not b:
                    break
                n += len(b)
            rate = n / (time.monotonic() - t0)
            t.close()
            FIGURES["slow server (bytes/s, limit 65536)"] = int(rate)
            assert n >= 131072 and rate < 100000, rate
        finally:
            ctl("server", label, "up")
        assert exit_via_socks(10808) == v["exit"]


def check_core_faults_are_observable():
    v = WORLD["variants"][0]
    text = xray_connect_config(active_key(), v)

    ctl("core", "fail-start")
    c = Core("xray", text)
    out = c.proc.communicate(timeout=5)[0]
    assert c.proc.returncode != 0 and out.strip(), out

    ctl("core", "no-port")
    with Core("xray", text) as c:
        assert c.wait_port(10808, 0.6) is None and c.proc.poll() is None

    ctl("core", "die-after", "1")
    with Core("xray", text) as c:
        assert c.wait_port(10808) is not None
        assert exit_via_socks(10808) == v["exit"]
        c.proc.wait(timeout=3)
        assert c.proc.returncode != 0

    ctl("core", "stall")
    with Core("xray", text) as c:
        assert c.wait_port(10808) is not None
        try:
            exit_via_socks(10808, limit=0.7)
            raise AssertionError("stalled core answered")
        except (ProbeError, OSError):
            pass

    ctl("core", "die-after", "1")
    ctl("core", "ok")  # clears a fault nobody took
    with Core("xray", text) as c:
        assert c.wait_port(10808) is not None
        time.sleep(1.3)
        assert c.proc.poll() is None


def check_bad_configurations_are_rejected():
    v = WORLD["variants"][0]
    good = json.loads(xray_connect_config(active_key(), v))
    no_in = dict(good)
    del no_in["inbounds"]
    no_addr = json.loads(json.dumps(good))
    del no_addr["outbounds"][0]["settings"]["vnext"][0]["address"]
    no_key = json.loads(json.dumps(good))
    no_key["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = ""
    unknown = json.loads(json.dumps(good))
    unknown["outbounds"][0] = {}
    cases = [("xray", "json", "{not json"), ("xray", "json", json.dumps(no_in)),
             ("xray", "json", json.dumps(no_addr)), ("xray", "json", json.dumps(no_key)),
             ("xray", "json", json.dumps(unknown)),
             ("sing-box", "json", '{"outbounds":[{"type":"direct","tag":"direct"}]}'),
             ("sing-box", "json", '{"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":10810}],'
                                  '"outbounds":[{"type":"hysteria2","tag":"proxy","server":"203.0.113.10"}]}'),
             ("hysteria", "yaml", "server: 203.0.113.10:443\nsocks5:\n  listen: 127.0.0.1:23000\n"),
             ("hysteria", "yaml", "auth: \"k\"\nsocks5:\n  listen: 127.0.0.1:23000\n"),
             ("hysteria", "yaml", "server 203.0.113.10:443\n")]
    for name, ext, text in cases:
        c = Core(name, text, ext)
        out = c.proc.communicate(timeout=5)[0]
        assert c.proc.returncode != 0 and out.strip(), (name, text, out)


def check_version_lines():
    for name, word in (("xray", "Xray"), ("sing-box", "sing-box"), ("hysteria", "Version")):
        r = subprocess.run([os.path.join(CORES, name), "version"], capture_output=True, text=True, timeout=5)
        assert r.returncode == 0 and r.stdout.split("\n")[0].startswith(word), r.stdout


def check_relay_picks_exit_by_server_name():
    relay = WORLD["servers"]["RU"]
    smart = [v for v in WORLD["variants"] if v["addr"] == relay]
    assert len({v["exit"] for v in smart}) == len(smart) > 1, smart
    for i, v in enumerate(smart):
        text = ('{"log":{"loglevel":"none"},"inbounds":[{"port":%d,"listen":"127.0.0.1","protocol":"socks",'
                '"settings":{"udp":false}}],"outbounds":[%s]}' % (24000 + i, reality_outbound(active_key(), v)))
        with Core("xray", text) as c:
            assert c.wait_port(24000 + i) is not None
            assert exit_via_socks(24000 + i) == v["exit"]


def check_speed_through_core():
    v = WORLD["variants"][0]
    with Core("xray", xray_connect_config(active_key(), v)) as c:
        assert c.wait_port(10808) is not None
        mbit = speed_via_socks(10808)
        FIGURES["speed through a stand-in core (Mbit/s)"] = round(mbit)
        assert mbit > 20, mbit  # far below the goal: only catches a broken data path


def check_desktop_settings_work():
    r = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "mode"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip() == "'none'", r
    assert os.environ["XDG_RUNTIME_DIR"].startswith(TW_DIR)
    assert os.stat(os.environ["XDG_RUNTIME_DIR"]).st_mode & 0o077 == 0


CHECKS = [v for k, v in list(globals().items()) if k.startswith("check_")]


def main():
    only = sys.argv[1:]
    failed = 0
    for fn in CHECKS:
        name = fn.__name__[len("check_"):]
        if only and name not in only:
            continue
        t0 = time.monotonic()
        try:
            fn()
            print("PASS %-55s %6.2f s" % (name, time.monotonic() - t0), flush=True)
        except Exception:
            failed += 1
            print("FAIL %s" % name, flush=True)
            traceback.print_exc()
    for k, v in FIGURES.items():
        print("FIGURE %s: %s" % (k, v))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
