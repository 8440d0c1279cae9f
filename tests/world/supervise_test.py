"""Supervision of a proxy-mode connection in the test world, through the
headless console: a core that dies, reconnection, stalls and the stall switch.
One scenario per run, named on the command line."""
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import (Client, assert_configs_private, ctl, gsettings, owned_cores, read_log, sub, wait_for,  # noqa: E402
                    world)

DE = 0      # "🇩🇪 Германия — Reality", xray
DE_HY2 = 1  # served by sing-box in proxy mode

FAIL_CLOSED = "VPN: ядро внезапно завершилось — аварийное отключение (fail-closed)"
RESTORED_TOAST = "VPN восстановлен автоматически."
GAVE_UP_TOAST = "Авто-переподключение не удалось. Нажмите «Подключиться» вручную."
STALLED = "VPN: туннель поднят, но трафик через него не проходит (2 проверки подряд без ответа)"
SWITCHED_TOAST = "Связь пропала — подключение восстановлено: "


def proxy_on():
    return (gsettings("mode") == "'manual'" and gsettings("host", "org.gnome.system.proxy.http") == "'127.0.0.1'"
            and gsettings("port", "org.gnome.system.proxy.http").endswith("10809"))


def proxy_off():
    return gsettings("mode") in ("'none'", "")


def parsed(c, name):
    """Arguments of every push of the named page function so far."""
    out = []
    for p in list(c.all_pushes):
        if p.startswith(name + "(") and p.endswith(")"):
            body = p[len(name) + 1:-1]
            out.append(json.loads("[" + body + "]"))
    return out


def events(c):
    """obConnRes pushes without a request number: the engine's own results."""
    return [a[0] for a in parsed(c, "obConnRes") if "req" not in a[0]]


def toasts(c):
    """[text, colour] of every toast so far."""
    return parsed(c, "toast")


def states(c):
    return [a[0] for a in parsed(c, "obConnState")]


def connect(c, idx=DE, req=1):
    c.call("goConnect", sub(), idx, "proxy", req)
    r = c.result(req)
    assert r["ok"] is True, r
    wait_for(proxy_on, 5, "the desktop proxy")
    cores = owned_cores()
    assert len(cores) == 1, cores
    return cores[0][0]


def kill_core(pid):
    os.kill(pid, signal.SIGKILL)
    return time.time()


def scenario_proxy_core_killed():
    """Fail-closed within a second, then the same server comes back by itself."""
    c = Client()
    pid = connect(c)
    t0 = kill_core(pid)
    wait_for(lambda: {"ok": False, "off": True} in events(c), 1.0, "the fail-closed result")
    wait_for(proxy_off, 1.0 - (time.time() - t0) + 0.3, "the desktop proxy restored")
    assert FAIL_CLOSED in read_log()
    # Reconnection: the same server, a new core, the page told with the state.
    wait_for(lambda: any(e.get("ok") for e in events(c)), 10, "the reconnection")
    back = [e for e in events(c) if e.get("ok")][0]
    assert back["st"]["on"] is True and back["st"]["idx"] == DE and back["idx"] == DE, back
    assert back["exit"] == world()["variants"][DE]["exit"], back
    wait_for(lambda: RESTORED_TOAST in [t[0] for t in toasts(c)], 2, "the reconnection toast")
    assert "VPN: авто-переподключение (попытка 1/3)…" in read_log()
    wait_for(proxy_on, 5, "the desktop proxy back")
    cores = owned_cores()
    assert len(cores) == 1 and cores[0][0] != pid, cores
    # The new core is watched as well: a second death is handled the same way.
    kill_core(cores[0][0])
    wait_for(lambda: sum(1 for e in events(c) if e.get("ok")) == 2, 10, "the second reconnection")
    assert read_log().count(FAIL_CLOSED) == 2
    rc = c.close()
    assert rc == 0, rc
    assert owned_cores() == [] and proxy_off()


def scenario_core_dies_after():
    """A core that ends by itself (exit 2 after a while) is treated like a killed one."""
    c = Client()
    ctl("core", "die-after", "1")
    connect(c)
    wait_for(lambda: {"ok": False, "off": True} in events(c), 5, "the fail-closed result")
    assert FAIL_CLOSED in read_log()
    wait_for(lambda: any(e.get("ok") for e in events(c)), 10, "the reconnection")
    rc = c.close()
    assert rc == 0, rc


def scenario_reconnect_fails_three_times():
    """Three failing attempts: one failure toast, no result of their own."""
    c = Client()
    pid = connect(c)
    ctl("server", "DE", "down")
    kill_core(pid)
    wait_for(lambda: GAVE_UP_TOAST in [t[0] for t in toasts(c)], 30, "the failure toast")
    time.sleep(1)
    log = read_log()
    for n in (1, 2, 3):
        assert f"VPN: авто-переподключение (попытка {n}/3)…" in log, log
    assert "попытка 4/3" not in log
    assert [t[0] for t in toasts(c)].count(GAVE_UP_TOAST) == 1, toasts(c)
    assert events(c) == [{"ok": False, "off": True}], events(c)
    assert owned_cores() == [] and proxy_off()
    rc = c.close()
    assert rc == 0, rc


def scenario_disconnect_during_pause():
    """The user's Disconnect in the pause before the first attempt ends reconnection silently."""
    c = Client(scale="1")
    pid = connect(c)
    kill_core(pid)
    wait_for(lambda: events(c), 2, "the fail-closed result")
    c.call("goDisconnect", 2)
    r = c.result(2)
    assert r["ok"] is True and r["off"] is True and r["st"]["on"] is False, r
    time.sleep(5)  # past the 4-second pause
    assert "авто-переподключение" not in read_log()
    assert toasts(c) == [] and events(c) == [{"ok": False, "off": True}], (toasts(c), events(c))
    assert owned_cores() == [] and proxy_off()
    rc = c.close()
    assert rc == 0, rc


def scenario_disconnect_during_attempt():
    """Disconnect while a reconnection attempt hangs: it gives way, no further attempt, no toast."""
    c = Client(scale="1")
    pid = connect(c)
    ctl("server", "DE", "blackhole")
    kill_core(pid)
    wait_for(lambda: "VPN: авто-переподключение (попытка 1/3)…" in read_log(), 8, "the first attempt")
    wait_for(lambda: "VPN(Proxy) connect:" in read_log().split("попытка 1/3")[-1], 8, "the attempt's core")
    t0 = time.time()
    c.call("goDisconnect", 2)
    r = c.result(2)
    assert time.time() - t0 < 2, time.time() - t0
    assert r["ok"] is True and r["off"] is True, r
    assert "VPN: авто-переподключение прервано — выполняется команда пользователя" in read_log()
    time.sleep(5)
    assert "попытка 2/3" not in read_log()
    assert toasts(c) == [], toasts(c)
    assert owned_cores() == [] and proxy_off()
    rc = c.close()
    assert rc == 0, rc


def scenario_connect_elsewhere_during_pause():
    """The user connects to another server in the pause: reconnection ends without an attempt."""
    c = Client(scale="1")
    pid = connect(c)
    kill_core(pid)
    wait_for(lambda: events(c), 2, "the fail-closed result")
    c.call("goConnect", sub(), DE_HY2, "proxy", 2)
    r = c.result(2)
    assert r["ok"] is True and r["idx"] == DE_HY2, r
    time.sleep(5)
    assert "авто-переподключение" not in read_log()
    assert toasts(c) == []
    cores = owned_cores()
    assert len(cores) == 1 and cores[0][1].endswith("/sing-box"), cores
    rc = c.close()
    assert rc == 0, rc


def scenario_exit_during_pause():
    """Leaving the application in the pause ends reconnection before any attempt."""
    c = Client(scale="1")
    pid = connect(c)
    kill_core(pid)
    wait_for(lambda: events(c), 2, "the fail-closed result")
    t0 = time.time()
    rc = c.close()
    assert rc == 0, rc
    assert time.time() - t0 < 3, time.time() - t0
    assert "авто-переподключение" not in read_log()
    assert owned_cores() == [] and proxy_off()


def scenario_stall_then_recovers():
    """Two failed probes declare a stall; a passing probe clears it."""
    c = Client(extra_env={})
    c.call("goSetAutoSwitch", "0")
    connect(c)
    ctl("server", "DE", "blackhole")
    wait_for(lambda: {"stalled": True} in states(c), 20, "the stall")
    assert STALLED in read_log()
    ctl("server", "DE", "up")
    wait_for(lambda: {"stalled": False} in states(c), 20, "the stall to clear")
    assert "VPN: связь через туннель снова отвечает" in read_log()
    assert json.loads(c.call("goConnState"))["stalled"] is False
    rc = c.close()
    assert rc == 0, rc


def scenario_stall_switch():
    """A black-holed server: stalled, then the stall switch moves to a server that proves its exit."""
    c = Client()
    connect(c)
    ctl("server", "DE", "blackhole")
    wait_for(lambda: {"stalled": True} in states(c), 20, "the stall")
    wait_for(lambda: any(e.get("ok") for e in events(c)), 60, "the switch")
    sw = [e for e in events(c) if e.get("ok")][0]
    assert sw["quiet"] is True and sw["st"]["on"] is True, sw
    idx = sw["st"]["idx"]
    assert idx not in (DE, DE_HY2), sw
    assert sw["st"]["exit"] == world()["variants"][idx]["exit"], sw
    # The toast follows the result.
    wait_for(lambda: any(t[0].startswith(SWITCHED_TOAST) and t[1] == "var(--ok)" for t in toasts(c)), 2,
             "the switch's toast")
    assert ["Связь через VPN пропала — переключаюсь на рабочий сервер…", "#e0b34a"] in toasts(c), toasts(c)
    assert {"recovering": True} in states(c) and {"recovering": False} not in states(c)
    log = read_log()
    assert "VPN: связь через туннель не отвечает около полутора минут — проверяю серверы" in log
    assert "VPN: автосмена сервера: 🇩🇪 Германия — Reality → " in log
    st = json.loads(c.call("goConnState"))
    assert st["on"] is True and st["idx"] == idx and st["recovering"] is False and st["stalled"] is False, st
    # The probe cores are gone and their files removed.
    assert len(owned_cores()) == 1, owned_cores()
    assert not [f for f in os.listdir(os.path.join(os.environ["XDG_DATA_HOME"], "OrbellineTester"))
                if f.startswith("probe")]
    assert_configs_private("probe", "conn")
    rc = c.close()
    assert rc == 0, rc


def scenario_autoswitch_off():
    """With automatic switching off a stall is shown and never switched."""
    c = Client()
    c.call("goSetAutoSwitch", "0")
    connect(c)
    ctl("server", "DE", "blackhole")
    wait_for(lambda: {"stalled": True} in states(c), 20, "the stall")
    # Past the first two trigger points (k = 3 and 7) at a tenth of the time.
    time.sleep(20)
    assert "проверяю серверы" not in read_log()
    assert events(c) == [] and len(owned_cores()) == 1
    assert json.loads(c.call("goConnState"))["idx"] == DE
    rc = c.close()
    assert rc == 0, rc


def scenario_all_servers_dead():
    """Nothing answers: the connection is left up and the internet-down line is logged."""
    c = Client()
    connect(c)
    for label in ("DE", "SE", "PL", "LT", "RU"):
        ctl("server", label, "blackhole")
    wait_for(lambda: "похоже, пропал интернет" in read_log(), 60, "the internet-down line")
    assert events(c) == []
    st = json.loads(c.call("goConnState"))
    assert st["on"] is True and st["idx"] == DE, st
    rc = c.close()
    assert rc == 0, rc


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    name = sys.argv[1]
    SCENARIOS[name]()
    print(f"ok {name}")
