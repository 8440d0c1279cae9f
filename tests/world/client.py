"""Drives build/orbelline-headless inside the test world: JSON lines in,
results and pushes out."""
import fcntl
import json
import os
import queue
import re
import subprocess
import threading
import time

WORLD = None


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


def read_log():
    try:
        with open(os.path.join(app_dir(), "Orbelline.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# Core configurations carry the key or the local SOCKS credentials.
KEY_BEARING = re.compile(r"(conn\.json|conn-hy\.json|sb\.json|(probe\d+|cfg_\d+)\.(json|yaml))")


def core_configs():
    """(name, mode, uid) of every configuration a stand-in core was started on in this world."""
    try:
        with open(os.path.join(os.environ["TW_DIR"], "core-configs")) as f:
            rows = [ln.rstrip("\n").split("\t") for ln in f if ln.strip()]
    except FileNotFoundError:
        return []
    return [(os.path.basename(p), int(m, 8), int(u)) for p, m, u in rows if os.path.dirname(p) == app_dir()]


def assert_configs_private(*kinds):
    """Every core configuration the client wrote — each one a core was started on (short-lived
    probe and test files included) and each one left in the application folder — is 0600 and
    the client's own; at least one start was seen for every name start in kinds."""
    seen = core_configs()
    for name in os.listdir(app_dir()):
        if KEY_BEARING.fullmatch(name):
            st = os.lstat(os.path.join(app_dir(), name))
            seen.append((name, st.st_mode & 0o7777, st.st_uid))
    bad = [s for s in seen if s[1] != 0o600 or s[2] != os.getuid()]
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
        fd = os.open(os.path.join(d, "orbelline.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    except OSError:
        return False
    try:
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
    d = app_dir()
    return [p for name in ("xray", "sing-box", "hysteria") for p in processes_named(name) if p[1].startswith(d + "/")]


class Client:
    def __init__(self, scale=None, extra_env=None):
        env = dict(os.environ)
        # TW_TIME_SCALE lets a long run under load keep the real budgets.
        env["ORBELLINE_TIME_SCALE"] = scale or os.environ.get("TW_TIME_SCALE", "0.1")
        if extra_env:
            env.update(extra_env)
        self.proc = subprocess.Popen([os.environ["ORBELLINE_HEADLESS"]], stdin=subprocess.PIPE,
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
    raise AssertionError(f"timed out waiting for {what}; the log ends:\n{tail}")
