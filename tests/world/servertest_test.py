"""The server test screen's application side in the test world, through the
headless console: one scenario per run, named on the command line."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import Client, assert_configs_private, ctl, owned_cores, read_log, sub, wait_for, world  # noqa: E402


def variants():
    return world()["variants"]


def pushed(c, name):
    out = []
    for p in list(c.all_pushes):
        if p.startswith(name + "(") and p.endswith(")"):
            out.append(json.loads("[" + p[len(name) + 1:-1] + "]"))
    return out


def no_test_files():
    d = os.path.join(os.environ["XDG_DATA_HOME"], "OrbellineTester")
    return not [f for f in os.listdir(d) if f.startswith("cfg_")]


def scenario_one_server_down():
    """SE down: its rows fail (port closed, or the exit check's message for Hysteria 2), the
    rest pass with sites and speed; the done count is right; Russia is left out for RU."""
    ctl("loc", "RU")
    ctl("server", "SE", "down")
    c = Client()
    assert c.call("goTest", sub()) == "started"
    wait_for(lambda: pushed(c, "obTestDone"), 170, "obTestDone")
    results = {r[0]["i"]: r[0] for r in pushed(c, "obTestResult")}
    running = [a[0] for a in pushed(c, "obTestRunning")]
    want = [i for i, v in enumerate(variants()) if v["group"] != "Россия"]
    assert sorted(results) == want and sorted(running) == want, (sorted(results), running)
    se = world()["servers"]["SE"]
    for i, r in results.items():
        v = variants()[i]
        if v["addr"] == se and v["group"] == "Прямые":
            assert r["ok"] is False and r["sites"] == "" and r["mbit"] == 0, r
            if v["core"] == "hysteria":
                assert r["portOk"] is True and r["err"] not in ("", "порт закрыт"), r
            else:
                assert r["portOk"] is False and r["err"] == "порт закрыт", r
        else:
            assert r["ok"] is True and r["exit"] == v["exit"] and r["err"] == "", (v, r)
            assert r["siteOk"] is True and r["sites"].endswith("/6"), r
            # Measured, not failed (-1); inside the world a tunnelled connect may round to 0 ms.
            assert r["ms"] >= 0, r
    ok = sum(1 for r in results.values() if r["ok"])
    assert pushed(c, "obTestDone") == [[ok, len(want)]], pushed(c, "obTestDone")
    log = read_log()
    assert log.count("ТЕСТ OK ") == ok and log.count("ТЕСТ FAIL ") == len(want) - ok, log[-3000:]
    wait_for(lambda: not owned_cores() and no_test_files(), 3, "test cores and files gone")
    assert_configs_private("cfg_")
    assert c.close() == 0


def scenario_one_wrong_exit_and_russia():
    """goTestOne: a wrong exit reports it and measures nothing more; Russia is tested on
    request even for RU; an index outside the list says nothing; no done count."""
    ctl("loc", "RU")
    ctl("server", "PL", "wrongexit")
    c = Client()
    pl = next(i for i, v in enumerate(variants()) if v["addr"] == world()["servers"]["PL"] and v["core"] == "xray")
    ru = next(i for i, v in enumerate(variants()) if v["group"] == "Россия")
    for i in (pl, ru, len(variants())):
        assert c.call("goTestOne", sub(), i) == "started"
    wait_for(lambda: len(pushed(c, "obTestResult")) == 2, 60, "two results")
    time.sleep(0.5)
    results = {r[0]["i"]: r[0] for r in pushed(c, "obTestResult")}
    wrong = world()["wrongExit"]
    assert results[pl]["ok"] is False and results[pl]["exit"] == wrong and results[pl]["err"] == "exit=" + wrong, results
    assert results[pl]["sites"] == "" and results[pl]["mbit"] == 0, results[pl]
    assert results[ru]["ok"] is True and results[ru]["route"] == "россия", results[ru]
    assert pushed(c, "obTestDone") == []
    assert sorted(a[0] for a in pushed(c, "obTestRunning")) == sorted([pl, ru])
    wait_for(lambda: not owned_cores() and no_test_files(), 3, "test cores and files gone")
    assert c.close() == 0


def scenario_bad_key():
    """A key that cannot be resolved: obTestErr, nothing started."""
    c = Client()
    assert c.call("goTest", world()["bases"][0] + "/sub/no-such-subscription") == "started"
    try:
        wait_for(lambda: pushed(c, "obTestErr"), 30, "obTestErr")
    except AssertionError:
        print(read_log()[-2000:])
        raise
    assert isinstance(pushed(c, "obTestErr")[0][0], str) and pushed(c, "obTestErr")[0][0]
    assert not pushed(c, "obTestRunning")
    assert c.close() == 0


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]]()
