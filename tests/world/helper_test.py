"""The privileged helper: orbelline-helper runs as root, the client as an
unprivileged user (nobody, through setpriv), and the kill switch and the hosts
block go through the helper. Packets are counted where they arrive, as in the
kill-switch tests. One scenario per run, named on the command line."""
import json
import shutil
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from client import Client, ctl, read_log, sh, sub, wait_for  # noqa: E402
from killswitch_test import destinations, expect, our_table  # noqa: E402

NOBODY = 65534
OTHER = 65533  # a second user, with no account either
TW = os.environ["TW_DIR"]
HOSTS = os.path.join(TW, "hosts")
SOCK_DIR = os.path.join(TW, "helper")
SOCK = os.path.join(SOCK_DIR, "helper.sock")
HELPER = os.path.join(os.path.dirname(os.environ["ORBELLINE_HEADLESS"]), "orbelline-helper")
BEGIN = "# ORBELLINE-ROBLOX-BLOCK-BEGIN"


def start_helper(*extra):
    os.makedirs(SOCK_DIR, mode=0o755, exist_ok=True)
    log = open(os.path.join(TW, "helper.log"), "a")
    h = subprocess.Popen([HELPER, "--socket", SOCK, *extra], stderr=log)
    wait_for(lambda: os.path.exists(SOCK), 10, "the helper's socket")
    return h


def helper_log():
    with open(os.path.join(TW, "helper.log")) as f:
        return f.read()


def as_nobody_home():
    """A home of nobody's own, and the test's view of the client's files in it."""
    home = os.path.join(TW, "nobody")
    for sub in ("", "data", "config", "state", "cache", "run"):
        d = os.path.join(home, sub)
        os.makedirs(d, mode=0o700, exist_ok=True)
        os.chown(d, NOBODY, NOBODY)
    env = {"HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CONFIG_HOME": home + "/config",
           "XDG_STATE_HOME": home + "/state", "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/run"}
    os.environ.update(env)  # read_log and app_dir look there
    return env


def nobody_client(setting=None, socket_path=SOCK):
    """The headless client run as nobody, told where the helper listens."""
    env = as_nobody_home()
    app = os.path.join(env["XDG_DATA_HOME"], "OrbellineTester")
    if setting:
        os.makedirs(app, mode=0o700, exist_ok=True)
        os.chown(app, NOBODY, NOBODY)
        for name, value in setting.items():
            p = os.path.join(app, name)
            with open(p, "w") as f:
                f.write(value)
            os.chown(p, NOBODY, NOBODY)
    wrapper = os.path.join(TW, "headless-as-nobody")
    real = os.environ.get("TW_REAL_HEADLESS", os.environ["ORBELLINE_HEADLESS"])
    os.environ["TW_REAL_HEADLESS"] = real
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups {real}\n")
    os.chmod(wrapper, 0o755)
    os.environ["ORBELLINE_HEADLESS"] = wrapper
    try:
        c = Client(extra_env={**env, "ORBELLINE_HELPER_SOCKET": socket_path})
    finally:
        os.environ["ORBELLINE_HEADLESS"] = real
    wait_for(lambda: "старт (webview2)" in read_log(), 30, "the start as nobody")
    return c


PEER = r"""
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(20)
s.connect(sys.argv[1])
f = s.makefile("rwb")
out = []
for line in sys.stdin.buffer.read().split(b"\n"):
    if not line:
        continue
    try:
        f.write(line + b"\n"); f.flush()
        reply = f.readline()
    except OSError:  # closed by the helper mid-request
        reply = b""
    out.append(json.loads(reply) if reply else None)
print(json.dumps(out))
"""


def ask_as(uid, *lines):
    """Each line as one request over one connection of the user; the replies (None: closed)."""
    cmd = ["/usr/bin/python3", "-c", PEER, SOCK]
    if uid != 0:
        cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + cmd
    r = subprocess.run(cmd, input="\n".join(lines).encode(), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


def machine():
    """What the requests could change: our table, the whole ruleset, the hosts file."""
    with open(HOSTS, "rb") as f:
        return sh("nft", "list", "ruleset").stdout, f.read()


HOSTILE = [
    '{"req":"ks-apply","allowed":["0.0.0.0/0"]}',
    '{"req":"ks-apply","allowed":["1.1.1.1 accept; flush ruleset"]}',
    '{"req":"ks-apply","allowed":[],"iface":"x\\"; flush ruleset; \\""}',
    '{"req":"ks-apply","allowed":[],"mark":-1}',
    '{"req":"hosts-block","domains":["roblox.com\\n127.0.0.1 deb.debian.org"]}',
    '{"req":"hosts-unblock","domains":["# ORBELLINE-ROBLOX-BLOCK-END"]}',
    '{"req":"hosts-block","domains":["deb.debian.org"]}',
    '{"req":"tun-start","config":"/etc/shadow"}',
    '{"req":"ks-apply","allowed":["203.0.113.10"',
    "not json",
]


def scenario_kill_switch_and_hosts():
    h = start_helper()
    try:
        d = destinations(v6=False)
        c = nobody_client({"robloxguard.txt": "1"})
        # The guard (on, not connected) asks for the hosts block; nobody may not write the file.
        wait_for(lambda: BEGIN in open(HOSTS).read(), 30, "the hosts block through the helper")
        expect(d, False, "switch off (control)")
        c.call("goKillSwitch", "1")
        wait_for(our_table, 30, "the block through the helper")
        expect(d, True, "blocking through the helper")
        assert "блокировка не включена" not in read_log()
        log = helper_log()
        assert f"uid {NOBODY} " in log and "ks-apply: ok" in log and "hosts-block: done, changed" in log, log

        c.kill()  # SIGKILL: the owner's connection ends without a word
        wait_for(lambda: "owner gone" in helper_log(), 10, "the helper seeing its owner go")
        assert our_table()
        expect(d, True, "after the owner's SIGKILL")

        # A second user can neither take the state nor lift the block left behind.
        before = machine()
        replies = ask_as(OTHER, '{"req":"hello"}', '{"req":"ks-clear"}', '{"req":"hosts-unblock","domains":["roblox.com"]}')
        assert replies[0]["owner"] is False, replies
        assert [r["ok"] for r in replies[1:]] == [False, False], replies
        # Hostile requests, from the owner's user and from the other: each refused, nothing changed.
        for uid in (NOBODY, OTHER):
            replies = ask_as(uid, *HOSTILE)
            assert all(r is not None and r["ok"] is False for r in replies), (uid, replies)
        assert machine() == before
        # Refused requests claim nothing: the helper saw no owner come and go.
        assert helper_log().count("owner gone") == 1, helper_log()
        # Too long a request: the connection is closed (a refusal may come
        # first, or be lost with the unread rest); the helper keeps serving.
        replies = ask_as(OTHER, '{"req":"hello","x":"' + "a" * 70000 + '"}', '{"req":"hello"}')
        assert (replies[0] is None or replies[0]["ok"] is False) and replies[1] is None, replies
        assert "request too long" in helper_log()
        # A stalled half request holds nobody up.
        stalled = socket.socket(socket.AF_UNIX)
        stalled.connect(SOCK)
        stalled.sendall(b'{"req":"hel')
        assert ask_as(OTHER, '{"req":"hello"}')[0]["ok"] is True
        stalled.close()
        assert machine() == before
        expect(d, True, "after the refused requests")

        # The owner's user comes back with the switch off: its start lifts the
        # block through the helper, and turning the guard off takes the hosts block out.
        c2 = nobody_client({"killswitch.txt": "0"})
        wait_for(lambda: not our_table(), 30, "the block lifted by the owner's user")
        expect(d, False, "after the owner came back")
        # Asked once, not on every tick of the guard: the block was already there.
        assert helper_log().count("hosts-block: done") == 1, helper_log()
        c2.call("goRobloxGuard", "0")
        wait_for(lambda: BEGIN not in open(HOSTS).read(), 30, "the hosts block taken out")
        c2.close()
        assert h.poll() is None, "the helper stopped"
    finally:
        h.terminate()
        h.wait(10)
    assert not os.path.exists(SOCK)


def root_core():
    """Root's copy of the stand-in core, in a folder of root's, as the package installs it."""
    d = os.path.join(TW, "root-core")
    os.makedirs(d, mode=0o755, exist_ok=True)
    os.chmod(d, 0o755)
    exe = os.path.join(d, "sing-box")
    shutil.copyfile(os.path.join(os.path.dirname(os.path.dirname(HELPER)), "testworld", "tw-core")
                    if not os.path.exists(os.path.join(os.path.dirname(HELPER), "testworld", "tw-core"))
                    else os.path.join(os.path.dirname(HELPER), "testworld", "tw-core"), exe)
    os.chmod(exe, 0o755)
    return exe


TUN_HOSTILE = [
    '{"req":"tun-start","config":{"log":{"output":"/etc/cron.d/x"},"inbounds":[{"type":"tun"}]}}',
    '{"req":"tun-start","config":{"experimental":{"cache_file":{"enabled":true,"path":"/root/x"}},"inbounds":[{"type":"tun"}]}}',
    '{"req":"tun-start","config":{"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}},"inbounds":[{"type":"tun"}]}}',
    '{"req":"tun-start","config":{"inbounds":[{"type":"tun"},{"type":"socks","listen":"0.0.0.0","listen_port":1080}]}}',
    '{"req":"vpn-stop","names":["sshd"]}',
    '{"req":"vpn-stop","names":["ssh.service"]}',
]


def scenario_tun_hostile():
    exe = root_core()
    # A core anyone may replace is never run as root: the helper does not start.
    loose = os.path.join(TW, "loose-core")
    shutil.copyfile(exe, loose)
    os.chmod(loose, 0o777)
    os.makedirs(SOCK_DIR, mode=0o755, exist_ok=True)
    r = subprocess.run([HELPER, "--socket", SOCK, "--core", loose], capture_output=True, timeout=30)
    assert r.returncode != 0 and b"writable by nobody else" in r.stderr, r.stderr
    h = start_helper("--core", exe, "--state", os.path.join(TW, "helper-state"))
    try:
        sleeper = subprocess.Popen(["sleep", "300"])
        before = machine()
        replies = ask_as(NOBODY, '{"req":"hello"}', *TUN_HOSTILE, '{"req":"tun-state"}')
        assert replies[0]["owner"] is True, replies
        for line, rep in zip(TUN_HOSTILE, replies[1:]):
            assert rep["ok"] is False and rep["fault"] == "refused", (line, rep)
        assert replies[-1]["running"] is False, replies[-1]
        assert machine() == before
        assert sleeper.poll() is None
        assert not os.path.exists(os.path.join(TW, "helper-state", "sb.json"))
        # Still serving.
        assert ask_as(NOBODY, '{"req":"hello"}')[0]["ok"] is True
        sleeper.kill()
        sleeper.wait()
    finally:
        h.terminate()
        h.wait(timeout=30)


def scenario_no_helper():
    # Neither root nor a helper: refused with today's message, nothing pretends.
    d = destinations(v6=False)
    c = nobody_client(socket_path=SOCK)  # no helper was started: the socket is not there
    c.call("goKillSwitch", "1")
    wait_for(lambda: any(p.startswith("toast(") for p in c.all_pushes), 30, "the page told")
    toasts = [p for p in c.all_pushes if p.startswith("toast(")]
    assert len(toasts) == 1 and "нужны права администратора" in toasts[0], toasts
    assert not our_table()
    expect(d, False, "no rights, no helper")
    assert "Kill switch: блокировка не включена" in read_log()
    c.call("goKillSwitch", "0")
    c.close()


def helper_state():
    return os.path.join(TW, "helper-state")


def scenario_zapret_through_helper():
    """zapret run by root from root's folders: the client as nobody cannot
    see its engines, let alone stop them; the helper finds, pauses and
    resumes them, and adds our addresses to the list root owns."""
    import zapret_test as z
    z.lay_out()
    z.start_engine("600")
    z.start_engine("600", "1")
    before = sorted(z.engines().values())
    h = start_helper("--state", helper_state())
    try:
        c = nobody_client({"zpause.txt": "1"})
        # The exclusions, written by the helper into the list root owns.
        wait_for(lambda: "zapret: в " in read_log(), 30, "the exclusion through the helper")
        assert f"zapret: в {z.EXCLUDE} добавлено {len(z.ours())} IP наших серверов" in read_log(), read_log()
        want = (z.MARKER + "\n" + "".join(a + "\n" for a in z.ours())).encode()
        assert open(z.EXCLUDE, "rb").read() == want
        assert os.stat(z.EXCLUDE).st_uid == 0

        # What a peer may not name: the engines, their lines, their folders; a
        # second user may not pause or resume while nobody's client owns the helper.
        replies = ask_as(OTHER, '{"req":"zapret-pause"}', '{"req":"zapret-resume"}',
                         '{"req":"zapret-exclude","addrs":["10.9.9.9"]}')
        assert [r["ok"] for r in replies] == [False, False, False], replies
        replies = ask_as(NOBODY, '{"req":"zapret-resume","exe":"/bin/touch","cmd":"/bin/touch /tmp/x"}',
                         '{"req":"zapret-exclude","addrs":["10.9.9.9\\n#"]}')
        assert [r["ok"] for r in replies] == [False, False], replies
        assert sorted(z.engines().values()) == before

        c.call("goConnect", sub(), 0, "proxy", 1)
        assert c.result(1)["ok"] is True
        wait_for(lambda: not z.engines(), 10, "both engines stopped by the helper")
        assert "Запрет: приостановлен на время VPN (2 проц.)" in read_log()
        recs = json.load(open(os.path.join(helper_state(), "zapret_paused.json")))
        assert len(recs) == 2 and all(r["exe"] == z.ENGINE for r in recs), recs
        assert not os.path.exists(z.PAUSED()), "the record is the helper's, not the client's"

        c.call("goDisconnect", 2)
        c.result(2)
        wait_for(lambda: len(z.engines()) == 2, 10, "both engines started again")
        assert sorted(z.engines().values()) == before
        assert sorted(z.running_from(z.ENGINE).values()) == [[0, 0, 0]] * 2, "started again as root, who ran them"
        assert "Запрет: запущен обратно после VPN (2 проц.)" in read_log()

        # Paused, then the client killed and the helper restarted: the next
        # start of the client still brings zapret back, from the helper's record.
        c.call("goConnect", sub(), 0, "proxy", 3)
        assert c.result(3)["ok"] is True
        wait_for(lambda: not z.engines(), 10, "paused again")
        c.kill()
        h.terminate()
        h.wait(10)
        h = start_helper("--state", helper_state())
        assert not z.engines()
        c = nobody_client({"zpause.txt": "1"})
        wait_for(lambda: len(z.engines()) == 2, 15, "the engines started again at the next start")
        assert sorted(z.engines().values()) == before
        wait_for(lambda: not os.path.exists(os.path.join(helper_state(), "zapret_paused.json")), 5, "the record removed")
        c.close()
    finally:
        z.stop_engines()
        h.terminate()
        h.wait(10)


NS_HELPER = r"""
set -eu
tmp=$1; shift
mount -t tmpfs tmpfs "$tmp"
# The world's own files bound over /etc (its hosts, its CA) stay in sight
# above the overlays.
keep=()
for f in /etc/hosts /etc/ssl/certs/ca-certificates.crt; do
  k="$tmp/keep${#keep[@]}"; touch "$k"; mount --bind "$f" "$k"; keep+=("$k:$f")
done
for d in usr etc var; do
  mkdir -p "$tmp/$d/up" "$tmp/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/$d/up,workdir=$tmp/$d/work" "/$d"
done
for kf in "${keep[@]}"; do mount --bind "${kf%%:*}" "${kf#*:}"; done
"$@" &
hp=$!
echo $hp > "$tmp.pid"
trap 'kill -TERM $hp' TERM
wait $hp || wait $hp || true
"""


def make_deb(version, name):
    """A tiny package of the client's name: what dpkg installs is one marker file."""
    root = os.path.join(TW, "deb-" + name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr/share/orbelline-probe"))
    with open(os.path.join(root, "usr/share/orbelline-probe", name), "w") as f:
        f.write(version + "\n")
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: orbelline\nVersion: {version}\nArchitecture: all\nMaintainer: Test <t@example.invalid>\n"
                "Description: install probe\n")
    out = os.path.join(TW, name + ".deb")
    sh("dpkg-deb", "--root-owner-group", "--build", root, out)
    return out


def scenario_install_through_helper():
    """The install step's request as nobody, answered by a helper that runs in
    a private mount namespace whose /usr, /etc and /var are overlays: only a
    package the manifest offers is installed, whatever nobody hands over."""
    newer = "99.1.0"
    good = make_deb(newer, "good")
    other = make_deb(newer, "other")  # a real package, not the manifest's
    ctl("update", "publish", newer, good)
    env = as_nobody_home()
    folder = os.path.join(env["XDG_DATA_HOME"], "OrbellineTester", "update-77")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for d in (os.path.dirname(folder), folder):
        os.chown(d, NOBODY, NOBODY)

    def hand(name, content=None, link=None):
        p = os.path.join(folder, name)
        if link:
            os.symlink(link, p)
        else:
            with open(p, "wb") as f:
                f.write(content)
            os.chown(p, NOBODY, NOBODY)
        return p

    data = open(good, "rb").read()
    verified = hand("orbelline.deb", data)
    wrong_hash = hand("wrong.deb", data[:-1] + bytes([data[-1] ^ 1]))
    not_ours = hand("other.deb", open(other, "rb").read())
    link = hand("link.deb", link=verified)

    ov = os.path.join(TW, "ns-overlay")
    os.makedirs(ov, exist_ok=True)
    os.makedirs(SOCK_DIR, mode=0o755, exist_ok=True)
    log = open(os.path.join(TW, "helper.log"), "a")
    ns = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-c", NS_HELPER, "ns", ov,
                           HELPER, "--socket", SOCK, "--state", helper_state()], stderr=log)
    try:
        wait_for(lambda: os.path.exists(SOCK) and os.path.exists(ov + ".pid"), 10, "the helper in its namespace")
        hp = open(ov + ".pid").read().strip()

        def installed():
            r = subprocess.run(["nsenter", f"--mount=/proc/{hp}/ns/mnt", "dpkg-query", "-W", "-f=${Status} ${Version}",
                                "orbelline"], capture_output=True, text=True, timeout=30)
            return r.stdout if r.returncode == 0 else ""

        assert installed() == ""
        for path, why in ((wrong_hash, "SHA-256"), (not_ours, "no release of the manifest"), (link, "")):
            replies = ask_as(NOBODY, '{"req":"hello"}', json.dumps({"req": "install", "package": path}))
            assert replies[1]["ok"] is False and why in replies[1]["err"], (path, replies)
        # Another user may not use nobody's moment either, nor hand nobody's file.
        replies = ask_as(OTHER, json.dumps({"req": "install", "package": verified}))
        assert replies[0]["ok"] is False, replies
        assert installed() == "", "a refused package was installed"
        assert not os.listdir(helper_state()) or all(not n.startswith("install-") for n in os.listdir(helper_state()))

        replies = ask_as(NOBODY, '{"req":"hello"}', json.dumps({"req": "install", "package": verified}))
        assert replies[1]["ok"] is True, replies
        assert installed() == "install ok installed " + newer
        assert "install " + verified + ": installed" in helper_log()
        # The machine's own /usr saw nothing of it.
        assert not os.path.exists("/usr/share/orbelline-probe")
    finally:
        ns.terminate()
        ns.wait(30)
    assert not os.path.exists("/usr/share/orbelline-probe")


if __name__ == "__main__":
    if os.environ.get("TW_ROOT") != "1":
        print("SKIP: the helper's tests need real root (nftables, setpriv to other users)")
        sys.exit(77)
    globals()["scenario_" + sys.argv[1]]()
    print("OK")
