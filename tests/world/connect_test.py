"""Proxy-mode connections end to end in the test world, through the headless
console: one scenario per run, named on the command line."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import (Client, app_dir, assert_configs_private, assert_kept_out, ctl, gsettings, lock_free,  # noqa: E402
                    owned_cores, read_log, sh, sub, wait_for, world)

DE = 0        # "🇩🇪 Германия — Reality"
DE_HY2 = 1    # "🇩🇪 Германия — Hysteria2 :443", served by sing-box in proxy mode


def proxy_on():
    return (gsettings("mode") == "'manual'" and gsettings("host", "org.gnome.system.proxy.http") == "'127.0.0.1'"
            and gsettings("port", "org.gnome.system.proxy.http").endswith("10809"))


def proxy_off():
    return gsettings("mode") in ("'none'", "")


def scenario_roundtrip():
    c = Client()
    c.call("goSetSub", sub())
    for idx, core in ((DE, "xray"), (DE_HY2, "sing-box")):
        assert c.call("goConnect", sub(), idx, "proxy", 10 + idx) == ""
        r = c.result(10 + idx)
        assert r["ok"] is True, r
        assert r["exit"] == world()["variants"][idx]["exit"], r
        assert r["idx"] == idx and r["st"]["on"] is True and r["st"]["mode"] == "proxy", r
        assert proxy_on(), gsettings("mode")
        cores = owned_cores()
        assert len(cores) == 1 and cores[0][1].endswith("/" + core), cores
    # The same server in the same mode again: answered at once, nothing touched.
    pid = owned_cores()[0][0]
    c.call("goConnect", sub(), DE_HY2, "proxy", 20)
    r = c.result(20)
    assert r["ok"] is True and r.get("already") is True, r
    assert owned_cores()[0][0] == pid
    c.call("goDisconnect", 21)
    r = c.result(21)
    assert r["ok"] is True and r["off"] is True and r["st"]["on"] is False and r["st"]["idx"] == -1, r
    assert proxy_off(), gsettings("mode")
    assert owned_cores() == []
    log = read_log()
    assert "VPN переключение сервера…" in log and "VPN ON (proxy)" in log and "VPN OFF" in log
    assert_configs_private("conn.json", "conn-hy.json")
    assert c.close() == 0


def scenario_core_fails_at_start():
    c = Client()
    ctl("core", "fail-start")
    c.call("goConnect", sub(), DE, "proxy", 1)
    r = c.result(1)
    assert r == {**r, "ok": False, "err": "Ядро подключения завершилось с ошибкой. Логи отправлены.", "conflict": ""}, r
    fail = [l for l in read_log().splitlines() if "VPN(Proxy) FAIL" in l]
    assert fail and "ядро завершилось сразу после запуска" in fail[0], fail
    # The core's own last words are quoted.
    assert fail[0].rstrip().split(" | ")[-1].strip(), fail
    assert proxy_off() and owned_cores() == []
    # A core that names a visited site and echoes the key before it fails: its error
    # lines are quoted with the key masked; the site and the key reach neither the log
    # nor the service.
    ctl("core", "leak")
    c.call("goConnect", sub(), DE, "proxy", 2)
    r = c.result(2)
    assert r["ok"] is False, r
    fail = [l for l in read_log().splitlines() if "VPN(Proxy) FAIL" in l]
    assert len(fail) == 2 and fail[1].endswith("Failed to start: main: stand-in fault: invalid UUID: ***"), fail
    assert "vless://***" in fail[1], fail
    assert_kept_out(fail[1], [world()["demo"]["uuid"], "leak-destination.example"])
    c.close()


def scenario_port_never_opens():
    c = Client()
    ctl("core", "no-port")
    t0 = time.time()
    c.call("goConnect", sub(), DE, "proxy", 1)
    r = c.result(1)
    assert r["ok"] is False and r["err"] == "не подключилось (см. логи)", r
    assert time.time() - t0 >= 0.8  # the 8-second wait, at a tenth of the time
    assert "ядро не поднялось" in read_log()
    assert proxy_off() and owned_cores() == []
    c.close()


def scenario_inactive_key():
    c = Client()
    key = world()["keys"]["inactive"][0]
    c.call("goConnect", key, DE, "proxy", 1)
    r = c.result(1)
    assert r["ok"] is False and r["err"] == "не подключилось (см. логи)", r
    assert "туннель не встал (ключ неактивен?)" in read_log()
    assert proxy_off() and owned_cores() == []
    c.close()


def scenario_blackhole():
    c = Client()
    ctl("server", "DE", "blackhole")
    t0 = time.time()
    c.call("goConnect", sub(), DE, "proxy", 1)
    r = c.result(1, timeout=40)
    took = time.time() - t0
    assert r["ok"] is False and r["err"] == "не подключилось (см. логи)", r
    # Each probe phase has one budget (20 s, at least 1 s once scaled).
    assert took < 3 * 2.0 + 3, took
    assert proxy_off() and owned_cores() == []
    c.close()


def start_hanging_connect(c, req):
    """A connect whose exit check hangs on a black-holed server."""
    ctl("server", "DE", "blackhole")
    c.call("goConnect", sub(), DE, "proxy", req)
    wait_for(lambda: "VPN(Proxy) connect:" in read_log(), 10, "the core start")
    wait_for(proxy_on, 10, "the desktop proxy")


def scenario_cancel_during_exit_probe():
    c = Client(scale="1")  # real budgets: the cancel, not a time-out, must end it
    start_hanging_connect(c, 1)
    assert c.call("goConnState") == '{"busy":true}'
    t0 = time.time()
    c.call("goCancelConnect")
    r = c.result(1)
    took = time.time() - t0
    assert r["ok"] is False and r["cancelled"] is True, r
    assert took < 0.5, took
    assert "VPN: запрошена отмена подключения" in read_log()
    assert "VPN: подключение отменено пользователем" in read_log()
    assert proxy_off() and owned_cores() == []
    c.close()


def scenario_two_connects():
    c = Client()
    c.call("goConnect", sub(), DE, "proxy", 1)
    time.sleep(0.01)
    c.call("goConnect", sub(), DE_HY2, "proxy", 2)
    first, second = c.result(1), c.result(2)
    assert first["ok"] is False and first["cancelled"] is True, first
    assert second["ok"] is True and second["idx"] == DE_HY2, second
    assert len(owned_cores()) == 1
    c.close()
    assert owned_cores() == [] and proxy_off()


def scenario_disconnect_during_connect():
    c = Client(scale="1")
    start_hanging_connect(c, 1)
    c.call("goDisconnect", 2)
    first, second = c.result(1), c.result(2)
    assert first.get("cancelled") is True, first
    assert second == {**second, "ok": True, "off": True}, second
    assert proxy_off() and owned_cores() == []
    c.close()


def scenario_crash_repair():
    home = os.environ["HOME"]
    # A user's own program named xray, outside appDir, must survive everything.
    os.makedirs(f"{home}/bin", exist_ok=True)
    shutil.copy("/bin/sleep", f"{home}/bin/xray")
    users_xray = subprocess.Popen([f"{home}/bin/xray", "300"])
    c = Client()
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    stale = owned_cores()
    assert len(stale) == 1
    c.kill()  # SIGKILL: no clean-up runs
    assert proxy_on(), "the crash leaves the proxy on"
    assert all(os.path.exists(f"/proc/{pid}") for pid, _ in stale), "the core outlives the crash"
    c2 = Client()
    wait_for(lambda: read_log().count("старт (webview2)") == 2, 10, "the second start")
    log = read_log()
    assert "Старт: снят системный прокси, оставшийся включённым после аварийного завершения прошлого сеанса" in log
    assert proxy_off()
    wait_for(lambda: owned_cores() == [], 5, "the stale core to end")
    assert users_xray.poll() is None, "the user's own xray was killed"
    assert c2.close() == 0
    assert users_xray.poll() is None
    users_xray.kill()


# ---- the user's own desktop proxy survives the client

PROXY = "org.gnome.system.proxy"
WPAD = "'http://wpad.corp.example/wpad.dat'"
SAVED = "proxy-saved.json"


def gset(key, value, schema=PROXY):
    subprocess.run(["gsettings", "set", schema, key, value], check=True)


def desktop():
    """Every value ours overwrites, and the autoconfig URL it never touches."""
    return {f"{schema.rsplit('.', 1)[-1]}.{key}": gsettings(key, schema)
            for schema, keys in ((PROXY, ("mode", "autoconfig-url")),
                                 (PROXY + ".http", ("host", "port")), (PROXY + ".https", ("host", "port")))
            for key in keys}


def mode_of(path):
    return os.stat(path).st_mode & 0o777


def connect_ok(c, idx, req):
    assert c.call("goConnect", sub(), idx, "proxy", req) == ""
    r = c.result(req)
    assert r["ok"] is True and "warn" not in r and "warn" not in r["st"], r
    assert proxy_on(), desktop()
    return r


def scenario_user_auto_proxy_survives():
    gset("mode", "auto")
    gset("autoconfig-url", WPAD)
    before = desktop()
    c = Client()
    connect_ok(c, DE, 1)
    # What ours replaced is kept, for the owner only, beside the key-bearing configuration.
    assert mode_of(app_dir()) == 0o700
    assert mode_of(os.path.join(app_dir(), SAVED)) == 0o600
    assert mode_of(os.path.join(app_dir(), "conn.json")) == 0o600
    c.call("goDisconnect", 2)
    assert c.result(2)["off"] is True
    assert desktop() == before, desktop()
    assert not os.path.exists(os.path.join(app_dir(), SAVED))
    # Signing out takes the configuration, which carries the key, with it.
    assert c.call("goLogout") == "ok"
    assert not os.path.exists(os.path.join(app_dir(), "conn.json"))
    assert c.close() == 0
    assert desktop() == before


def scenario_user_manual_proxy_survives():
    gset("host", "'proxy.corp.example'", PROXY + ".http")
    gset("port", "3128", PROXY + ".http")
    gset("host", "'tls.corp.example'", PROXY + ".https")
    gset("port", "3129", PROXY + ".https")
    gset("mode", "manual")
    before = desktop()
    c = Client()
    connect_ok(c, DE_HY2, 1)
    assert mode_of(os.path.join(app_dir(), "conn-hy.json")) == 0o600
    # The way out here is the client's own shutdown.
    assert c.close() == 0
    assert desktop() == before, desktop()
    assert not os.path.exists(os.path.join(app_dir(), SAVED))


def scenario_kill_then_start_restores_user_proxy():
    gset("mode", "auto")
    gset("autoconfig-url", WPAD)
    before = desktop()
    c = Client()
    connect_ok(c, DE, 1)
    c.kill()  # SIGKILL: no clean-up runs
    assert proxy_on(), "the crash leaves ours in place"
    c2 = Client()
    wait_for(lambda: read_log().count("старт (webview2)") == 2, 10, "the second start")
    assert "Старт: снят системный прокси, оставшийся включённым после аварийного завершения прошлого сеанса" in read_log()
    assert desktop() == before, desktop()
    assert not os.path.exists(os.path.join(app_dir(), SAVED))
    assert c2.close() == 0
    assert desktop() == before


def scenario_no_settings_store_warns():
    before = desktop()
    c = Client(extra_env={"GSETTINGS_BACKEND": "memory"})
    c.call("goConnect", sub(), DE, "proxy", 1)
    r = c.result(1)
    # The tunnel is up for programs set up by hand; the user is told browsers go around it.
    assert r["ok"] is True and r["st"]["on"] is True, r
    assert "браузеры идут мимо VPN" in r["warn"] and r["st"]["warn"] == r["warn"], r
    assert json.loads(c.call("goConnState"))["warn"] == r["warn"]
    log = read_log()
    assert "VPN(Proxy): системный прокси не включён (gsettings: no settings store (GMemorySettingsBackend))" in log, log
    assert desktop() == before
    # The way out here is the client's own shutdown, with nothing to give back.
    assert c.close() == 0
    assert desktop() == before
    assert owned_cores() == []


def scenario_end_signals():
    """Each end signal runs the shutdown: the desktop proxy is as it was, the
    core is gone, the instance lock is free."""
    before = gsettings("mode")
    for n, sig in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
        c = Client()
        c.call("goConnect", sub(), DE, "proxy", 1)
        assert c.result(1)["ok"] is True
        assert proxy_on() and len(owned_cores()) == 1 and not lock_free()
        c.signal(sig)
        assert c.wait() == 0, sig
        assert gsettings("mode") == before, (sig, gsettings("mode"), before)
        assert owned_cores() == [], sig
        assert lock_free(), sig
        assert read_log().count("Выход: получен сигнал " + sig.name) == 1, sig


def scenario_second_signal_ends_at_once():
    """A second signal while the shutdown waits for a log upload ends the
    process at once, with the signal's status."""
    for base in ("first-base", "second-base"):
        ctl("service", base, "stall", "path=/api/applog")
    c = Client(scale="1")
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    c.call("goJsError", "ship the log now")  # uploads that hang on the stalled service
    c.signal(signal.SIGTERM)
    wait_for(lambda: "Выход: получен сигнал SIGTERM" in read_log(), 10, "the shutdown to begin")
    # The shutdown restores the machine before it waits for anything.
    wait_for(lambda: owned_cores() == [] and proxy_off(), 10, "the teardown")
    c.signal(signal.SIGTERM)
    assert c.wait(timeout=5) == 128 + signal.SIGTERM
    assert lock_free()


def app_files():
    """Every file of appDir with its content and modification time."""
    out = {}
    for root, _, names in os.walk(app_dir()):
        for n in names:
            p = os.path.join(root, n)
            try:
                with open(p, "rb") as f:
                    out[p] = (f.read(), os.stat(p).st_mtime_ns)
            except OSError:
                out[p] = None
    return out


def table():
    """Our firewall table as nft lists it, or None."""
    r = sh("nft", "list", "table", "inet", "orbelline", check=False)
    return r.stdout if r.returncode == 0 else None


def scenario_second_start_without_window():
    """A second start while the first holds the lock and has no window (the
    headless one never has): it asks over the rounds, then ends with the
    reason and a failing status. It repairs nothing and touches nothing of the
    first's: the kill-switch table, the hosts block, the desktop proxy, the
    cores, the files of appDir. Tried with the first disconnected behind its
    block, then connected."""
    def second_start(what):
        before = (table(), open("/etc/hosts", "rb").read(), owned_cores(), gsettings("mode"), app_files())
        env = dict(os.environ)
        env["ORBELLINE_TIME_SCALE"] = "0.1"
        second = subprocess.run([os.environ["ORBELLINE_HEADLESS"]], input='["goDisconnect", 9]\n', capture_output=True,
                                text=True, env=env, timeout=60)
        assert second.returncode == 1, (what, second.returncode, second.stderr)
        assert "Orbelline уже запущен, но не отвечает" in second.stderr, (what, second.stderr)
        assert second.stdout == "", (what, "the second served a binding")
        after = (table(), open("/etc/hosts", "rb").read(), owned_cores(), gsettings("mode"), app_files())
        assert after[:4] == before[:4], (what, before[:4], after[:4])
        files = set(before[4]) | set(after[4])
        changed = {p for p in files if before[4].get(p) != after[4].get(p)}
        # The first's own log may have grown meanwhile; nothing else may change.
        assert changed <= {os.path.join(app_dir(), "Orbelline.log")}, (what, changed)
        assert read_log().count("старт (webview2)") == 1, what
        assert not lock_free(), what

    first = Client(scale="1")
    wait_for(lambda: "старт (webview2)" in read_log(), 30, "the start")
    first.call("goKillSwitch", "1")
    wait_for(lambda: table() is not None, 30, "the block")
    assert first.call("goRobloxGuard", "1") == "ok"
    wait_for(lambda: "ORBELLINE-ROBLOX-BLOCK-BEGIN" in open("/etc/hosts").read(), 10, "the hosts block")
    second_start("disconnected, blocked")
    first.call("goConnect", sub(), DE, "proxy", 1)
    assert first.result(1)["ok"] is True
    assert proxy_on() and len(owned_cores()) == 1
    second_start("connected")
    assert json.loads(first.call("goConnState"))["on"] is True
    assert first.close() == 0
    assert owned_cores() == [] and proxy_off() and lock_free()
    assert "ORBELLINE-ROBLOX-BLOCK-BEGIN" not in open("/etc/hosts").read()


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    name = sys.argv[1]
    SCENARIOS[name]()
    print(f"ok {name}")
