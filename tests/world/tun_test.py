"""Whole-computer (TUN) connections end to end in the test world, through the
headless console and the stand-in sing-box's real TUN device: one scenario per
run, named on the command line."""
import json
import os
import shutil
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import (CLIENT_USER, Client, wait_for, app_dir, assert_configs_private,  # noqa: E402
                    assert_kept_out, assert_root_only_in_helper, core_configs, ctl, helper_log, inet,
                    owned_cores, read_log, sh, sub, world)

DE = 0      # "🇩🇪 Германия — Reality": two tiers, IPv6 verified at its exit
DE_HY2 = 1  # "🇩🇪 Германия — Hysteria2 :443": one tier


def device_up():
    return subprocess.run(["ip", "link", "show", "Orbelline"], capture_output=True).returncode == 0


def added_rules():
    """Policy rules and routes beyond the namespace's own."""
    rules = [ln for ln in sh("ip", "-4", "rule").stdout.splitlines() + sh("ip", "-6", "rule").stdout.splitlines()
             if not ln.split(":")[0] in ("0", "32766", "32767")]
    routes = sh("ip", "-4", "route", "show", "table", "all").stdout.splitlines()
    routes = [r for r in routes if "Orbelline" in r or "table 2022" in r]
    return rules + routes


def clean():
    return not device_up() and added_rules() == [] and owned_cores() == []


def direct_trace():
    """The trace page as a program with no proxy settings sees it."""
    out = sh("curl", "-s", "--noproxy", "*", "--max-time", "5", "https://1.1.1.1/cdn-cgi/trace", check=False).stdout
    return dict(ln.split("=", 1) for ln in out.splitlines() if "=" in ln)


def connect(c, idx, req, timeout=60):
    c.call("goConnect", sub(), idx, "tun", req)
    return c.result(req, timeout=timeout)


def tun_client():
    """Real budgets: a loaded machine still brings a tunnel up within them."""
    return Client(scale="1")


def skip_without_root():
    if os.environ.get("TW_ROOT") != "1":
        print("skip: the TUN device needs root")
        sys.exit(77)


def scenario_roundtrip():
    skip_without_root()
    home = world()["home"]
    assert direct_trace()["ip"] == home
    c = tun_client()
    c.call("goSetSub", sub())
    for idx, cores in ((DE, {"xray", "sing-box"}), (DE_HY2, {"sing-box"})):
        r = connect(c, idx, 10 + idx)
        want = world()["variants"][idx]["exit"]
        assert r["ok"] is True and r["exit"] == want and r["st"]["mode"] == "tun", r
        assert {os.path.basename(exe) for _, exe in owned_cores()} == cores, owned_cores()
        assert device_up()
        if CLIENT_USER and idx == DE:
            mine, theirs = assert_root_only_in_helper(c)
            print("FIGURE processes: the user's", sorted(n for n, _ in mine.values()),
                  "root's", sorted(n for n, _ in theirs.values()))
        # A program with no proxy settings leaves from the exit address.
        assert direct_trace()["ip"] == want
        for name in ("sb.json", "conn.json") if idx == DE else ("sb.json",):
            mode = stat.S_IMODE(os.stat(os.path.join(app_dir(), name)).st_mode)
            assert mode == 0o600, (name, oct(mode))
    log = read_log()
    assert "VPN(TUN) xray connect:" in log and "VPN ON (tun)" in log
    wait_for(lambda: "Проверка сайтов через туннель: OK" in read_log(), 10, "the site check")
    c.call("goDisconnect", 30)
    r = c.result(30)
    assert r["ok"] is True and r["off"] is True, r
    wait_for(clean, 3, "device, routes and cores gone")
    assert direct_trace()["ip"] == home
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def scenario_wrong_exit():
    skip_without_root()
    ctl("server", "DE", "wrongexit")
    c = Client(scale="0.5")
    t0 = time.time()
    r = connect(c, DE_HY2, 1)
    took = time.time() - t0
    assert r == {**r, "ok": False, "err": "не подключилось (трафик мимо VPN). Логи отправлены."}, r
    assert took >= 8.5, took  # the whole 18 s, at half
    fail = [ln for ln in read_log().splitlines() if "VPN FAIL" in ln]
    wrong, want = world()["wrongExit"], world()["variants"][DE_HY2]["exit"]
    assert fail and f'ip="{wrong}" want={want}' in fail[0], fail
    wait_for(clean, 3, "nothing left")
    # Two tiers: the Xray tier's own check already sees the wrong exit.
    r = connect(c, DE, 2)
    assert r["err"] == "не подключилось (трафик мимо VPN). Логи отправлены.", r
    assert f'xray ip="{wrong}" want={world()["variants"][DE]["exit"]}' in read_log()
    wait_for(clean, 3, "nothing left")
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def lt_reality():
    """A two-tier server whose exit has no verified IPv6: no retry without it."""
    lt = world()["servers"]["LT"]
    return next(i for i, v in enumerate(world()["variants"])
                if v["proto"] == "reality" and v["addr"] == lt and v["exit"] == lt)


def scenario_singbox_ends_at_start():
    skip_without_root()
    c = tun_client()
    for idx in (lt_reality(), DE_HY2):
        ctl("core", "fail-start", "sing-box")
        t0 = time.time()
        r = connect(c, idx, idx + 1)
        assert r["ok"] is False and r["err"] == "Ядро туннеля завершилось с ошибкой. Логи отправлены.", r
        assert time.time() - t0 < 8.0  # no 18-second wait
        wait_for(clean, 3, "nothing left")
    log = read_log()
    assert log.count("VPN: ядро туннеля завершилось при запуске — сообщаю об ошибке сразу, без 18 секунд ожидания") == 2
    assert "stand-in fault: refusing to start" in log  # the core's own words are quoted
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def scenario_xray_ends_at_start():
    skip_without_root()
    c = tun_client()
    ctl("core", "fail-start", "xray")
    r = connect(c, DE, 1)
    assert r["ok"] is False and r["err"] == "Ядро подключения завершилось с ошибкой. Логи отправлены.", r
    log = read_log()
    assert "VPN: ядро xray завершилось при запуске — жду не 18 секунд, а сразу сообщаю об ошибке" in log
    assert "VPN(TUN) connect:" not in log  # sing-box never started
    wait_for(clean, 3, "nothing left")
    # An xray that names a visited site and echoes the key and the local SOCKS
    # credentials before it fails: its error lines are quoted, masked.
    with open(os.path.join(app_dir(), "conn.json")) as f:
        accounts = [a for ib in json.load(f)["inbounds"] for a in ib.get("settings", {}).get("accounts", [])]
    assert accounts, "the TUN mode's xray inbound has credentials"
    ctl("core", "leak", "xray")
    r = connect(c, DE, 2)
    assert r["ok"] is False and r["err"] == "Ядро подключения завершилось с ошибкой. Логи отправлены.", r
    fail = [l for l in read_log().splitlines() if "VPN FAIL" in l and " xray ip=" in l]
    assert len(fail) == 2 and "Failed to start: main: stand-in fault: invalid UUID: ***" in fail[1], fail
    assert "socks account ***:*** in use" in fail[1] and "vless://***" in fail[1], fail
    assert_kept_out(fail[1], [world()["demo"]["uuid"], "leak-destination.example",
                              accounts[0]["user"], accounts[0]["pass"]])
    wait_for(clean, 3, "nothing left")
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def sb_addresses():
    with open(os.path.join(app_dir(), "sb.json")) as f:
        return json.load(f)["inbounds"][0]["address"]


def scenario_ipv6_retry():
    skip_without_root()
    c = tun_client()
    ctl("core", "die-ipv6")
    r = connect(c, DE, 1)
    assert r["ok"] is True, r
    log = read_log()
    assert "VPN: sing-box завершился при запуске туннеля с IPv6 — повторяю без IPv6" in log
    assert "VPN: туннель поднялся только без IPv6 — до перезапуска приложения IPv6 в туннеле не используется" in log
    assert sb_addresses() == ["172.18.0.1/30"]
    # noIPv6 stays: the next connect starts without IPv6 and needs no retry.
    c.call("goDisconnect", 2)
    c.result(2)
    r = connect(c, DE, 3)
    assert r["ok"] is True and sb_addresses() == ["172.18.0.1/30"], r
    assert read_log().count("повторяю без IPv6") == 1
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])
    wait_for(clean, 3, "nothing left")


def scenario_ipv6_xray_dead():
    skip_without_root()
    c = Client(scale="0.3")
    ctl("core", "die-after", "1", "xray")
    ctl("core", "die-ipv6", "4")
    r = connect(c, DE, 1)
    assert r["ok"] is False and r["err"] == "Ядро туннеля завершилось с ошибкой. Логи отправлены.", r
    assert "повторяю без IPv6" not in read_log()
    wait_for(clean, 5, "nothing left")
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def scenario_cancel_during_wait():
    skip_without_root()
    c = Client(scale="1")
    ctl("core", "stall", "sing-box")  # the tunnel never carries: the exit wait runs on
    c.call("goConnect", sub(), DE, "tun", 1)
    wait_for(lambda: "VPN(TUN) connect:" in read_log(), 15, "sing-box start")
    wait_for(device_up, 5, "the device")
    time.sleep(1.5)
    t0 = time.time()
    c.call("goCancelConnect")
    r = c.result(1)
    took = time.time() - t0
    assert r["ok"] is False and r["cancelled"] is True, r
    assert took < 1.5, took
    wait_for(clean, 3, "both cores, the device and the routes gone")
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def scenario_client_killed():
    skip_without_root()
    c = tun_client()
    assert connect(c, DE, 1)["ok"] is True
    c.kill()
    if CLIENT_USER:
        # The helper's core goes with its client's connection; the user's xray outlives the crash.
        wait_for(lambda: "its connection ended; TUN core stopped" in helper_log(), 10, "the helper stopping its core")
        wait_for(lambda: not device_up(), 10, "the tunnel gone with its client")
        assert [os.path.basename(exe) for _, exe in owned_cores()] == ["xray"], owned_cores()
    else:
        assert device_up(), "the cores outlive the crash"
    c2 = tun_client()
    wait_for(clean, 10, "the next start to leave nothing behind")
    assert c2.close() == 0


def wrapped_copy(name):
    """A copy of curl under another file name: its own process name for the rules."""
    path = os.path.join(os.environ["HOME"], "bin", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copy(shutil.which("curl"), path)
    return path


def trace_by(program):
    out = sh(program, "-s", "--noproxy", "*", "--max-time", "5", "https://1.1.1.1/cdn-cgi/trace", check=False).stdout
    return dict(ln.split("=", 1) for ln in out.splitlines() if "=" in ln).get("ip")


def scenario_split_apps():
    skip_without_root()
    # Linux program names carry no ending; the split lists store them as they are.
    inside, outside = wrapped_copy("curl-in"), wrapped_copy("curl-out")
    home, exit_ = world()["home"], world()["variants"][DE]["exit"]
    hy2_exit = world()["variants"][DE_HY2]["exit"]
    c = tun_client()
    assert c.call("goSplitSave", "apps", ["curl-in"], []) == "ok"
    assert json.loads(c.call("goSplitGet"))["apps"] == ["curl-in"]
    assert connect(c, DE, 1)["ok"] is True
    assert trace_by(inside) == exit_
    assert trace_by(outside) == home
    c.call("goSplitSave", "except", [], ["curl-out"])
    assert connect(c, DE_HY2, 2)["ok"] is True
    assert trace_by(inside) == hy2_exit
    assert trace_by(outside) == home
    # "all" keeps both lists but sends every program through the tunnel.
    c.call("goSplitSave", "all", ["curl-in"], ["curl-out"])
    assert connect(c, DE, 3)["ok"] is True
    assert trace_by(inside) == exit_
    assert trace_by(outside) == exit_
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])
    wait_for(clean, 3, "nothing left")


def ru_rule_outbound():
    with open(os.path.join(app_dir(), "sb.json")) as f:
        rules = json.load(f)["route"]["rules"]
    big = [r for r in rules if len(r.get("ip_cidr", [])) > 100]
    assert len(big) == 1, rules
    return big[0]["outbound"]


def scenario_country_routes():
    skip_without_root()
    for loc, want in (("RU", "direct"), ("DE", "proxy")):
        ctl("loc", loc)
        c = tun_client()
        assert connect(c, DE, 1)["ok"] is True
        assert ru_rule_outbound() == want, loc
        with open(os.path.join(app_dir(), "conn.json")) as f:
            assert "routing" not in json.load(f)  # the Xray tier carries no split logic
        assert c.close() == 0
        wait_for(clean, 3, "nothing left")


def scenario_not_admin():
    """Without the network capability the mode is refused before anything is torn down."""
    wrapper = os.path.join(os.environ["HOME"], "headless-noadmin")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec setpriv --bounding-set=-net_admin --inh-caps=-net_admin "
                f"{os.environ['ORBELLINE_HEADLESS']}\n")
    os.chmod(wrapper, 0o755)
    os.environ["ORBELLINE_HEADLESS"] = wrapper
    c = tun_client()
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    for req in (2, 3):
        r = connect(c, DE_HY2, req)
        assert r["ok"] is False and "прав администратора" in r["err"], r
        assert r["st"]["on"] is True and r["st"]["mode"] == "proxy" and r["st"]["idx"] == DE, r
    assert read_log().count("VPN: режим «Весь компьютер» недоступен") == 1
    assert "VPN переключение сервера…" not in read_log()
    assert not device_up()
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])


def scenario_download_survives_singbox_kill():
    """A plain program's download through a two-tier tunnel while sing-box is
    killed and restarted by the core watch. The download's TCP connection ends
    with the core that carried it (it ends in the core's network stack, as with
    any sing-box); the download survives because the program retries through
    the restarted tunnel, and completes with every byte right."""
    skip_without_root()
    size, rate = 1_500_000, 131072
    host = "www.google.com"
    url = f"https://{host}/__down?bytes={size}"
    # The same bytes as the download host sends anyone, fetched on the internet side.
    want = inet("curl", "-sf", "--noproxy", "*", url, text=False).stdout
    assert len(want) == size
    c = tun_client()
    r = connect(c, DE, 1)
    assert r["ok"] is True, r
    ctl("server", "DE", "slow", rate)
    out = os.path.join(os.environ["TW_DIR"], "download")
    t0 = time.time()
    curl = subprocess.Popen(["curl", "--no-progress-meter", "-f", "--noproxy", "*", "-o", out,
                             "--retry", "5", "--retry-all-errors", "--retry-delay", "1",
                             "--speed-limit", "1000", "--speed-time", "3", url],
                            stderr=subprocess.PIPE, text=True)
    wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 2 * rate, 20, "the download under way")
    sb = [pid for pid, exe in owned_cores() if exe.endswith("/sing-box")]
    assert len(sb) == 1, owned_cores()
    os.kill(sb[0], 9)
    restarted = "Туннель перезапущен автоматически (попытка 1). Соединение не прерывалось."
    wait_for(lambda: any(restarted in p for p in c.all_pushes), 30, "the restart's toast")
    err = curl.communicate(timeout=90)[1]
    took = time.time() - t0
    assert curl.returncode == 0, (curl.returncode, err)
    with open(out, "rb") as f:
        got = f.read()
    assert len(got) == size and got == want, (len(got), size)
    # Carried by the (throttled) server the whole way, never around the tunnel.
    assert took > size / rate, took
    assert json.loads(c.call("goConnState"))["idx"] == DE
    assert direct_trace()["ip"] == world()["variants"][DE]["exit"]
    # The restarted tunnel's configuration is written as privately as the first.
    assert_configs_private("conn.json", "sb.json")
    assert [n for n, _, _ in core_configs()].count("sb.json") >= 2, core_configs()
    print(f"FIGURE download of {size} bytes across a sing-box kill: {took:.1f} s; "
          f"program retries: {err.count('Will retry')}; " + " | ".join(ln for ln in err.splitlines() if "Warning" in ln))
    rc = c.close()
    assert rc == 0, (rc, read_log()[-1500:])
    wait_for(clean, 3, "nothing left")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    name = sys.argv[1]
    SCENARIOS[name]()
    print(f"ok {name}")
