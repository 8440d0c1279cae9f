"""Discord presence in the test world: a stand-in Discord IPC server
(testworld/discord.py) on the client's runtime folder records every frame the
client sends. One scenario per run."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import Client, read_log, sub, wait_for, world  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "..", "..", "testworld", "discord.py")
with open(os.path.join(HERE, "..", "..", "deploy", "testworld.json"), encoding="utf-8") as f:
    DEPLOY = json.load(f)
DE = 0
RUN = os.environ["XDG_RUNTIME_DIR"]


class Discord:
    """The stand-in, listening until stopped."""

    def __init__(self, *flags, number=0):
        fd, self.record = tempfile.mkstemp(prefix="discord.", suffix=".jsonl", dir=os.environ.get("TW_DIR"))
        os.close(fd)
        self.path = os.path.join(RUN, f"discord-ipc-{number}")
        self.proc = subprocess.Popen([sys.executable, STAND_IN, self.record, "--socket", self.path, *flags],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def entries(self):
        out = []
        with open(self.record, encoding="utf-8") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line still being written
        return out

    def activities(self):
        """(conn, nonce, activity) of every SET_ACTIVITY received."""
        return [(e["conn"], e["body"]["nonce"], e["body"]["args"]["activity"]) for e in self.entries()
                if e.get("op") == 1 and e["body"].get("cmd") == "SET_ACTIVITY"]

    def settled(self, quiet=1.0, timeout=15):
        """Waits until nothing new arrived for quiet seconds; the entries then."""
        end = time.time() + timeout
        last, since = None, time.time()
        while time.time() < end:
            now = self.entries()
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= quiet:
                return now
            time.sleep(0.05)
        raise AssertionError("the client kept sending")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=5)


def discord_lines():
    return [ln for ln in read_log().splitlines() if " Discord: " in ln]


def idle_ok(a):
    return a and a["details"] == "Не подключён" and a["state"] == "Готов к защите" and "timestamps" not in a


def check_common(a, images=True):
    assert a["buttons"] == [{"label": "Скачать Orbelline", "url": DEPLOY["links"]["download"]}], a
    if images:
        assert a["assets"] == {"large_image": DEPLOY["discord"]["iconUrl"], "large_text": "Orbelline VPN"}, a
    else:
        assert "assets" not in a, a


def server_name():
    return world()["variants"][DE]["name"]


def scenario_presence():
    d = Discord()
    c = Client()
    # Off by default: the start-up apply opens nothing.
    assert c.call("goDiscordState") == "0"
    time.sleep(0.5)
    assert d.entries() == []
    assert c.call("goDiscordSet", True) == "ok"
    assert c.call("goDiscordState") == "1"
    wait_for(lambda: d.activities(), 10, "a first activity")
    first = d.entries()[0]
    assert first == {"conn": 1, "op": 0, "body": {"client_id": DEPLOY["discord"]["appId"], "v": 1}}, first
    conn, nonce, a = d.activities()[0]
    assert nonce == "1" and idle_ok(a), a
    check_common(a)
    pid = d.entries()[1]["body"]["args"]["pid"]
    assert pid == c.proc.pid, pid

    c.call("goSetSub", sub())
    t0 = int(time.time())
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    wait_for(lambda: any(a and a["details"] == "🔒 Защищён" for _, _, a in d.activities()), 10, "connected")
    t1 = int(time.time())
    name, place = [p.strip() for p in server_name().split(" — ", 1)]
    for _, _, a in d.activities():
        if a["details"] == "Подключается…":
            assert a["state"] == name, a
    connected = [a for _, _, a in d.activities() if a["details"] == "🔒 Защищён"][-1]
    assert connected["state"] == f"{name} · {place}", connected
    assert t0 - 1 <= connected["timestamps"]["start"] <= t1 + 1, connected
    check_common(connected)
    assert f"Discord: активность [connected] 🔒 Защищён / {name} · {place}" in read_log()

    c.call("goDisconnect", 2)
    c.result(2)
    wait_for(lambda: idle_ok(d.activities()[-1][2]), 10, "idle again")
    # One connection, nonces counting up from 1.
    acts = d.activities()
    assert {conn for conn, _, _ in acts} == {1}, acts
    assert [n for _, n, _ in acts] == [str(i) for i in range(1, len(acts) + 1)], acts
    assert c.close() == 0
    # Shutdown clears the presence, then closes.
    tail = d.entries()[-2:]
    assert tail[0]["op"] == 1 and tail[0]["body"]["args"]["activity"] is None, tail
    assert tail[1] == {"conn": 1, "eof": True}, tail
    d.stop()


def scenario_absent():
    # Neither a plain file nor another user's socket is taken for Discord.
    with open(os.path.join(RUN, "discord-ipc-0"), "w") as f:
        f.write("not a socket")
    foreign = None
    if os.geteuid() == 0:
        foreign = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        foreign.bind(os.path.join(RUN, "discord-ipc-1"))
        foreign.listen(4)
        try:
            os.chown(os.path.join(RUN, "discord-ipc-1"), 65534, 65534)
        except OSError:
            foreign.close()
            foreign = None
    c = Client()
    c.call("goSetSub", sub())
    assert c.call("goDiscordSet", True) == "ok"
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    c.call("goDisconnect", 2)
    c.result(2)
    wait_for(lambda: "Discord: активность [idle]" in "\n".join(discord_lines()[1:]), 10, "the apply after disconnecting")
    time.sleep(1)
    lines = discord_lines()
    missing = [ln for ln in lines if "Discord: пайп не найден (Discord не запущен?)" in ln]
    applied = [ln for ln in lines if "Discord: активность" in ln]
    # One line per apply at most, and nothing more while nothing changes.
    assert 2 <= len(missing) == len(applied) <= 6, lines
    assert len(lines) == len(missing) + len(applied), lines
    time.sleep(2)
    assert discord_lines() == lines
    if foreign:
        foreign.settimeout(0.1)
        try:
            foreign.accept()
            raise AssertionError("another user's socket was opened")
        except socket.timeout:
            pass
    # Discord starts later on the next number: the next change shows the presence there.
    d = Discord(number=2)
    assert c.call("goDiscordSet", True) == "ok"
    wait_for(lambda: d.activities(), 10, "an activity once Discord runs")
    assert idle_ok(d.activities()[0][2])
    assert c.close() == 0
    d.stop()


def scenario_cut_mid_frame():
    d = Discord("--cut-first-reply")
    c = Client()
    c.call("goSetSub", sub())
    assert c.call("goDiscordSet", True) == "ok"
    wait_for(lambda: {"conn": 1, "eof": True} in d.entries(), 10, "the cut connection's end")
    # The client dropped that connection and keeps working.
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    wait_for(lambda: any(conn == 2 and a["details"] == "🔒 Защищён" for conn, _, a in d.activities()), 10,
             "the presence on a new connection")
    second = [e for e in d.entries() if e.get("conn") == 2]
    assert second[0]["op"] == 0, second
    assert c.call("goConnState")
    assert c.close() == 0
    d.stop()


def scenario_refuse_images():
    d = Discord("--refuse-images")
    c = Client()
    c.call("goSetSub", sub())
    assert c.call("goDiscordSet", True) == "ok"
    wait_for(lambda: len(d.activities()) >= 2, 10, "the activity sent again")
    (_, n1, a1), (_, n2, a2) = d.activities()[:2]
    assert "assets" in a1 and "assets" not in a2 and n1 == n2 == "1", d.activities()
    assert idle_ok(a2)
    # Discord that takes images again changes nothing for this run.
    d.stop()
    d = Discord()
    c.call("goConnect", sub(), DE, "proxy", 1)
    assert c.result(1)["ok"] is True
    wait_for(lambda: any(a["details"] == "🔒 Защищён" for _, _, a in d.activities()), 10, "connected")
    for _, _, a in d.activities():
        check_common(a, images=False)
    refused = [ln for ln in discord_lines() if "Discord: внешняя картинка отклонена клиентом — активность без логотипа" in ln]
    assert len(refused) == 1, discord_lines()
    assert c.close() == 0
    # A new run shows the image again.
    c = Client()
    wait_for(lambda: any(conn > 1 and "assets" in a for conn, _, a in d.activities() if a), 10, "the image in a new run")
    assert c.close() == 0
    d.stop()


def toggle_burst(c, count, first_on):
    """count toggles spread over about a second; (took, slowest answer) in seconds."""
    slowest = 0.0
    start = time.time()
    for i in range(count):
        t = time.time()
        assert c.call("goDiscordSet", (i % 2 == 0) == first_on, timeout=5) == "ok"
        slowest = max(slowest, time.time() - t)
        time.sleep(max(0.0, start + (i + 1) * 0.045 - time.time()))
    return time.time() - start, slowest


def scenario_toggles():
    # A Discord that never answers holds each apply for its 1 s read limit: the
    # switch must answer without waiting for it.
    d = Discord("--silent")
    c = Client()
    took, slowest = toggle_burst(c, 20, False)
    print(f"silent Discord: 20 toggles in {took:.2f} s, slowest answer {slowest * 1000:.0f} ms")
    assert slowest < 0.8, (took, slowest)
    assert c.call("goDiscordState") == "1"
    d.settled(quiet=2.5)
    # Folded: far fewer handshakes than toggles.
    handshakes = [e for e in d.entries() if e.get("op") == 0]
    print(f"silent Discord: {len(handshakes)} handshakes for 20 toggles")
    assert 1 <= len(handshakes) <= 4, d.entries()
    d.stop()

    d = Discord()
    took, slowest = toggle_burst(c, 20, False)
    print(f"answering Discord: 20 toggles in {took:.2f} s, slowest answer {slowest * 1000:.0f} ms")
    assert slowest < 0.8, (took, slowest)
    # The last toggle (on) wins.
    assert c.call("goDiscordState") == "1"
    d.settled()
    acts = d.activities()
    assert acts and idle_ok(acts[-1][2]), acts
    # And off as the last of a burst clears it.
    toggle_burst(c, 4, True)
    assert c.call("goDiscordState") == "0"
    d.settled()
    assert d.activities()[-1][2] is None, d.activities()[-3:]
    assert {conn for conn, _, _ in d.activities()} == {1}
    assert c.close() == 0
    assert d.entries()[-1] == {"conn": 1, "eof": True}
    assert d.activities()[-1][2] is None
    d.stop()


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
