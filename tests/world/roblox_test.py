"""The Roblox guard in the test world: stand-in Roblox programs (copies of harmless
ones under Roblox's file names) and the world's own hosts file (bound over
/etc/hosts in the client namespace). One scenario per run. The client runs with
real budgets, so the guard ticks every 1.2 s as it does for a user."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import (CLIENT_USER, Client, app_dir, as_client_user, helper_log, processes_named,  # noqa: E402
                    read_log, sh, sub, wait_for)

DE = 0
HOSTS = os.path.join(os.environ["TW_DIR"], "hosts")
BIN = tempfile.mkdtemp(prefix="roblox.", dir=os.environ.get("TW_DIR"))
os.chmod(BIN, 0o755)  # the games run as the client's user
BEGIN, END = "# ORBELLINE-ROBLOX-BLOCK-BEGIN", "# ORBELLINE-ROBLOX-BLOCK-END"
DOMAINS = json.load(open(os.path.join(os.path.dirname(__file__), "../../deploy/testworld.json")))["domains"]["roblox"]
BLOCK = (BEGIN + "\r\n" + "".join("127.0.0.1 %s\r\n" % d for d in DOMAINS) + END + "\r\n").encode()
TICK = 1.2
# One tick, plus the scan and the stop of a loaded machine.
CLOSE_LIMIT = TICK + 0.3
NOT_CONNECTED = "Для Roblox подключите VPN в режиме TUN."
PROXY = "Proxy не туннелирует весь трафик Roblox. Выберите режим TUN и переподключитесь."
NOT_IN_ROUTE = ("Roblox не включён в активный TUN-маршрут. Добавьте его в выбранные приложения или уберите из "
                "исключений и переподключитесь.")


def stand_in(name, program="/bin/sleep"):
    where = os.path.join(BIN, os.path.basename(program))
    os.makedirs(where, exist_ok=True)
    path = os.path.join(where, name)
    if not os.path.exists(path):
        shutil.copy(program, path)
        os.chmod(path, 0o755)
    return path


def start(name, argv0=None):
    """A stand-in running for 10 minutes; argv[0] says something else unless told."""
    path = stand_in(name)
    return subprocess.Popen([argv0 or "innocent", "600"], executable=path, **as_client_user())


def start_wine(exe_name):
    """A Windows program as Wine runs it: Wine's loader image, the program's path as argv[0]."""
    return subprocess.Popen(["C:\\Program Files (x86)\\Roblox\\Versions\\version-1\\" + exe_name, "600"],
                            executable=stand_in("wine64-preloader"), **as_client_user())


def start_with_child(name):
    """A stand-in that started a helper of its own (the helper has an unrelated name)."""
    child = stand_in("rbx-helper")
    return subprocess.Popen(["innocent", "-c", '"$0" 600 & wait', child], executable=stand_in(name, "/bin/sh"),
                            **as_client_user())


def hosts():
    with open(HOSTS, "rb") as f:
        return f.read()


def set_hosts(data):
    with open(HOSTS, "wb") as f:
        f.write(data)


def warnings(c):
    out = []
    for p in list(c.all_pushes):
        if p.startswith("try{robloxBlocked("):
            out.append(json.loads(p[len("try{robloxBlocked("):-len(")}catch(e){}")]))
    return out


def closed_within(proc, limit):
    """Seconds until the process ended; fails past the limit."""
    t0 = time.time()
    while proc.poll() is None:
        if time.time() - t0 > limit:
            proc.kill()
            proc.wait()
            raise AssertionError(f"{proc.args[0]} still running after {limit} s")
        time.sleep(0.005)
    return time.time() - t0


def client():
    return Client(scale="1")


def guard(c, on):
    t0 = time.time()
    assert c.call("goRobloxGuard", "1" if on else "0") == "ok"
    return time.time() - t0


def log_count(text):
    return read_log().count(text)


def scenario_closes_and_tells():
    """Guard on, not connected: the block is put first, every Roblox program is
    closed within a tick with what it started, the page is told once per stretch."""
    original = hosts()
    c = client()
    assert c.call("goRobloxGuardState") == "0"
    guard(c, True)
    assert c.call("goRobloxGuardState") == "1"
    wait_for(lambda: hosts() == BLOCK + original, 2 * TICK + 1, "the block at the top of the world's hosts file")
    # It resolves: every Roblox name now leads nowhere.
    for d in DOMAINS:
        assert sh("getent", "hosts", d).stdout.split()[0] == "127.0.0.1", d
    assert warnings(c) == [], "nothing closed, nothing told"
    assert not CLIENT_USER or "hosts-block: done, changed" in helper_log(), helper_log()
    # Others with names merely like Roblox's are left alone.
    others = [start("robloxplayerbeta"), start("RobloxPlayerBeta.exe.old"), start("sober-helper")]
    times = []
    player = start_with_child("RobloxPlayerBeta.exe")
    time.sleep(0.2)
    helpers = [pid for pid, _ in processes_named("rbx-helper")]
    assert len(helpers) == 1, helpers
    times.append(closed_within(player, CLOSE_LIMIT))
    wait_for(lambda: processes_named("rbx-helper") == [], 1.5, "the program's own helper closed with it")
    wait_for(lambda: warnings(c) == [NOT_CONNECTED], 2, "one notice")
    # Started again at once: closed again, no second notice.
    for proc in (start("RobloxPlayerBeta.exe"), start_wine("RobloxStudioBeta.exe"), start("sober"),
                 start("Bloxstrap.exe")):
        times.append(closed_within(proc, CLOSE_LIMIT))
    assert warnings(c) == [NOT_CONNECTED], warnings(c)
    # A tick without Roblox ends the stretch: the next one is told again.
    time.sleep(2 * TICK + 0.2)
    times.append(closed_within(start("roblox.exe"), CLOSE_LIMIT))
    wait_for(lambda: warnings(c) == [NOT_CONNECTED] * 2, 2, "a second notice after a quiet tick")
    for p in others:
        assert p.poll() is None, p.args
    print("closed after (s):", " ".join("%.3f" % t for t in times))
    # Off: the block goes at once, Roblox runs.
    guard(c, False)
    assert hosts() == original
    free = start("RobloxPlayerBeta.exe")
    time.sleep(2 * TICK + 0.2)
    assert free.poll() is None, "closed with the guard off"
    for p in others + [free]:
        p.kill()
        p.wait()
    assert hosts() == original
    assert c.close() == 0


def scenario_proxy_then_exit():
    """Connected in proxy mode the game is not tunnelled: closed, with the proxy
    notice; exit removes the block."""
    original = hosts()
    c = client()
    c.call("goSetSub", sub())
    guard(c, True)
    c.call("goConnect", sub(), DE, "proxy", 1)
    r = c.result(1)
    assert r["ok"] is True, r
    wait_for(lambda: hosts().startswith(BLOCK), 2 * TICK + 1, "the block while connected in proxy mode")
    closed_within(start("RobloxPlayerBeta.exe"), CLOSE_LIMIT)
    wait_for(lambda: warnings(c) == [PROXY], 2, "the proxy notice")
    assert c.close() == 0
    assert hosts() == original, "exit removes the block"


def scenario_tun_carries_roblox():
    """A whole-computer connection carries Roblox: the block goes and the game runs.
    One that leaves Roblox out ("except") brings both back."""
    if os.environ.get("TW_ROOT") != "1":
        print("skip: the TUN device needs root")
        sys.exit(77)
    original = hosts()
    c = client()
    c.call("goSetSub", sub())
    guard(c, True)
    wait_for(lambda: hosts().startswith(BLOCK), 2 * TICK + 1, "the block before connecting")
    c.call("goConnect", sub(), DE, "tun", 1)
    assert c.result(1, timeout=90)["ok"] is True
    wait_for(lambda: hosts() == original, 2 * TICK + 1, "the block gone on a connection that carries Roblox")
    game = start("RobloxPlayerBeta.exe")
    time.sleep(2 * TICK + 0.2)
    assert game.poll() is None, "closed although tunnelled"
    game.kill()
    game.wait()
    assert c.call("goSplitSave", "except", [], ["RobloxPlayerBeta.exe"]) == "ok"
    # The split applies to the next tunnel: down, then up again.
    c.call("goDisconnect", 2)
    assert c.result(2)["ok"] is True
    c.call("goConnect", sub(), DE, "tun", 3)
    assert c.result(3, timeout=90)["ok"] is True
    wait_for(lambda: hosts().startswith(BLOCK), 2 * TICK + 1, "the block back: Roblox is excepted")
    closed_within(start("RobloxPlayerBeta.exe"), CLOSE_LIMIT)
    wait_for(lambda: warnings(c) == [NOT_IN_ROUTE], 2, "the route notice")
    assert c.close() == 0
    assert hosts() == original


def scenario_hosts_bytes_kept():
    """A hosts file with a byte-order mark, CR LF endings and no final newline:
    the block goes after the mark and every byte comes back on removal, on turning
    off, on exit, and at the next start after a crash."""
    lines = hosts().decode().splitlines()
    original = b"\xef\xbb\xbf# the world's names\r\n" + "\r\n".join(lines).encode()
    set_hosts(original)
    c = client()
    guard(c, True)
    wait_for(lambda: hosts() == b"\xef\xbb\xbf" + BLOCK + original[3:], 2 * TICK + 1, "the block after the mark")
    guard(c, False)
    assert hosts() == original
    guard(c, True)
    wait_for(lambda: hosts() != original, 2 * TICK + 1, "the block again")
    assert c.close() == 0
    assert hosts() == original, "exit"
    # The file is bound over /etc/hosts: replaced in place, and the log says so once per run.
    assert log_count("не заменить новым файлом (точка монтирования) — переписан на месте") == 1, read_log()[-2000:]
    # A crash leaves the block; with the guard turned off, the next start removes it.
    c = client()
    wait_for(lambda: hosts() != original, 2 * TICK + 1, "the block")
    c.kill()
    assert hosts() != original
    with open(os.path.join(app_dir(), "robloxguard.txt"), "w") as f:
        f.write("0")
    c = client()
    assert c.call("goRobloxGuardState") == "0"
    assert hosts() == original, "removed at start, before the page could ask anything"
    assert log_count("Старт: снят блок Roblox в hosts, оставшийся после аварийного завершения прошлого сеанса") == 1
    assert c.close() == 0


def scenario_foreign_block_left_alone():
    """Our markers around something that is not exactly ours: never forced, logged
    once, and the guard still closes Roblox."""
    base = hosts()
    for inside in ("127.0.0.1 roblox.com\n127.0.0.1 mygame.example\n", "0.0.0.0 roblox.com\n"):
        foreign = (BEGIN + "\n" + inside + END + "\n").encode() + base
        set_hosts(foreign)
        c = client()
        guard(c, True)
        closed_within(start("RobloxPlayerBeta.exe"), CLOSE_LIMIT + TICK)
        time.sleep(2 * TICK)
        assert hosts() == foreign
        guard(c, False)
        assert hosts() == foreign
        assert c.close() == 0
        assert hosts() == foreign
    # Logged once per run while it repeats, not every tick.
    assert log_count("Hosts edit refused: foreign content inside hosts block") == 2, read_log()[-2000:]
    # A marker line with more on it.
    malformed = (BEGIN + " (old)\n").encode() + base
    set_hosts(malformed)
    c = client()
    guard(c, True)
    time.sleep(2 * TICK + 0.2)
    assert hosts() == malformed
    assert c.close() == 0
    assert hosts() == malformed
    assert log_count("Hosts edit refused: malformed hosts marker") == 1


def scenario_read_only_hosts():
    """A hosts file that cannot be written: a clear log line once, Roblox still
    closed, nothing crashes."""
    if os.environ.get("TW_ROOT") != "1":
        print("skip: remounting needs root")
        sys.exit(77)
    original = hosts()
    subprocess.run(["mount", "-o", "remount,bind,ro", "/etc/hosts"], check=True)
    try:
        c = client()
        guard(c, True)
        closed_within(start("RobloxPlayerBeta.exe"), CLOSE_LIMIT + TICK)
        wait_for(lambda: warnings(c) == [NOT_CONNECTED], 2, "the notice")
        time.sleep(2 * TICK)
        guard(c, False)
        assert c.close() == 0
    finally:
        subprocess.run(["mount", "-o", "remount,bind,rw", "/etc/hosts"], check=True)
    assert hosts() == original
    assert log_count("Hosts edit skipped: /etc/hosts: Read-only file system") == 1, read_log()[-2000:]


def toggle_burst(c, values):
    """Sends every change at once, as a page does when clicked fast; the answers'
    arrival times (s) after the first was sent."""
    t0 = time.time()
    for v in values:
        c.proc.stdin.write(json.dumps(["goRobloxGuard", "1" if v else "0"]) + "\n")
    c.proc.stdin.flush()
    sent = time.time() - t0
    assert sent < 1.0, f"sending 20 changes took {sent:.3f} s"
    times = []
    for _ in values:
        msg = c.calls.get(timeout=10)
        assert msg.get("call") == "goRobloxGuard" and msg.get("ret") == "ok", msg
        times.append(time.time() - t0)
    return times


def scenario_toggles_last_wins():
    """20 changes within a second: each answered, the last one holds, and a tick
    that read an older value never puts the block back."""
    original = hosts()
    c = client()
    for last in (True, False, True, False):
        times = toggle_burst(c, [(i % 2 == 1) == last for i in range(20)])
        print("20 changes answered after %.3f s" % times[-1])
        assert c.call("goRobloxGuardState") == ("1" if last else "0")
        with open(os.path.join(app_dir(), "robloxguard.txt")) as f:
            assert f.read() == ("1" if last else "0")
        if last:
            wait_for(lambda: hosts() == BLOCK + original, 2 * TICK + 1, "the block")
        else:
            assert hosts() == original
            time.sleep(2 * TICK)
            assert hosts() == original, "a tick that read the old setting put it back"
    assert c.close() == 0
    assert hosts() == original


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
