"""Drives build/orbelline-headless inside the test world: JSON lines in,
results and pushes out."""
import atexit
import fcntl
import json
import os
import pwd
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

WORLD = None

# TW_CLIENT_USER names a user: the client then runs as that user, as on a
# desktop, and the privileged helper as root beside it.
CLIENT_USER = os.environ.get("TW_CLIENT_USER") or None
if CLIENT_USER and os.environ.get("TW_ROOT") != "1":
    print("SKIP: a client of another user beside a root helper needs the world to run as real root")
    sys.exit(77)


def world():
    global WORLD
    if WORLD is None:
        with open(os.path.join(os.environ["TW_DIR"], "world.json")) as f:
            WORLD = json.load(f)
    return WORLD


def sh(*args, check=True, **kw):
    """A command in the client namespace: its completed process, output as text unless told."""
    kw.setdefault("text", True)
    return subprocess.run([str(a) for a in args], check=check, capture_output=True, **kw)


def inet(*args, **kw):
    """A command in the internet namespace (PID 1 of the world runs there)."""
    return sh("nsenter", "-t", "1", "-n", *args, **kw)


def sub():
    """The demo account's subscription link."""
    return world()["demo"]["sub"]


def ctl(*args):
    subprocess.run([os.environ["TW_CTL"], *map(str, args)], check=True)


def app_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "OrbellineTester")


def client_ids():
    """(uid, gid) the client runs as."""
    if not CLIENT_USER:
        return os.getuid(), os.getgid()
    pw = pwd.getpwnam(CLIENT_USER)
    return pw.pw_uid, pw.pw_gid


def as_client_user():
    """Popen arguments that run a program as the client's user (a game or a VPN of the
    desktop's own user)."""
    if not CLIENT_USER:
        return {}
    uid, gid = client_ids()
    return {"user": uid, "group": gid, "extra_groups": []}


def user_homes():
    return [os.environ[k] for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                    "XDG_CACHE_HOME", "XDG_RUNTIME_DIR") if os.environ.get(k)]


def hand_home_to_user():
    """The world's home folders, and whatever a scenario put in them, become the user's;
    so does the stand-in cores' record of their starts, which the user's cores append to."""
    uid, gid = client_ids()
    record = os.path.join(os.environ["TW_DIR"], "core-configs")
    with open(record, "a"):
        os.chown(record, uid, gid)
    for top in user_homes():
        os.makedirs(top, exist_ok=True)
        os.chown(top, uid, gid)
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), uid, gid)


HELPER = None  # the world's helper: (process, its log file)


def helper_paths():
    tw = os.environ["TW_DIR"]
    return {"socket": os.path.join(tw, "helper", "helper.sock"), "state": os.path.join(tw, "helper-state"),
            "core": os.path.join(tw, "root-core", "sing-box"), "log": os.path.join(tw, "helper.log")}


def helper_core():
    """Root's copy of the stand-in core in a folder of root's, as the package installs it."""
    exe = helper_paths()["core"]
    os.makedirs(os.path.dirname(exe), mode=0o755, exist_ok=True)
    os.chmod(os.path.dirname(exe), 0o755)
    shutil.copyfile(os.path.join(os.environ["TW_BIN"], "tw-core"), exe)
    os.chmod(exe, 0o755)
    return exe


def helper_log():
    try:
        with open(helper_paths()["log"]) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start_helper():
    """The build's helper as root, once per world; it is stopped when the scenario ends."""
    global HELPER
    if HELPER:
        return
    paths = helper_paths()
    os.makedirs(os.path.dirname(paths["socket"]), mode=0o755, exist_ok=True)
    log = open(paths["log"], "a")
    proc = subprocess.Popen([os.environ["ORBELLINE_HELPER"], "--socket", paths["socket"], "--core", helper_core(),
                             "--state", paths["state"]], stderr=log, stdin=subprocess.DEVNULL)
    HELPER = (proc, log)
    atexit.register(stop_helper)
    end = time.time() + 10
    while not os.path.exists(paths["socket"]):
        assert proc.poll() is None and time.time() < end, f"the helper did not start:\n{helper_log()}"
        time.sleep(0.02)


def stop_helper():
    """Stops and reaps the helper; one that ended on its own is the scenario's failure."""
    proc, log = HELPER
    died = proc.poll()
    proc.terminate()
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        rc = "no end within 20 s of SIGTERM"
    log.close()
    if died is not None or rc != 0:
        print(f"the helper ended with {died if died is not None else rc}:\n{helper_log()[-3000:]}", file=sys.stderr)
        sys.stdout.flush()
        os._exit(1)


def read_log():
    try:
        with open(os.path.join(app_dir(), "Orbelline.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# Core configurations carry the key or the local SOCKS credentials.
KEY_BEARING = re.compile(r"(conn\.json|conn-hy\.json|sb\.json|(probe\d+|cfg_\d+)\.(json|yaml))")


def config_owners():
    """Folder → the user whose core configurations it holds: the client's, and the helper's (root)."""
    owners = {app_dir(): client_ids()[0]}
    if CLIENT_USER:
        owners[helper_paths()["state"]] = 0
    return owners


def core_config_rows():
    """(name, mode, uid, the user it must belong to) of every configuration a stand-in
    core was started on in this world, in the client's folder or the helper's."""
    try:
        with open(os.path.join(os.environ["TW_DIR"], "core-configs")) as f:
            rows = [ln.rstrip("\n").split("\t") for ln in f if ln.strip()]
    except FileNotFoundError:
        return []
    owners = config_owners()
    return [(os.path.basename(p), int(m, 8), int(u), owners[os.path.dirname(p)])
            for p, m, u in rows if os.path.dirname(p) in owners]


def core_configs():
    """(name, mode, uid) of every configuration a stand-in core was started on in this world."""
    return [row[:3] for row in core_config_rows()]


def assert_configs_private(*kinds):
    """Every core configuration the client wrote — each one a core was started on (short-lived
    probe and test files included) and each one left in the application folder — is 0600 and
    the client's own; at least one start was seen for every name start in kinds."""
    owners = config_owners()
    seen = core_config_rows()
    for d, owner in owners.items():
        for name in os.listdir(d) if os.path.isdir(d) else []:
            if KEY_BEARING.fullmatch(name):
                st = os.lstat(os.path.join(d, name))
                seen.append((name, st.st_mode & 0o7777, st.st_uid, owner))
    bad = [s for s in seen if s[1] != 0o600 or s[2] != s[3]]
    assert not bad, bad
    for kind in kinds:
        assert any(s[0].startswith(kind) for s in core_configs()), (kind, seen)


def uploads():
    """The logs the stand-in service received, oldest first."""
    d = os.path.join(os.environ["TW_DIR"], "service", "applog")
    out = []
    for name in sorted(os.listdir(d), key=lambda n: int(n.split(".")[0])):
        with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
            out.append(f.read())
    return out


def assert_kept_out(line, secrets):
    """The log line reaches the service, and none of the secrets reaches the log or the service."""
    wait_for(lambda: any(line in u for u in uploads()), 10, "the log's upload")
    for text in [read_log()] + uploads():
        for s in secrets:
            assert s not in text, (s, text[-3000:])


def plain_exit():
    """The address a program with no proxy settings leaves from, as the trace page sees it."""
    out = subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "5", "https://1.1.1.1/cdn-cgi/trace"],
                         capture_output=True, text=True).stdout
    return dict(ln.split("=", 1) for ln in out.splitlines() if "=" in ln).get("ip", "(no answer)")


def gsettings(key, schema="org.gnome.system.proxy"):
    out = subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True)
    return out.stdout.strip()


def lock_free():
    """Whether the single-instance lock can be taken (nobody holds it)."""
    d = os.environ.get("XDG_RUNTIME_DIR") or app_dir()
    try:
        fd = os.open(os.path.join(d, "orbelline.lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    except OSError:
        return False
    try:
        if CLIENT_USER:  # made here, it must stay the user's lock
            os.fchown(fd, *client_ids())
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def processes_named(name):
    """(pid, exe) of running processes whose comm is name."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            if comm != name:
                continue
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        found.append((int(pid), exe))
    return found


def owned_cores():
    """(pid, exe) of the cores run for the client: its own, and the TUN core its helper runs."""
    d = app_dir()
    ours = helper_paths()["core"] if CLIENT_USER else None
    return [p for name in ("xray", "sing-box", "hysteria") for p in processes_named(name)
            if p[1].startswith(d + "/") or p[1] == ours]


def proc_status(pid):
    """{field: text} of /proc/PID/status, {} once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return dict(ln.rstrip("\n").split(":\t", 1) for ln in f if ":\t" in ln)
    except OSError:
        return {}


def process_tree(top):
    """pid → (name, real/effective/saved/fs uids) of top and everything it started."""
    parents = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            st = proc_status(pid)
            if st:
                parents[int(pid)] = (int(st["PPid"]), st["Name"], tuple(int(u) for u in st["Uid"].split()))
    tree, todo = {}, [top]
    while todo:
        pid = todo.pop()
        if pid in parents and pid not in tree:
            tree[pid] = parents[pid][1:]
            todo += [p for p, (pp, _, _) in parents.items() if pp == pid]
    return tree


def assert_root_only_in_helper(c):
    """What a ps on the machine shows: among the client's processes only the helper and
    the TUN core it started run as root; the client and all it started run as its user."""
    uid = client_ids()[0]
    mine = process_tree(c.proc.pid)
    theirs = process_tree(HELPER[0].pid)
    assert mine and theirs, (mine, theirs)
    wrong = {pid: p for pid, p in mine.items() if set(p[1]) != {uid}}
    assert not wrong, f"the client's processes not (only) its user's: {wrong}"
    assert any(name == "xray" for name, _ in mine.values()), mine
    core = [pid for pid, exe in processes_named("sing-box") if exe == helper_paths()["core"]]
    assert len(core) == 1 and core[0] in theirs, (core, theirs)
    # Everything of the helper's but the core's own processes is the helper itself.
    core_tree = process_tree(core[0])
    rest = {pid: p for pid, p in theirs.items() if pid not in core_tree and pid != HELPER[0].pid}
    assert not rest, f"root processes beside the helper and its core: {rest}"
    assert all(set(p[1]) == {0} for p in theirs.values()), theirs
    return mine, theirs


class Client:
    def __init__(self, scale=None, extra_env=None):
        env = dict(os.environ)
        # TW_TIME_SCALE lets a long run under load keep the real budgets.
        env["ORBELLINE_TIME_SCALE"] = scale or os.environ.get("TW_TIME_SCALE", "0.1")
        if extra_env:
            env.update(extra_env)
        argv = [os.environ["ORBELLINE_HEADLESS"]]
        if CLIENT_USER:
            start_helper()
            hand_home_to_user()
            env["ORBELLINE_HELPER_SOCKET"] = helper_paths()["socket"]
            uid, gid = client_ids()
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", *argv]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.calls = queue.Queue()
        self.pushes = queue.Queue()
        self.all_pushes = []
        self.results = {}  # obConnRes by request number, as they arrive
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "push" in msg:
                self.all_pushes.append(msg["push"])
                self.pushes.put(msg["push"])
            else:
                self.calls.put(msg)

    def call(self, name, *args, timeout=10):
        self.proc.stdin.write(json.dumps([name, *args]) + "\n")
        self.proc.stdin.flush()
        msg = self.calls.get(timeout=timeout)
        assert msg.get("call") == name, msg
        assert "error" not in msg, msg
        return msg["ret"]

    def result(self, req, timeout=60):
        """The obConnRes carrying this request number."""
        end = time.time() + timeout
        while req not in self.results:
            left = end - time.time()
            if left <= 0:
                raise AssertionError(f"no obConnRes for req {req}")
            try:
                script = self.pushes.get(timeout=left)
            except queue.Empty:
                continue
            if script.startswith("obConnRes("):
                res = json.loads(script[len("obConnRes("):-1])
                self.results[res.get("req")] = res
        return self.results.pop(req)

    def close(self, timeout=30):
        """Ends the input; the console must then exit cleanly (a crash at exit
        or a sanitizer report is a non-zero status)."""
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=timeout)
        assert rc == 0, f"the console exited with {rc}"
        return rc

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

def wait_for(cond, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return
        time.sleep(0.02)
    # The client's own account of those seconds, so that a rare miss can be read afterwards.
    tail = "".join(read_log().splitlines(keepends=True)[-30:])
    if CLIENT_USER:  # and the helper's, which did the privileged part
        tail += "--- the helper's log ends:\n" + "".join(helper_log().splitlines(keepends=True)[-30:])
    raise AssertionError(f"timed out waiting for {what}; the log ends:\n{tail}")
