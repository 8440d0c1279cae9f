"""zapret beside the client, in the test world: a stand-in engine (a copy of a
harmless program named nfqws) in a folder laid out as zapret's Linux build
lays it out, with its ipset lists beside it. One scenario per run."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import CLIENT_USER, Client, app_dir, helper_paths, read_log, sub, wait_for, world  # noqa: E402

DE = 0
# A space in the path: the recorded command line must quote it.
ROOT = tempfile.mkdtemp(prefix="zapret root.", dir=os.environ.get("TW_DIR"))
ENGINE = os.path.join(ROOT, "nfq", "nfqws")
IPSET = os.path.join(ROOT, "ipset")
EXCLUDE = os.path.join(IPSET, "zapret-ip-user-exclude.txt")
def PAUSED():
    """The pause record: the client's own, or the helper's when the helper stops the engines."""
    return os.path.join(helper_paths()["state"] if CLIENT_USER else app_dir(), "zapret_paused.json")


MARKER = "# Orbelline servers (auto) — не удалять"


def ours():
    out = []
    for v in world()["variants"]:
        for a in (v["addr"], v["exit"]):
            if a not in out:
                out.append(a)
    return out


def lay_out():
    os.makedirs(os.path.dirname(ENGINE), exist_ok=True)
    os.makedirs(IPSET, exist_ok=True)
    shutil.copy("/bin/sleep", ENGINE)
    os.chmod(ENGINE, 0o755)


def processes_of(image, read):
    """pid -> read(pid) for every process running image; read answers None
    for one that does not count yet, or raises OSError when it is gone."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") != image:
                continue
            value = read(pid)
        except (OSError, StopIteration):
            continue
        if value is not None:
            found[int(pid)] = value
    return found


def engines():
    """argv of every running stand-in engine, by pid. One still inside exec
    (its new argv not yet shown by the kernel) does not count yet."""
    def argv(pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            text = f.read().rstrip(b"\0")
        return text.split(b"\0") if text else None
    return processes_of(ENGINE, argv)


def start_engine(*args):
    # Not our child once started: the client's relaunch must not be either.
    pid = subprocess.Popen([ENGINE, *args], start_new_session=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid
    # Popen returns once exec has begun; the kernel shows the new argv a moment later.
    wait_for(lambda: pid in engines(), 5, "the engine's command line")


def stop_engines():
    for pid in engines():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def scenario_exclusions():
    lay_out()
    first = ours()[0]
    # The user's own list: CR LF, one of ours already there with a prefix, no final newline.
    old = f"# my list\r\n10.9.9.9\r\n{first}/32 kept by hand".encode()
    with open(EXCLUDE, "wb") as f:
        f.write(old)
    start_engine("600")
    try:
        c = Client()
        wait_for(lambda: "zapret: в " in read_log(), 15, "the exclusion at start")
        rest = ours()[1:]
        want = old + b"\n" + (MARKER + "\n").encode() + "".join(a + "\n" for a in rest).encode()
        assert open(EXCLUDE, "rb").read() == want, open(EXCLUDE, "rb").read()
        assert f"zapret: в {EXCLUDE} добавлено {len(rest)} IP наших серверов — Запрет их больше не трогает" in read_log()
        # A connect adds nothing more: the file is left as it is, marker once.
        c.call("goConnect", sub(), DE, "proxy", 1)
        assert c.result(1)["ok"] is True
        c.call("goDisconnect", 2)
        c.result(2)
        assert open(EXCLUDE, "rb").read() == want
        assert read_log().count("добавлено") == 1
        c.close()

        # A link planted in zapret's folder is not followed: its target stays as it was.
        os.remove(EXCLUDE)
        target = os.path.join(ROOT, "elsewhere.txt")
        with open(target, "w") as f:
            f.write("untouched\n")
        os.symlink(target, EXCLUDE)
        c = Client()
        wait_for(lambda: "zapret: не открыть " + EXCLUDE in read_log(), 15, "the refused link")
        assert open(target).read() == "untouched\n"
        c.close()

        # A FIFO in its place is refused at once: the start and a connect go on.
        os.remove(EXCLUDE)
        os.mkfifo(EXCLUDE)
        c = Client()
        wait_for(lambda: read_log().count("zapret: не открыть " + EXCLUDE) == 2, 15, "the refused FIFO")
        c.call("goConnect", sub(), DE, "proxy", 3)
        assert c.result(3, timeout=30)["ok"] is True
        assert read_log().count("zapret: не открыть " + EXCLUDE) == 3
        c.close()
    finally:
        stop_engines()

    # No engine running: no folder to find, nothing written.
    if os.path.lexists(EXCLUDE):
        os.remove(EXCLUDE)
    c = Client()
    time.sleep(2)
    c.close()
    assert not os.path.exists(EXCLUDE)


def scenario_pause_and_resume():
    lay_out()
    start_engine("600")
    start_engine("600", "1")
    before = sorted(engines().values())
    assert len(before) == 2
    try:
        c = Client()
        # Turned on while disconnected: only the setting changes.
        c.call("goZapretPause", "1")
        assert c.call("goZapretPauseState") == "1"
        time.sleep(1)
        assert sorted(engines().values()) == before and not os.path.exists(PAUSED())

        c.call("goConnect", sub(), DE, "proxy", 1)
        assert c.result(1)["ok"] is True
        wait_for(lambda: not engines(), 10, "both engines stopped")
        recs = json.load(open(PAUSED()))
        assert len(recs) == 2 and all(r["exe"] == ENGINE and r["dir"] == os.path.dirname(ENGINE) for r in recs), recs
        assert "Запрет: приостановлен на время VPN (2 проц.)" in read_log()

        c.call("goDisconnect", 2)
        c.result(2)
        wait_for(lambda: len(engines()) == 2, 10, "both engines started again")
        assert sorted(engines().values()) == before
        for pid in engines():
            assert os.readlink(f"/proc/{pid}/cwd") == os.path.dirname(ENGINE)
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            assert ppid != c.proc.pid, "a relaunched engine is not the client's child"
        assert not os.path.exists(PAUSED())
        assert "Запрет: запущен обратно после VPN (2 проц.)" in read_log()

        # Turned on while connected: paused in the background; off: back at once.
        c.call("goZapretPause", "0")
        c.call("goConnect", sub(), DE, "proxy", 3)
        assert c.result(3)["ok"] is True
        time.sleep(1)
        assert len(engines()) == 2
        c.call("goZapretPause", "1")
        wait_for(lambda: not engines(), 10, "paused by the setting")
        c.call("goZapretPause", "0")
        wait_for(lambda: len(engines()) == 2, 10, "resumed by the setting")
        assert sorted(engines().values()) == before

        # Quitting while paused gives zapret back, as a disconnect would.
        c.call("goZapretPause", "1")
        wait_for(lambda: not engines(), 10, "paused again by the setting")
        c.close()
        wait_for(lambda: len(engines()) == 2, 5, "the engines started again by the exit")
        assert sorted(engines().values()) == before
        assert not os.path.exists(PAUSED())
    finally:
        stop_engines()


def paused_by_a_connect():
    """A client with the pause on, connected: the running engine is stopped."""
    c = Client()
    c.call("goZapretPause", "1")
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    wait_for(lambda: not engines(), 10, "the engine stopped")
    return c


def scenario_crash_resumes_at_next_start():
    lay_out()
    start_engine("600", "2")
    before = sorted(engines().values())
    try:
        c = paused_by_a_connect()
        c.kill()
        assert os.path.exists(PAUSED())
        # A record that would start something else is refused.
        recs = json.load(open(PAUSED()))
        recs.append({"exe": "/bin/touch", "cmd": "/bin/touch " + os.path.join(ROOT, "pwned"), "dir": "/"})
        with open(PAUSED(), "w") as f:
            json.dump(recs, f)
        c = Client()
        wait_for(lambda: len(engines()) == 1, 10, "the engine started again at the next start")
        assert sorted(engines().values()) == before
        wait_for(lambda: not os.path.exists(PAUSED()), 5, "the record removed")
        assert not os.path.exists(os.path.join(ROOT, "pwned"))
        c.close()
        assert len(engines()) == 1, "exit leaves an engine it did not pause running"
    finally:
        stop_engines()


def running_from(image):
    """pid -> real, effective and saved uid of every process running image."""
    def uids(pid):
        with open(f"/proc/{pid}/status") as f:
            return [int(u) for u in next(ln for ln in f if ln.startswith("Uid:")).split()[1:4]]
    return processes_of(image, uids)


def as_nobody(*argv):
    return subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv],
                            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid


def scenario_other_users_engines():
    """Engines of other users, as a second local user would try it. One whose
    program that user owns is neither stopped nor followed to its lists; root's
    engine that user runs is stopped and started again as that user, never as
    root."""
    # Outside the world's private folder, so that the other user can reach it.
    top = tempfile.mkdtemp(prefix="zapret-users.", dir="/tmp")
    os.chmod(top, 0o755)
    theirs = os.path.join(top, "theirs")
    os.makedirs(os.path.join(theirs, "nfq"))
    os.makedirs(os.path.join(theirs, "ipset"))
    their_engine = os.path.join(theirs, "nfq", "nfqws")
    shutil.copy("/bin/sleep", their_engine)
    for p in (theirs, os.path.join(theirs, "nfq"), os.path.join(theirs, "ipset"), their_engine):
        os.chown(p, 65534, 65534)
    roots = os.path.join(top, "roots")
    os.makedirs(os.path.join(roots, "nfq"))
    os.makedirs(os.path.join(roots, "ipset"))
    roots_engine = os.path.join(roots, "nfq", "nfqws")
    shutil.copy("/bin/sleep", roots_engine)
    os.chmod(roots_engine, 0o755)
    try:
        as_nobody(their_engine, "600")
        wait_for(lambda: running_from(their_engine), 5, "their engine")
        c = Client()
        wait_for(lambda: "не трогаем: image belongs to user 65534" in read_log(), 10, "their engine left alone")
        assert os.listdir(os.path.join(theirs, "ipset")) == []
        c.call("goZapretPause", "1")
        c.call("goConnect", sub(), DE, "proxy", 1)
        assert c.result(1)["ok"] is True
        assert running_from(their_engine), "another user's program was stopped"
        assert not os.path.exists(PAUSED())
        c.call("goDisconnect", 2)
        c.result(2)

        # Root's program, run by the other user with arguments of their own.
        as_nobody(roots_engine, "600", "7")
        wait_for(lambda: running_from(roots_engine), 5, "root's engine run by nobody")
        c.call("goConnect", sub(), DE, "proxy", 3)
        assert c.result(3)["ok"] is True
        wait_for(lambda: not running_from(roots_engine), 10, "root's engine stopped")
        rec = json.load(open(PAUSED()))
        assert [r["uid"] for r in rec] == [[65534, 65534, 65534]], rec
        c.call("goDisconnect", 4)
        c.result(4)
        wait_for(lambda: running_from(roots_engine), 10, "root's engine started again")
        assert list(running_from(roots_engine).values()) == [[65534, 65534, 65534]], running_from(roots_engine)
        c.close()
    finally:
        for img in (their_engine, roots_engine):
            for pid in running_from(img):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(top, ignore_errors=True)


def scenario_replaced_engine_not_started():
    """The program swapped after the pause, or a record from before the owner
    check: nothing is started again, and the log says why."""
    lay_out()
    start_engine("600", "3")
    pwned = os.path.join(ROOT, "pwned")
    try:
        c = paused_by_a_connect()
        fresh = ENGINE + ".new"
        with open(fresh, "w") as f:
            f.write(f"#!/bin/sh\ntouch '{pwned}'\n")
        os.chmod(fresh, 0o755)
        os.replace(fresh, ENGINE)
        c.call("goDisconnect", 2)
        c.result(2)
        wait_for(lambda: f"Запрет: не удалось запустить обратно ({ENGINE}): not the file that ran" in read_log(), 10,
                 "the refusal")
        assert not os.path.exists(PAUSED())
        c.close()
        assert not os.path.exists(pwned) and not engines()

        # An earlier version's record names no owner or file: left, and said so.
        lay_out()
        with open(PAUSED(), "w") as f:
            json.dump([{"exe": ENGINE, "cmd": ENGINE + " 600", "dir": os.path.dirname(ENGINE)}], f)
        c = Client()
        wait_for(lambda: not os.path.exists(PAUSED()), 10, "the record removed")
        assert "an earlier version wrote it" in read_log()
        c.close()
        assert not engines()
    finally:
        stop_engines()


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]]()
    print("ok", sys.argv[1])
