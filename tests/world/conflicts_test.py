"""Other VPN clients and DPI tools beside the client, in the test world: stand-in
programs (copies of harmless ones under a known client's file name) and foreign
tunnel interfaces in the client namespace. One scenario per run."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import CLIENT_USER, Client, app_dir, client_ids, ctl, owned_cores, read_log, sub, wait_for  # noqa: E402

DE = 0
EMPTY = {"hard": [], "soft": []}
BIN = tempfile.mkdtemp(prefix="foreign.", dir=os.environ.get("TW_DIR"))
os.chmod(BIN, 0o755)  # a client of another user runs its copy from here


def stand_in(name, program="/bin/sleep", where=BIN):
    """A copy of a harmless program under the given file name."""
    path = os.path.join(where, name)
    os.makedirs(where, exist_ok=True)
    shutil.copy(program, path)
    os.chmod(path, 0o755)
    return path


def run(path, *args):
    # argv[0] and the short name say something else: only the file name counts.
    return subprocess.Popen([path, *args], executable=path) if args else subprocess.Popen(
        ["innocent", "600"], executable=path)


def reports(c):
    return [json.loads(p[len("obConflicts("):-1]) for p in list(c.all_pushes) if p.startswith("obConflicts(")]


def poll_report(c, want, timeout=10):
    """Calls goConflicts the way the page does until the pushed report is want."""
    def seen():
        c.call("goConflicts")
        return reports(c) and reports(c)[-1] == want
    wait_for(seen, timeout, f"report {want}, got {reports(c)}")


def tunnel(name, addr):
    r = subprocess.run(["ip", "tuntap", "add", "dev", name, "mode", "tun"], capture_output=True)
    if r.returncode != 0:
        print("no TUN device here:", r.stderr.decode(), file=sys.stderr)
        sys.exit(77)
    subprocess.run(["ip", "addr", "add", addr, "dev", name], check=True)
    subprocess.run(["ip", "link", "set", name, "up"], check=True)


def scenario_foreign_tunnel():
    c = Client()
    c.call("goSetSub", sub())
    # The first call answers the empty report at once and starts a refresh.
    assert json.loads(c.call("goConflicts")) == EMPTY
    time.sleep(1.5)
    assert reports(c) == [], "an unchanged report is not pushed"
    # A tunnel without an IPv4 address, and one that is down, are no conflict.
    tunnel("tun8", "fd00:66::2/64")
    subprocess.run(["ip", "tuntap", "add", "dev", "wg5", "mode", "tun"], check=True)
    subprocess.run(["ip", "addr", "add", "10.77.0.2/24", "dev", "wg5"], check=True)
    tunnel("tun7", "10.66.0.2/24")
    poll_report(c, {"hard": ["другой VPN (tun7)"], "soft": []})
    # A known client running names it.
    vpn = run(stand_in("nordvpnd"))
    try:
        poll_report(c, {"hard": ["NordVPN"], "soft": []})
        ctl("core", "fail-start")
        c.call("goConnect", sub(), DE, "proxy", 1)
        r = c.result(1)
        assert r["ok"] is False and r["conflict"] == "NordVPN", r
        assert r["err"] == "Мешает программа: NordVPN. Отключите её и попробуйте снова.", r
        fail = [ln for ln in read_log().splitlines() if "VPN(Proxy) FAIL" in ln]
        assert fail and "| конфликт: NordVPN |" in fail[-1], fail
        assert owned_cores() == []
    finally:
        vpn.kill()
        vpn.wait()
    # The tunnel gone: the report empties again.
    subprocess.run(["ip", "link", "del", "tun7"], check=True)
    poll_report(c, EMPTY)
    assert c.close() == 0


def scenario_dpi_tool():
    c = Client()
    tools = [run(stand_in("nfqws")), run(stand_in("ciadpi"))]
    # A longer name that merely contains a tool's name is not the tool.
    other = run(stand_in("tpws-helper"))
    try:
        poll_report(c, {"hard": [], "soft": ["zapret", "ByeDPI"]})
        assert json.loads(c.call("goConflicts")) == {"hard": [], "soft": ["zapret", "ByeDPI"]}
    finally:
        for p in tools:
            p.kill()
            p.wait()
    poll_report(c, EMPTY)
    assert other.poll() is None
    other.kill()
    other.wait()
    assert c.close() == 0


def scenario_killvpn():
    # The client itself runs under a listed client's file name: it must not stop itself.
    # Run as its user, the stopping is the helper's, which spares the asking client likewise.
    own = stand_in("hiddify", os.environ["ORBELLINE_HEADLESS"], os.path.join(BIN, "own"))
    os.environ["ORBELLINE_HEADLESS"] = own
    c = Client()
    c.call("goSetSub", sub())
    assert c.call("goKillVpnState") == "0"
    vpn = run(stand_in("openvpn"))
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    assert vpn.poll() is None, "stopped with the setting off"
    assert "Другие VPN/прокси" not in read_log()
    c.call("goDisconnect", 2)
    c.result(2)

    assert c.call("goKillVpn", "true") == ""
    assert c.call("goKillVpnState") == "1"
    # A client that shrugs off TERM, started under Wine's loader name with a Windows argv[0].
    stubborn = subprocess.Popen(["C:\\Program Files\\v2rayN\\v2rayN.exe", "-c", "trap '' TERM; while :; do sleep 0.1; done"],
                                executable=stand_in("wine64-preloader", "/bin/bash"))
    warp = run(stand_in("warp-svc"))
    # Another user's client: stopped only because the client runs as root here,
    # or through the helper when it runs as its user (the root-run ones above too).
    other = None
    if os.environ.get("TW_ROOT") == "1":
        daemon = stand_in("expressvpnd", where=os.path.join(BIN, "shared"))
        os.chmod(os.path.join(BIN, "shared"), 0o755)
        uid = 65533 if CLIENT_USER and client_ids()[0] == 65534 else 65534
        other = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", daemon, "600"])
    # What the client keeps in its own directory is its own, whatever its name.
    ours = run(stand_in("openvpn", where=os.path.join(app_dir(), "tools")))
    time.sleep(0.3)
    c.call("goConnect", sub(), DE, "proxy", 3)
    r = c.result(3)
    assert r["ok"] is True, r
    for p in (vpn, stubborn, warp) + ((other,) if other else ()):
        assert p.poll() is not None, f"{p.args} survived"
    assert ours.poll() is None and c.proc.poll() is None
    log = read_log().splitlines()
    stopped = [i for i, ln in enumerate(log) if "Другие VPN/прокси: остановлены:" in ln]
    assert len(stopped) == 1, log
    for name in (f"openvpn (pid {vpn.pid})", f"v2rayN.exe (pid {stubborn.pid})", f"warp-svc (pid {warp.pid})"):
        assert name in log[stopped[0]], log[stopped[0]]
    if other:
        assert f"expressvpnd (pid {other.pid})" in log[stopped[0]], log[stopped[0]]
    assert f"pid {ours.pid}" not in log[stopped[0]] and "hiddify" not in log[stopped[0]]
    # Stopped before the cores start.
    started = [i for i, ln in enumerate(log) if "VPN ON (proxy)" in ln]
    assert started and stopped[0] < started[-1], log
    assert "Другие VPN/прокси: отключены перед подключением (как Happ)" in log[stopped[0] + 1]
    assert "Отключать другие VPN перед подключением: ВКЛ" in read_log()
    assert len(owned_cores()) == 1
    ours.kill()
    ours.wait()
    assert c.close() == 0


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
