"""The kill switch, proven by counting packets where they arrive: on the
internet side of the client's veth. One scenario per run, named on the
command line. Every probe round sends TCP, UDP and ICMP over IPv4 and IPv6 to a
host that is not allowed, to an allowed server and to the local network, and
asserts the exact set that arrived."""
import ctypes
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import (CLIENT_USER, Client, wait_for, app_dir, ctl, helper_log, inet, owned_cores,  # noqa: E402
                    read_log, sh, sub, world)

DE = 0
V6_NET = "2001:db8:5::"       # the client's home network over IPv6, added by this test
V6_PROBE = "2001:db8:99::1"   # an IPv6 host on the internet that is never allowed
PORT = 4242


def our_table():
    return sh("nft", "list", "table", "inet", "orbelline", check=False).returncode == 0


def add_ipv6():
    inet("ip", "addr", "add", V6_NET + "1/64", "dev", "tw-inet", "nodad")
    inet("ip", "addr", "add", V6_PROBE + "/128", "dev", "lo")
    sh("ip", "addr", "add", V6_NET + "2/64", "dev", "tw-client", "nodad")
    sh("ip", "-6", "route", "add", "default", "via", V6_NET + "1")
    # The veth's link-local addresses go through duplicate address detection
    # when the world brings the link up; until then nothing leaves from them.
    wait_for(lambda: not sh("ip", "-6", "addr", "show", "dev", "tw-client", "tentative").stdout.strip()
             and not inet("ip", "-6", "addr", "show", "dev", "tw-inet", "tentative").stdout.strip(),
             10, "link-local addresses past duplicate detection")


def link_local(dev, ns_cmd):
    out = ns_cmd("ip", "-6", "-o", "addr", "show", "dev", dev, "scope", "link").stdout
    return out.split()[3].split("/")[0]


def destinations(v6=True):
    w = world()
    d = {
        "probe4": world()["hosts"]["www.google.com"],
        "server4": w["servers"]["DE"],
        "local4": w["gateway"],
    }
    if v6:
        d.update({"probe6": V6_PROBE, "local6": V6_NET + "1", "link6": link_local("tw-inet", inet)})
    return d


ALLOWED = {"server4", "local4", "local6", "link6"}
PROTOS = ("tcp", "udp", "icmp")


def counting_table(dests):
    rules = []
    for name, addr in dests.items():
        fam = "ip6" if ":" in addr else "ip"
        icmp = "icmpv6 type echo-request" if fam == "ip6" else "icmp type echo-request"
        for proto, match in (("tcp", f"tcp dport {PORT}"), ("udp", f"udp dport {PORT}"), ("icmp", icmp)):
            rules.append(f'iifname "tw-inet" {fam} daddr {addr} {match} counter comment "{name} {proto}"')
    body = "\n    ".join(rules)
    return ("add table inet leak\ndelete table inet leak\ntable inet leak {\n  chain pre {\n"
            "    type filter hook prerouting priority -300; policy accept;\n    " + body + "\n  }\n}\n")


def arrived_counts():
    """Packets that reached the internet side, by (name, proto)."""
    out = json.loads(inet("nft", "-j", "list", "table", "inet", "leak").stdout)
    got = {}
    for item in out["nftables"]:
        rule = item.get("rule")
        if rule:
            got[tuple(rule["comment"].split())] = sum(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    return got


def arrived():
    return {k for k, n in arrived_counts().items() if n}


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def send_one(proto, addr):
    """One packet of the kind to addr; a refusal by the local firewall is expected."""
    v6 = ":" in addr
    fam = socket.AF_INET6 if v6 else socket.AF_INET
    target = (addr, PORT, 0, socket.if_nametoindex("tw-client")) if v6 else (addr, PORT)
    try:
        if proto == "tcp":
            s = socket.socket(fam, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(target)
            except BlockingIOError:
                pass
            time.sleep(0.05)
        elif proto == "udp":
            s = socket.socket(fam, socket.SOCK_DGRAM)
            s.sendto(b"leak?", target)
        else:
            s = socket.socket(fam, socket.SOCK_RAW, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
            head = struct.pack("!BBHHH", 128 if v6 else 8, 0, 0, os.getpid() & 0xFFFF, 1)
            packet = head + b"leak?"
            if not v6:  # the kernel fills in the ICMPv6 checksum itself
                packet = head[:2] + struct.pack("!H", checksum(packet)) + head[4:] + b"leak?"
            s.sendto(packet, (target[0], 0, 0, target[3]) if v6 else (addr, 0))
        s.close()
        return True
    except OSError:
        return False


def tcp_start(addr):
    """A connection attempt left running (its SYN sent), or None when refused."""
    v6 = ":" in addr
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect((addr, PORT, 0, socket.if_nametoindex("tw-client")) if v6 else (addr, PORT))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s


def probe(dests):
    """The (name, proto) pairs that reached the internet side."""
    inet("nft", counting_table(dests))
    for name, addr in dests.items():
        for proto in PROTOS:
            send_one(proto, addr)
    time.sleep(0.3)
    return arrived()


def expect(dests, blocked, what):
    got = probe(dests)
    want = {(n, p) for n in dests for p in PROTOS if not blocked or n in ALLOWED}
    assert got == want, f"{what}: missing {sorted(want - got)}, leaked {sorted(got - want)}"


def set_switch(c, on):
    c.call("goKillSwitch", "1" if on else "0")
    wait_for(lambda: our_table() == on, 30, f"the block {'on' if on else 'off'}")


def scenario_states():
    add_ipv6()
    d = destinations()
    c = Client(scale="1")
    wait_for(lambda: "старт (webview2)" in read_log(), 30, "the start")
    expect(d, False, "switch off (control: the probe sees every kind of packet)")
    set_switch(c, True)
    expect(d, True, "disconnected")
    assert not CLIENT_USER or "ks-apply: ok" in helper_log(), helper_log()

    # Connecting: the block is lifted while a connect runs (its exit check
    # hangs here on a black-holed server); a cancelled connect blocks again.
    ctl("server", "DE", "blackhole")
    c.call("goConnect", sub(), DE, "proxy", 1)
    wait_for(lambda: "VPN(Proxy) connect:" in read_log(), 30, "the core start")
    assert not our_table()
    expect(d, False, "connecting")
    c.call("goCancelConnect")
    assert c.result(1).get("cancelled") is True
    expect(d, True, "after a cancelled connect")

    ctl("server", "DE", "up")
    c.call("goConnect", sub(), DE, "proxy", 2)
    assert c.result(2)["ok"] is True
    expect(d, False, "connected")
    c.call("goDisconnect", 3)
    assert c.result(3)["ok"] is True
    expect(d, True, "after disconnect")

    # Sign-out lifts the block; the next refresh (here a disconnect) brings it back.
    c.call("goLogout")
    wait_for(lambda: "Выход из аккаунта" in read_log(), 30, "the sign-out")
    expect(d, False, "after sign-out")
    c.call("goDisconnect", 4)
    c.result(4)
    assert our_table()
    expect(d, True, "refresh after sign-out")

    # The exit status is not this test's business (threads that outlive main
    # are another matter); the lift at exit is.
    c.close()
    assert not our_table()
    expect(d, False, "after exit")
    assert "Kill switch: ВКЛ" in read_log()


def scenario_crash_and_next_start():
    add_ipv6()
    d = destinations()
    os.makedirs(app_dir(), exist_ok=True)
    with open(os.path.join(app_dir(), "killswitch.txt"), "w") as f:
        f.write("1")
    c = Client()
    wait_for(our_table, 30, "the block at start")
    expect(d, True, "switch on at start")
    c.kill()  # SIGKILL: no clean-up runs
    if CLIENT_USER:
        wait_for(lambda: "owner gone" in helper_log(), 10, "the helper seeing its client go")
    assert our_table()
    expect(d, True, "after SIGKILL")

    # The next start re-applies it: a sender that tries all the while never gets through.
    inet("nft", counting_table(d))
    stop = threading.Event()
    tries = [0, 0]  # refused by the local firewall, sent

    def sender():
        # TCP waits for its SYN; UDP and ICMP show the refusal at once.
        while not stop.is_set():
            for proto in ("udp", "icmp"):
                tries[send_one(proto, d["probe4"])] += 1
                tries[send_one(proto, d["probe6"])] += 1
            time.sleep(0.002)

    t = threading.Thread(target=sender)
    t.start()
    c2 = Client()
    wait_for(lambda: read_log().count("старт (webview2)") == 2, 30, "the second start")
    time.sleep(1.0)
    stop.set()
    t.join()
    leaked = {k for k in arrived() if k[0] in ("probe4", "probe6")}
    assert leaked == set(), f"leaked during the next start: {sorted(leaked)}"
    assert tries[0] > 100 and tries[1] == 0, tries
    print(f"FIGURE sends refused during the next start: {tries[0]}")
    expect(d, True, "after the next start")

    # Switched off by hand in the file with a block left behind: the next start lifts it.
    c2.kill()
    assert our_table()
    with open(os.path.join(app_dir(), "killswitch.txt"), "w") as f:
        f.write("0")
    c3 = Client()
    wait_for(lambda: not our_table(), 30, "the stale block lifted")
    expect(d, False, "setting off by hand, next start")
    c3.close()


def fake_nft(body):
    """Starts the client with /usr/sbin/nft (also /sbin/nft on merged /usr)
    replaced in its own mount namespace; the test's own nft is untouched."""
    tw = os.environ["TW_DIR"]
    fake = os.path.join(tw, "fake-nft")
    with open(fake, "w") as f:
        f.write(body)
    os.chmod(fake, 0o755 if body.startswith("#!") else 0o644)
    wrapper = os.path.join(tw, "headless-fake-nft")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec unshare --mount --propagation private sh -c '
                f'\'mount --bind "$0" /usr/sbin/nft && exec "$1"\' {fake} {os.environ["ORBELLINE_HEADLESS"]}\n')
    os.chmod(wrapper, 0o755)
    saved = os.environ["ORBELLINE_HEADLESS"]
    os.environ["ORBELLINE_HEADLESS"] = wrapper
    try:
        return Client()
    finally:
        os.environ["ORBELLINE_HEADLESS"] = saved


def toasts(c):
    return [p for p in c.all_pushes if p.startswith("toast(")]


def scenario_nft_missing_or_failing():
    d = destinations(v6=False)
    cases = (
        ("missing", "not a program\n", "не найдена программа nft"),
        ("denied", "#!/bin/sh\necho 'Error: Could not process rule: Operation not permitted' >&2\nexit 1\n",
         "нужны права администратора"),
        ("failing", "#!/bin/sh\necho 'Error: Could not process rule: No buffer space available' >&2\nexit 1\n",
         "сетевой фильтр не принял правила"),
    )
    for what, body, message in cases:
        c = fake_nft(body)
        wait_for(lambda: "старт (webview2)" in read_log(), 30, "the start")
        c.call("goKillSwitch", "1")
        try:
            wait_for(lambda: toasts(c), 30, f"the page told ({what})")
        except AssertionError:
            if os.environ.get("KS_DEBUG"):
                print(sh("gdb", "-batch", "-p", str(c.proc.pid), "-ex", "thread apply all bt 15", check=False).stdout[-12000:])
            raise AssertionError(f"no message for nft {what}; pushes {c.all_pushes[-5:]}; log:\n{read_log()}")
        # Only the user's change is answered; the lift at start failed silently.
        assert len(toasts(c)) == 1 and message in toasts(c)[0], (what, toasts(c))
        assert c.call("goKillSwitchState") == "1"
        # Nothing pretends: no table, traffic flows, the log says why.
        assert not our_table()
        expect(d, False, f"nft {what}")
        assert "Kill switch: блокировка не включена" in read_log()
        c.call("goKillSwitch", "0")
        c.close()
        os.remove(os.path.join(app_dir(), "Orbelline.log"))


def scenario_foreign_tables_untouched():
    # Tables named like ours in other families or with longer names, and a
    # user's own output chain, must come through apply, re-apply and lift as
    # they were.
    sh("nft", """table ip orbelline {
  chain o {
    type filter hook output priority 10; policy accept;
    counter
  }
}
table ip6 orbelline {
  set s {
    type ipv6_addr
  }
}
table inet orbelline2 {
  chain c {
  }
}
table inet filter {
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr 192.0.2.1 counter accept
  }
}
""")
    before = sh("nft", "-j", "list", "ruleset").stdout

    def foreign(text):
        out = []
        for item in json.loads(text)["nftables"]:
            kind, body = next(iter(item.items()))
            if kind == "metainfo" or (body.get("family") == "inet" and body.get("table", body.get("name")) == "orbelline"):
                continue
            if kind == "rule":
                body = {k: v for k, v in body.items() if k != "expr"} | {
                    "expr": [e for e in body["expr"] if "counter" not in e]}
            out.append((kind, body))
        return out

    d = destinations(v6=False)
    c = Client()
    set_switch(c, True)
    expect(d, True, "with foreign tables around")
    c.call("goDisconnect", 1)  # a refresh with the block already in place
    c.result(1)
    set_switch(c, False)
    set_switch(c, True)
    c.close()
    assert not our_table()
    assert foreign(sh("nft", "-j", "list", "ruleset").stdout) == foreign(before)


def scenario_no_ipv6():
    with open("/proc/sys/net/ipv6/conf/all/disable_ipv6", "w") as f:
        f.write("1")
    with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
        f.write("1")
    d = destinations(v6=False)
    c = Client()
    set_switch(c, True)
    expect(d, True, "machine without IPv6")
    assert "блокировка не включена" not in read_log()
    c.close()
    expect(d, False, "after exit, machine without IPv6")


TUN_RESTARTED = "Туннель перезапущен автоматически (попытка 1). Соединение не прерывалось."


class InetTap:
    """Frames arriving on the internet side of the veth, read by a thread of
    this process moved into the internet namespace; subclasses pick what they
    note from each frame (its ethertype and IP packet) and what finish returns."""

    def __init__(self):
        self.stop = threading.Event()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        assert ready.wait(5), "capture not started"

    def _run(self, ready):
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/proc/1/ns/net") as f:
            assert libc.setns(f.fileno(), 0x40000000) == 0, ctypes.get_errno()  # CLONE_NEWNET
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        s.bind(("tw-inet", 0))
        s.settimeout(0.1)
        ready.set()
        while not self.stop.is_set():
            try:
                frame, addr = s.recvfrom(2048)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING:
                self.note(struct.unpack("!H", frame[12:14])[0], frame[14:])
        s.close()

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.result()


class Capture(InetTap):
    """Arrival times of packets to the given addresses."""

    def __init__(self, addrs):
        self.want = {socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a): a for a in addrs}
        self.seen = []  # (time, address, IP protocol)
        super().__init__()

    def note(self, kind, ip):
        if kind == 0x0800:
            dst, proto = ip[16:20], ip[9]
        elif kind == 0x86DD:
            dst, proto = ip[24:40], ip[6]
        else:
            return
        if dst in self.want:
            self.seen.append((time.time(), self.want[dst], proto))

    def result(self):
        return self.seen


class Sender:
    """Keeps sending to every destination from before a recovery until after
    it, noting when the local firewall refused a send."""

    def __init__(self, dests):
        self.dests = dests
        self.sends = {name: [] for name in dests}  # (time, sent) per destination
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        n, open_tcp = 0, []
        while not self.stop.is_set():
            for name, addr in self.dests.items():
                for proto in ("udp", "icmp"):
                    self.sends[name].append((time.time(), send_one(proto, addr)))
                # TCP opens a connection each time (carried through the tunnel
                # when it is up): less often, and without waiting for it.
                if n % 10 == 0:
                    open_tcp.append((time.time(), tcp_start(addr)))
            while open_tcp and open_tcp[0][0] < time.time() - 0.1:
                sock = open_tcp.pop(0)[1]
                if sock:
                    sock.close()
            n += 1
            time.sleep(0.002)
        for _, sock in open_tcp:
            if sock:
                sock.close()

    def finish(self):
        self.stop.set()
        self.thread.join()
        time.sleep(0.3)

    def refused(self, name):
        return [t for t, sent in self.sends[name] if not sent]


def tun_connect(c, idx, req):
    c.call("goConnect", sub(), idx, "tun", req)
    r = c.result(req, timeout=60)
    assert r["ok"] is True and r["st"]["mode"] == "tun", r
    return r


def tunnel_let_through():
    """While a whole-computer tunnel is up the block stays, with the tunnel let through."""
    out = sh("nft", "list", "table", "inet", "orbelline", check=False).stdout
    return 'oifname "Orbelline" accept' in out and "policy drop" in out


def tunnel_exit():
    """The trace page's view of a program with no proxy settings."""
    out = sh("curl", "-s", "--noproxy", "*", "--max-time", "5", "https://1.1.1.1/cdn-cgi/trace", check=False).stdout
    return dict(ln.split("=", 1) for ln in out.splitlines() if "=" in ln).get("ip")


def recovery_leak_check(s, cap, t0, what):
    """In whole-computer mode nothing to the probe host leaves by the veth at
    any time: through the tunnel while it is up, refused while it is not.
    The block must have been met, and the allowed addresses never refused."""
    counts = arrived_counts()
    leaked = {k: n for k, n in counts.items() if k[0] in ("probe4", "probe6") and n}
    blocked = s.refused("probe4")
    if leaked:
        rel = [(round(t - t0, 4), a, p) for t, a, p in cap]
        span = (round(blocked[0] - t0, 4), round(blocked[-1] - t0, 4)) if blocked else None
        raise AssertionError(f"{what}: leaked {leaked}; arrivals after the fault {rel}; "
                             f"refused from/to {span}; log:\n{read_log()[-3000:]}")
    assert blocked, f"{what}: the block was never met"
    for name in ("server4", "local4", "local6", "link6"):
        assert s.refused(name) == [], f"{what}: {name} refused {len(s.refused(name))} times"
        during = [t for t, _ in s.sends[name] if blocked[0] <= t <= blocked[-1]]
        assert during, f"{what}: nothing sent to {name} while blocking"
    for proto in PROTOS:
        assert counts[("server4", proto)] > 0 and counts[("local4", proto)] > 0, (what, proto, counts)
    print(f"FIGURE {what}: sends refused while recovering {len(blocked)} over "
          f"{blocked[-1] - blocked[0]:.2f} s")


def scenario_core_restart():
    """Two-tier TUN, sing-box killed and restarted by the core watch."""
    add_ipv6()
    d = destinations()
    c = Client(scale="1")
    set_switch(c, True)
    r = tun_connect(c, DE, 1)
    assert tunnel_let_through()
    inet("nft", counting_table(d))
    cap = Capture([d["probe4"], d["probe6"]])
    s = Sender(d)
    try:
        time.sleep(0.5)
        sb = [pid for pid, exe in owned_cores() if exe.endswith("/sing-box")]
        assert len(sb) == 1, owned_cores()
        t0 = time.time()
        os.kill(sb[0], signal.SIGKILL)
        wait_for(lambda: any(TUN_RESTARTED in p for p in c.all_pushes), 30, "the restart's toast")
        time.sleep(1.0)
    finally:
        s.finish()
    recovery_leak_check(s, cap.finish(), t0, "sing-box restart")
    assert tunnel_let_through()
    assert tunnel_exit() == r["exit"]
    c.close()
    assert not our_table()


def scenario_stall_switch():
    """TUN, current server black-holed: the stall switch moves to another server."""
    add_ipv6()
    d = destinations()
    c = Client(scale=os.environ.get("TW_TIME_SCALE", "0.25"))
    # Signed in, as a user is: the stored key spares the switch a download of
    # the subscription, which would go through the black-holed tunnel.
    c.call("goLogin", world()["demo"]["code"])
    wait_for(lambda: any(p.startswith("obLogin(") for p in c.all_pushes), 30, "the sign-in")
    login = [json.loads(p[len("obLogin("):-1]) for p in c.all_pushes if p.startswith("obLogin(")][0]
    assert login["ok"] is True, login
    set_switch(c, True)
    tun_connect(c, DE, 1)
    inet("nft", counting_table(d))
    cap = Capture([d["probe4"], d["probe6"]])
    s = Sender(d)
    try:
        time.sleep(0.5)
        t0 = time.time()
        ctl("server", "DE", "blackhole")

        def switched():
            return [p for p in c.all_pushes if p.startswith("obConnRes(") and '"quiet":true' in p]
        try:
            wait_for(switched, 90, "the stall switch")
        except AssertionError:
            raise AssertionError(f"no stall switch; pushes {c.all_pushes[-8:]}; log:\n{read_log()[-3000:]}")
        time.sleep(1.0)
    finally:
        s.finish()
    recovery_leak_check(s, cap.finish(), t0, "stall switch")
    st = json.loads(c.call("goConnState"))
    assert st["on"] is True and st["idx"] != DE and st["mode"] == "tun", st
    assert tunnel_let_through()
    assert tunnel_exit() == st["exit"]
    c.close()
    assert not our_table()


class WireOrder(InetTap):
    """The order in which frames reach the internet side of the veth: tagged
    UDP datagrams to the probe host (by sequence number) and TCP SYNs to a
    server's port (with the time they were seen). Order on one link needs no
    clock to compare."""

    def __init__(self, probe_addr, server_addr, server_port):
        self.probe = socket.inet_pton(socket.AF_INET, probe_addr)
        self.server = socket.inet_pton(socket.AF_INET, server_addr)
        self.server_port = server_port
        self.frames = []  # ("probe", seq) or ("syn", time), in arrival order
        super().__init__()

    def note(self, kind, ip):
        if kind != 0x0800:
            return
        head = (ip[0] & 0x0F) * 4
        dst, proto, body = ip[16:20], ip[9], ip[head:]
        if dst == self.probe and proto == 17 and body[8:11] == b"ks#":
            self.frames.append(("probe", int(body[11:19])))
        elif (dst == self.server and proto == 6 and struct.unpack("!H", body[2:4])[0] == self.server_port
              and body[13] & 0x12 == 0x02):
            self.frames.append(("syn", time.time()))

    def result(self):
        return list(self.frames)


class TaggedSender:
    """UDP datagrams numbered in order to the probe host, and to the allowed
    addresses, noting for each whether the local firewall refused it."""

    def __init__(self, dests):
        self.dests = dests
        self.sends = []  # (seq, time, sent) to the probe host
        self.allowed_refused = 0
        self.allowed_sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        seq = 0
        while not self.stop.is_set():
            seq += 1
            t = time.time()
            try:
                s.sendto(b"ks#%08d" % seq, (self.dests["probe4"], PORT))
                self.sends.append((seq, t, True))
            except OSError:
                self.sends.append((seq, t, False))
            for name in ("server4", "local4"):
                try:
                    s.sendto(b"allowed", (self.dests[name], PORT))
                    self.allowed_sent += 1
                except OSError:
                    self.allowed_refused += 1
            time.sleep(0.002)
        s.close()

    def finish(self):
        self.stop.set()
        self.thread.join()
        time.sleep(0.3)


def scenario_proxy_reconnect_keeps_block():
    """Proxy mode, core killed from outside: through the fail-closed, a failing
    reconnection attempt, the pause and the attempt that connects, nothing
    reaches a host the block does not allow."""
    from supervise_test import events, proxy_on
    d = destinations(v6=False)
    de = world()["variants"][DE]
    c = Client(scale="0.5")
    set_switch(c, True)
    c.call("goConnect", sub(), DE, "proxy", 1)
    r = c.result(1)
    assert r["ok"] is True, r
    assert not our_table(), "connected: the block is lifted"
    wait_for(proxy_on, 5, "the desktop proxy")
    cores = owned_cores()
    assert len(cores) == 1, cores

    wire = WireOrder(d["probe4"], d["server4"], de["port"])
    s = TaggedSender(d)
    try:
        # Control: with the block lifted, the probe host's datagrams arrive.
        wait_for(lambda: any(k == "probe" for k, _ in wire.frames), 10, "the probe host reached while connected")
        # The first attempt hangs on a black-holed server and fails; the
        # server comes back before the next one, which connects.
        ctl("server", "DE", "blackhole")
        os.kill(cores[0][0], signal.SIGKILL)
        wait_for(lambda: {"ok": False, "off": True} in events(c), 10, "the fail-closed result")
        wait_for(lambda: "VPN: авто-переподключение (попытка 1/3)…" in read_log(), 15, "the first attempt")
        wait_for(lambda: "VPN(Proxy) FAIL" in read_log().split("попытка 1/3")[-1], 30, "the first attempt's failure")
        flipped = time.time()
        ctl("server", "DE", "up")
        wait_for(lambda: any(e.get("ok") for e in events(c)), 40, "the reconnection")
        back = [e for e in events(c) if e.get("ok")][0]
        assert back["st"]["on"] is True and back["idx"] == DE, back
        wait_for(lambda: not our_table(), 10, "the block lifted once connected")
        # The lifted state lets the probe host through again.
        after = len(s.sends)
        wait_for(lambda: any(k == "probe" and v > after for k, v in wire.frames), 10, "the probe host reached again")
    finally:
        s.finish()
    frames = wire.finish()

    refused = [seq for seq, _, sent in s.sends if not sent]
    assert refused, "the block was never met"
    first, last = refused[0], refused[-1]
    # One unbroken block: no send got out between the first refusal and the last.
    gaps = [seq for seq, _, sent in s.sends if first < seq < last and sent]
    assert not gaps, f"the block lapsed for {len(gaps)} sends (seq {gaps[0]}..{gaps[-1]}); log:\n{read_log()[-3000:]}"
    span = [t for seq, t, _ in s.sends if seq in (first, last)]
    assert span[-1] > flipped, "the block ended before the connecting attempt began"
    # Nothing sent after the block began reached the probe host before the
    # connecting attempt's core had even opened its way to the server.
    syn2 = next((i for i, (k, v) in enumerate(frames) if k == "syn" and v > flipped), None)
    assert syn2 is not None, "the reconnecting core never reached the server"
    leaked = [v for k, v in frames[:syn2] if k == "probe" and v >= first]
    assert not leaked, f"leaked {len(leaked)} datagrams to the probe host during the recovery; log:\n{read_log()[-3000:]}"
    assert s.allowed_refused == 0 and s.allowed_sent > 0, (s.allowed_refused, s.allowed_sent)
    print(f"FIGURE sends refused from the fail-closed to the reconnection: {len(refused)} over "
          f"{span[-1] - span[0]:.2f} s")
    c.close()
    assert not our_table()


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    if os.environ.get("TW_ROOT") != "1":
        print("SKIP: the leak test loads nftables tables and needs the world to run as root")
        sys.exit(77)
    name = sys.argv[1]
    SCENARIOS[name]()
    print(f"ok {name}")
