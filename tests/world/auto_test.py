"""The automatic server choice in the test world, through the headless console:
one scenario per run, named on the command line. A watcher records every probe
core (which server it probed, how many ran at once)."""
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import (Client, app_dir, assert_configs_private, ctl, owned_cores, read_log, sub, wait_for,  # noqa: E402
                    world)

NO_SERVERS = "нет доступных серверов (проверьте интернет)"
NO_WORKING = "не удалось подобрать рабочий сервер"
CHOSEN = re.compile(r"Авто: выбран (.+) \(пинг (\d+)мс, (проверен|только порт)\)")
EARLY = re.compile(r"Авто: (\d+) проверенных прямых за ([\d.]+)с — старт без ожидания остальных")
LABELS = ("DE", "SE", "PL", "LT", "RU")


def variants():
    return world()["variants"]


def server_of(label):
    return world()["servers"][label]


def label_of(idx):
    addr = variants()[idx]["addr"]
    return next(k for k, a in world()["servers"].items() if a == addr)


class ProbeWatch:
    """Polls /proc for the client's probe cores ("probe<port>" configuration)."""

    def __init__(self):
        self.seen = {}       # pid -> variant index (None when the file could not be read)
        self.peak = 0
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _variant_of(self, path):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            return None
        if path.endswith(".yaml"):
            m = re.search(r"server: (\S+):(\d+)", text)
            sni = re.search(r"sni: (\S+)", text)
            found = (m.group(1), int(m.group(2)), sni.group(1) if sni else "") if m else None
        else:
            out = json.loads(text)["outbounds"][0]
            s = out.get("settings", {})
            srv = (s.get("vnext") or s.get("servers") or [{}])[0]
            st = out.get("streamSettings", {})
            sni = (st.get("realitySettings") or st.get("tlsSettings") or {}).get("serverName", "")
            found = (srv.get("address"), srv.get("port"), sni)
        for i, v in enumerate(variants()):
            if found and (v["addr"], v["port"], v["sni"]) == found:
                return i
        return None

    def probes(self):
        live = []
        for pid, _ in owned_cores():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().decode().split("\0")
            except OSError:
                continue
            cfg = [a for a in argv if os.path.basename(a).startswith("probe")]
            if cfg:
                live.append((pid, cfg[0]))
        return live

    def _run(self):
        while not self.stop:
            live = self.probes()
            self.peak = max(self.peak, len(live))
            for pid, path in live:
                if self.seen.get(pid) is None:
                    self.seen[pid] = self._variant_of(path)
            time.sleep(0.005)

    def probed(self):
        return {i for i in self.seen.values() if i is not None}

    def close(self):
        self.stop = True
        self.t.join()


def chosen(log):
    """(name, ms, verified) of every "выбран" line."""
    return [(m.group(1), int(m.group(2)), m.group(3) == "проверен") for m in CHOSEN.finditer(log)]


def auto(c, req=1, key=None, mode="proxy", timeout=60):
    t0 = time.time()
    if key is None:
        c.call("goAutoConnect", sub(), mode, req)
    else:
        c.call("goAutoConnectIn", sub(), mode, key, req)
    r = c.result(req, timeout=timeout)
    return r, time.time() - t0


def start(loc="RU"):
    ctl("loc", loc)
    return Client(scale="1"), ProbeWatch()


def finish(c, w):
    wait_for(lambda: not w.probes(), 3, "the probe cores to end")
    w.close()
    assert w.peak <= 8, f"{w.peak} probe cores at once"
    assert c.close() == 0


def decided_after(c, t0, timeout=20):
    """Seconds from t0 until the console pushed the first "выбран" line."""
    wait_for(lambda: any("Авто: выбран" in p for p in list(c.all_pushes)), timeout, "the choice")
    return time.time() - t0


def scenario_all_up():
    """Every probe finishes early: a verified direct server, without waiting out the budget."""
    c, w = start()
    t0 = time.time()
    c.call("goAutoConnect", sub(), "proxy", 1)
    took = decided_after(c, t0)
    r = c.result(1)
    assert r["ok"] is True, r
    idx = r["st"]["idx"]
    assert variants()[idx]["group"] == "Прямые", idx
    log = read_log()
    assert "лимит подбора" not in log
    picks = chosen(log)
    assert picks[0] == (variants()[idx]["name"], picks[0][1], True), picks
    assert took < 13.3, took
    print(f"figure: peak probe cores {w.peak}, decided after {took:.2f}s")
    assert_configs_private("probe", "conn")
    c.call("goDisconnect", 2)
    c.result(2)
    finish(c, w)


def scenario_early_start():
    """LT hangs in its exit checks: more than three verified directs start the connect at 3 s."""
    ctl("server", "LT", "blackhole")
    c, w = start()
    t0 = time.time()
    c.call("goAutoConnect", sub(), "proxy", 1)
    took = decided_after(c, t0)
    r = c.result(1)
    assert r["ok"] is True, r
    assert label_of(r["st"]["idx"]) != "LT", r
    m = EARLY.search(read_log())
    assert m and int(m.group(1)) > 3, read_log()[-2000:]
    # Never before 3 s; on a loaded machine the fourth verified probe may come later,
    # but the hanging LT probes (7 s exit checks) and the 13 s budget are not waited for.
    assert float(m.group(2)) >= 3.0, m.group(0)
    assert took < 13.0, took
    print(f"figure: early start decided after {took:.2f}s")
    c.call("goDisconnect", 2)
    c.result(2)
    finish(c, w)


def ping_of(c, idx):
    """The ping the application measures to one variant's server."""
    n = len([p for p in c.all_pushes if p.startswith("obPingRes(")])
    c.call("goPing", idx)
    end = time.time() + 20
    while time.time() < end:
        got = [p for p in c.all_pushes if p.startswith("obPingRes(")]
        if len(got) > n:
            return json.loads(got[n][len("obPingRes("):-1])
        time.sleep(0.02)
    raise AssertionError("no obPingRes")


def scenario_latency_orders_by_ping():
    """DE, SE and LT answer late (slow handshakes, no rate limit): of the verified
    Reality directs, all of one tier, PL has the lowest ping and is chosen."""
    slow = ("DE", "SE", "LT")
    for s in slow:
        ctl("server", s, "latency", "300")
    c, w = start()
    r, took = auto(c)
    assert r["ok"] is True, r
    idx = r["st"]["idx"]
    v = variants()[idx]
    assert (label_of(idx), v["proto"], v["group"]) == ("PL", "reality", "Прямые"), v["name"]
    picks = chosen(read_log())
    assert picks[0] == (v["name"], picks[0][1], True), picks
    assert picks[0][1] < 300, picks
    c.call("goDisconnect", 2)
    c.result(2)
    # The late servers really measure as late, the chosen one does not.
    for i, other in enumerate(variants()):
        if other["group"] != "Прямые" or other["proto"] != "reality":
            continue
        p = ping_of(c, i)
        late = label_of(i) in slow
        assert p["ok"] is True and (p["ms"] >= 300) is late, (other["name"], p)
        print(f"figure: {other['name']} ping {p['ms']} ms")
    print(f"figure: decided and connected after {took:.2f}s")
    finish(c, w)


def scenario_de_down_se_blackholed():
    """Another verified server; DE and SE are never chosen."""
    ctl("server", "DE", "down")
    ctl("server", "SE", "blackhole")
    c, w = start()
    r, took = auto(c)
    assert r["ok"] is True, r
    assert label_of(r["st"]["idx"]) not in ("DE", "SE"), r
    for name, _, _ in chosen(read_log()):
        idx = [v["name"] for v in variants()].index(name)
        assert label_of(idx) not in ("DE", "SE"), name
    assert took < 13.3 + 10, took
    c.call("goDisconnect", 2)
    c.result(2)
    finish(c, w)


def scenario_all_down():
    """The failure text within the budget, no core left."""
    for s in LABELS:
        ctl("server", s, "down")
    c, w = start()
    r, took = auto(c)
    assert r == {"ok": False, "err": NO_SERVERS, "req": 1, "st": r["st"]}, r
    assert took < 13.3 + 2, took
    assert not chosen(read_log())
    wait_for(lambda: not owned_cores(), 1, "every core to end")
    finish(c, w)


def scenario_all_blackholed_budget():
    """Every probe hangs: the 13 s limit decides, the cores go at once."""
    for s in LABELS:
        ctl("server", s, "blackhole")
    c, w = start()
    c.call("goAutoConnect", sub(), "proxy", 1)
    t0 = time.time()
    wait_for(lambda: "Авто: лимит подбора 13с" in read_log(), 16, "the budget line")
    took = time.time() - t0
    assert 12.5 < took < 13.3 + 1, took
    # Port-only candidates: connects are tried and fail; a newer command ends it.
    c.call("goCancelConnect")
    r = c.result(1, timeout=60)
    assert r["ok"] is False, r
    print(f"figure: budget decided after {took:.2f}s")
    finish(c, w)


def scenario_cancel_while_probing():
    """A newer command during the probing: cancelled, every probe core gone within a second."""
    for s in LABELS:
        ctl("server", s, "blackhole")  # probes hang in their exit checks
    c, w = start()
    c.call("goAutoConnect", sub(), "proxy", 1)
    wait_for(lambda: len(w.probes()) >= 4, 10, "probe cores")
    c.call("goDisconnect", 2)
    t0 = time.time()
    r = c.result(1, timeout=5)
    assert r["ok"] is False and r.get("cancelled") is True, r
    wait_for(lambda: not w.probes(), 1.0 - min(time.time() - t0, 0.5), "the probe cores to end")
    assert c.result(2)["ok"] is not None
    assert not chosen(read_log())
    finish(c, w)


def scenario_country_main_way():
    """A country key whose main way verifies: the early stop and its log line."""
    c, w = start()
    r, took = auto(c, key="pl")
    assert r["ok"] is True, r
    v = variants()[r["st"]["idx"]]
    assert v["exit"] == server_of("PL"), v
    assert re.search(r"Авто \(страна pl\): основной способ проверен за [\d.]+с", read_log()), read_log()[-2000:]
    # Only Reality and Hysteria 2 of that country were probed.
    for i in w.probed():
        assert variants()[i]["proto"] in ("reality", "hysteria2") and variants()[i]["exit"] == server_of("PL"), i
    c.call("goDisconnect", 2)
    c.result(2)
    finish(c, w)


def scenario_ua_no_smart_route():
    """userCC UA: smart routes are neither probed nor tried, even as fallback."""
    for s in ("DE", "SE", "PL", "LT"):
        ctl("server", s, "down")
    c, w = start("UA")
    r, _ = auto(c)
    assert r["ok"] is False and r["err"] == NO_SERVERS, r
    smart = {i for i, v in enumerate(variants()) if v["group"] == "Умные маршруты"}
    assert not (w.probed() & smart), w.probed()
    assert w.probed(), "no probe core seen"
    finish(c, w)


def scenario_ru_no_russia():
    """userCC RU: the "Россия" variant is never probed; a smart route carries the user when directs fail."""
    for s in ("SE", "PL", "LT"):
        ctl("server", s, "down")
    c, w = start("RU")
    r, _ = auto(c)
    assert r["ok"] is True, r
    russia = {i for i, v in enumerate(variants()) if v["group"] == "Россия"}
    probed = w.probed()
    assert probed and not (probed & russia), probed
    assert any(variants()[i]["group"] == "Умные маршруты" for i in probed), probed
    c.call("goDisconnect", 2)
    c.result(2)
    finish(c, w)


def scenario_all_wrongexit():
    """Every exit wrong (UA: no smart fallback): the first three candidates, port-only; the
    browser mode takes the first that connects."""
    for s in LABELS:
        ctl("server", s, "wrongexit")
    c, w = start("UA")
    r, _ = auto(c)
    picks = chosen(read_log())
    assert picks and not picks[0][2], picks
    assert r["ok"] is True and r["exit"] == world()["wrongExit"], r
    assert variants()[r["st"]["idx"]]["name"] == picks[0][0], (r, picks)
    c.call("goDisconnect", 2)
    c.result(2)
    finish(c, w)


def skip_without_root():
    if os.environ.get("TW_ROOT") != "1":
        print("skip: the TUN device needs root")
        sys.exit(77)


def tun_settled():
    return not os.path.exists("/sys/class/net/Orbelline")


def scenario_tun_all_up():
    """Whole-computer mode: sites open, so the first entry stays and no warning comes."""
    skip_without_root()
    c, w = start()
    r, _ = auto(c, mode="tun")
    assert r["ok"] is True and r["st"]["mode"] == "tun" and "browsewarn" not in r, r
    assert len(chosen(read_log())) == 1
    time.sleep(0.5)
    assert "obBrowseWarn()" not in c.all_pushes
    c.call("goDisconnect", 2)
    c.result(2)
    wait_for(tun_settled, 5, "the device to go")
    finish(c, w)


def scenario_tun_all_wrongexit():
    """Whole-computer mode needs the right exit: three port-only tries fail, then the final text."""
    skip_without_root()
    for s in LABELS:
        ctl("server", s, "wrongexit")
    c, w = start("UA")
    r, _ = auto(c, mode="tun", timeout=150)
    assert r["ok"] is False and r["err"] == NO_WORKING, r
    picks = chosen(read_log())
    assert len(picks) == 3 and all(not ok for _, _, ok in picks), picks
    wait_for(lambda: tun_settled() and not owned_cores(), 5, "device and cores gone")
    finish(c, w)


def scenario_tun_browse_fails():
    """Tunnel up but the browse hosts refuse: lower MTUs, every entry, then back on the last
    with the warning."""
    skip_without_root()
    hosts = world()["hosts"]
    d = json.load(open(os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "testworld.json")))["probe"]
    addrs = ", ".join(sorted({hosts[d[k]] for k in ("googleHome", "cloudflareMain", "gstatic")}))
    import subprocess
    subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
        "table inet twauto {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
        f"  ip daddr {{ {addrs} }} tcp dport 443 reject with tcp reset\n }}\n}}\n"))
    c = Client(scale="0.3")
    w = ProbeWatch()
    r, _ = auto(c, mode="tun", timeout=170)
    assert r["ok"] is True and r.get("browsewarn") is True, r
    log = read_log()
    picks = chosen(log)
    assert len(picks) >= 2, picks
    assert variants()[r["st"]["idx"]]["name"] == picks[-1][0], (r, picks)
    assert log.count("сайты не грузятся, пробую следующий сервер") == len(picks), log[-3000:]
    assert "пробую щадящий MTU=1200" in log and "пробую щадящий MTU=1080" in log
    wait_for(lambda: "obBrowseWarn()" in c.all_pushes, 5, "the browse warning")
    c.call("goDisconnect", 2)
    c.result(2)
    wait_for(tun_settled, 5, "the device to go")
    finish(c, w)


def scenario_tun_mtu_lowered():
    """The network drops large packets inside the tunnel: web access fails until the MTU is
    lowered to 1200; the same server stays, without the browse warning."""
    skip_without_root()
    import subprocess
    # Silently, as a network that drops them does: no ICMP for the sender to learn from.
    subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
        "table inet twmtu {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
        '  oifname "Orbelline" meta length > 1250 drop\n }\n}\n'))
    c = Client(scale="0.3")
    w = ProbeWatch()
    r, took = auto(c, mode="tun", timeout=170)
    assert r["ok"] is True and "browsewarn" not in r, r
    log = read_log()
    picks = chosen(log)
    assert len(picks) == 1 and variants()[r["st"]["idx"]]["name"] == picks[0][0], (r, picks)
    assert "пробую щадящий MTU=1200" in log and "подобран рабочий MTU=1200" in log, log[-3000:]
    assert "MTU=1080" not in log and "пробую следующий сервер" not in log, log[-3000:]
    with open("/sys/class/net/Orbelline/mtu") as f:
        assert int(f.read()) == 1200
    assert "obBrowseWarn()" not in c.all_pushes
    print(f"figure: connected with the lowered MTU after {took:.2f}s")
    c.call("goDisconnect", 2)
    c.result(2)
    wait_for(tun_settled, 5, "the device to go")
    finish(c, w)


def scenario_probe_core_no_port():
    """Probe cores that never open their port: those candidates are port-only, the rest connect."""
    ctl("core", "no-port", "xray")
    c, w = start()
    r, _ = auto(c)
    assert r["ok"] is True, r
    finish(c, w)


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
