"""Direct probes and the user's country in the test world, through the headless
console: one scenario per run, named on the command line."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import Client, app_dir, ctl, read_log, sub, world  # noqa: E402

DE = 0  # "🇩🇪 Германия — Reality"


def pushes_named(c, name, count, timeout=20):
    """The first `count` pushes of that callback, as argument lists."""
    end = time.time() + timeout
    while time.time() < end:
        got = [p for p in c.all_pushes if p.startswith(name + "(")]
        if len(got) >= count:
            return [json.loads("[" + p[len(name) + 1:-1] + "]") for p in got[:count]]
        time.sleep(0.02)
    raise AssertionError(f"only {len([p for p in c.all_pushes if p.startswith(name + '(')])} {name} pushes")


def next_push(c, name, index, timeout=20):
    """Arguments of the push of that callback with that index (0 = first)."""
    return pushes_named(c, name, index + 1, timeout)[index]


def countries(c):
    return json.loads(c.call("goServers"))["countries"]


def ru_rule_target(conn_json):
    """The outbound the Russian address rule of an xray configuration names."""
    with open(conn_json) as f:
        cfg = json.load(f)
    targets = {r.get("outboundTag") for r in cfg["routing"]["rules"] if "ip" in r}
    assert len(targets) == 1, targets
    return targets.pop()


def connect_proxy(c, req):
    c.call("goConnect", sub(), DE, "proxy", req)
    r = c.result(req)
    assert r["ok"] is True, r
    return r


def scenario_loc_ru():
    ctl("loc", "RU")
    c = Client()
    keys = [x["key"] for x in countries(c)]
    assert "ru" not in keys, keys
    assert "Страна юзера: RU" in read_log()
    connect_proxy(c, 1)
    assert ru_rule_target(os.path.join(app_dir(), "conn.json")) == "direct"
    assert c.close() == 0


def scenario_loc_de():
    ctl("loc", "DE")
    c = Client()
    keys = [x["key"] for x in countries(c)]
    assert "ru" in keys, keys
    connect_proxy(c, 1)
    assert ru_rule_target(os.path.join(app_dir(), "conn.json")) == "proxy"
    assert c.close() == 0


def scenario_loc_ua():
    ctl("loc", "ua")  # lower case on the trace page
    c = Client()
    for country in countries(c):
        assert all(p["kind"] != "smart" for p in country["protos"]), country
    assert "Страна юзера: UA" in read_log()
    assert c.close() == 0


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)


def black_hole_trace_host():
    """Packets to the trace host vanish: connects hang until their limit."""
    nft("table inet twtest {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
        "  ip daddr 1.1.1.1 drop\n }\n}\n")


def first_log_time(prefix):
    """Seconds from the first log line to the first line containing prefix."""
    lines = read_log().splitlines()

    def secs(line):
        h, m, s = line[:8].split(":")
        return int(h) * 3600 + int(m) * 60 + int(s)
    hit = [ln for ln in lines if prefix in ln]
    assert hit, prefix
    return secs(hit[0]) - secs(lines[0])


def scenario_trace_blackholed():
    if os.environ.get("TW_ROOT") != "1":
        print("skip: needs root for the firewall rule")
        sys.exit(77)
    black_hole_trace_host()
    t0 = time.time()
    c = Client(scale="1")
    # The start does not wait for the country: bindings answer at once.
    c.call("goConnState", timeout=10)
    up = time.time() - t0
    assert up < 2.5, up
    # A reader of the country waits for the answer, at most the 4 s of the request.
    t1 = time.time()
    assert c.call("goServers", timeout=10)
    waited = time.time() - t1
    assert waited < 5.0, waited
    assert "Страна юзера" not in read_log()
    assert c.close() == 0


def scenario_pings():
    ctl("server", "SE", "down")
    ctl("loc", "DE")  # the whole country list, Russia included
    c = Client()
    cl = countries(c)
    assert c.call("goPingAll") == ""
    got = pushes_named(c, "obPing", len(cl))
    pings = {p[0]: p for p in got}
    assert len(pings) == len(cl), (got, c.all_pushes)
    for pos, country in enumerate(cl):
        down = country["key"] == "se2"
        assert pings[pos][2] is (not down), (country["key"], pings[pos])
        if not down:
            assert pings[pos][1] >= 1
    # One server's ping: "ok" and the milliseconds.
    c.call("goPing", DE)
    r = next_push(c, "obPingRes", 0)[0]
    assert r["ok"] is True and r["ms"] >= 1 and "real" not in r, r
    # Connected: the ping measures the tunnel; the country list gets no direct pings.
    connect_proxy(c, 1)
    c.call("goPing", 4)
    r = next_push(c, "obPingRes", 1, timeout=30)[0]
    assert r["ok"] is True and r["real"] is True and r["ms"] >= 1, r
    n = len([p for p in c.all_pushes if p.startswith("obPing(")])
    c.call("goPingAll")
    time.sleep(1.0)
    assert len([p for p in c.all_pushes if p.startswith("obPing(")]) == n
    assert c.close() == 0


def scenario_loads():
    w = world()
    de = w["servers"]["DE"]
    ctl("loc", "DE")  # the whole country list, Russia included
    c = Client()
    cl = countries(c)
    # The service reports every server but SE: SE's load is estimated from a ping.
    ctl("service", "load", "DE=33", "SE=none")
    c.call("goLoadAll")
    got = pushes_named(c, "obLoad", len(cl))
    loads = {p[0]: p for p in got}
    assert len(loads) == len(cl), (got, c.all_pushes)
    for pos, country in enumerate(cl):
        first = w["variants"][country["protos"][0]["i"]]
        if first["exit"] == de:
            assert loads[pos] == [pos, 33, -1, True], loads[pos]
        elif country["key"] == "se2":
            assert loads[pos][2] >= 1 and loads[pos][3] is True, loads[pos]
            assert loads[pos][1] == max(5, min(100, 5 + loads[pos][2] // 3)), loads[pos]
        else:
            assert loads[pos][2] == -1, loads[pos]
    # Both bases failing: every load is estimated from its ping.
    ctl("service", "first-base", "5xx", "path=/api/load")
    ctl("service", "second-base", "5xx", "path=/api/load")
    c.all_pushes.clear()
    c.call("goLoadAll")
    loads = pushes_named(c, "obLoad", len(cl))
    assert all(x[2] >= 1 and x[3] is True for x in loads), loads
    assert c.close() == 0


def scenario_speed():
    """goSpeed polled every 10 ms answers at once with the previous measurement; a
    download on the real interface shows in it."""
    c = Client(scale="1")
    c.call("goSpeed")  # the first answer also waits for the console's start
    slowest = 0.0
    times = []
    for _ in range(200):
        t = time.time()
        r = json.loads(c.call("goSpeed"))
        times.append(time.time() - t)
        slowest = max(slowest, times[-1])
        assert set(r) == {"dl", "ul"} and all(isinstance(v, int) and v >= 0 for v in r.values()), r
        time.sleep(0.01)
    times.sort()
    assert times[100] < 0.05 and slowest < 0.5, (times[100], slowest)
    host = json.load(open(os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "testworld.json")))["probe"]["speed"]
    dl = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--limit-rate", "1M",
                           f"https://{host}/__down?bytes=4000000"])
    seen = []
    while dl.poll() is None:
        seen.append(json.loads(c.call("goSpeed"))["dl"])
        time.sleep(0.5)
    assert dl.returncode == 0, dl.returncode
    # The kernel takes the data in bursts ahead of curl's limit: the rate shows, not its shape.
    assert max(seen) > 400_000, seen
    for _ in range(3):
        time.sleep(0.5)
        quiet = json.loads(c.call("goSpeed"))["dl"]
    assert quiet < 100_000, quiet
    print(f"figure: goSpeed answer median {times[100] * 1000:.1f} ms, slowest {slowest * 1000:.1f} ms; rates seen {seen}")
    assert c.close() == 0


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


if __name__ == "__main__":
    name = sys.argv[1]
    SCENARIOS[name]()
    print(f"ok {name}")
