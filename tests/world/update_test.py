"""The update check and the verified download in the test world, through the
headless console: one scenario per run, named on the command line. The
stand-in service publishes a manifest, its signature and a package, and
breaks each of them on request."""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from client import Client, app_dir, ctl, read_log, wait_for, world  # noqa: E402

# The update client's limits (300 s, 10 s for headers) run at this scale, so
# a stalled body costs 6 s per base and stalled headers 1 s.
SCALE = "0.02"
NEWER = "99.1.0"
FIRST, SECOND = world()["bases"]


def client():
    """A client without the start-up check: these scenarios drive the check
    and the update themselves and count every request they cause."""
    return Client(scale=SCALE, extra_env={"ORBELLINE_STARTUP_UPDATE": "off"})


def service_world():
    with open(os.path.join(os.environ["TW_DIR"], "service", "world.json")) as f:
        return json.load(f)


UPDATE = service_world()["update"]  # the manifest's and the package's paths


def console_without_install_step():
    """The console copied to a folder of its own: the install step it starts
    from its own folder is not there, so it cannot start, and nothing is
    installed on this machine by a test of the download."""
    d = os.path.join(os.environ["TW_DIR"], "alone")
    exe = os.path.join(d, "orbelline-headless")
    if not os.path.exists(exe):
        os.makedirs(d, exist_ok=True)
        shutil.copy2(os.environ["ORBELLINE_HEADLESS"], exe)
    return exe


os.environ["ORBELLINE_HEADLESS"] = console_without_install_step()


def package():
    """A package file to publish: any bytes will do here."""
    path = os.path.join(os.environ["TW_DIR"], "pkg.deb")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(os.urandom(300 * 1024))
    return path


def publish(version=NEWER):
    ctl("update", "publish", version, package())


def pushes(c, name):
    return [json.loads(p[len(name) + 1:-1]) for p in list(c.all_pushes) if p.startswith(name + "(")]


def next_result(c, name, index=0, timeout=60):
    wait_for(lambda: len(pushes(c, name)) > index, timeout, "%s push #%d" % (name, index + 1))
    return pushes(c, name)[index]


def check(c, index=0):
    assert c.call("goCheckUpdate") == ""
    return next_result(c, "obUpd", index)


def update(c, index=0, timeout=60):
    assert c.call("goUpdate") == ""
    return next_result(c, "obUpdMsg", index, timeout)


def requests(path):
    try:
        with open(os.path.join(os.environ["TW_DIR"], "service", "requests.jsonl")) as f:
            lines = f.readlines()
    except FileNotFoundError:  # nothing was asked yet
        return []
    # A line being written is not one yet.
    return [r for r in map(json.loads, (ln for ln in lines if ln.endswith("\n"))) if r["path"].split("?")[0] == path]


def leftovers():
    """Update folders and temporary package files left in the application folder."""
    found = []
    for root, dirs, files in os.walk(app_dir()):
        for n in dirs + files:
            if n.startswith(("update-", "ob-update-")):
                found.append(os.path.relpath(os.path.join(root, n), app_dir()))
    return found


def current():
    return service_world()["version"]


# ---------------------------------------------------------------- the check

def scenario_same_version():
    c = client()
    r = check(c)
    assert r == {"beta": False, "current": current(), "newer": False, "notes": r["notes"], "remote": current()}, r
    assert c.close() == 0


def scenario_first_base_404():
    publish()
    ctl("service", "first-base", "notfound", "path=" + UPDATE["manifest"])
    c = client()
    r = check(c)
    assert r["newer"] is True and r["remote"] == NEWER, r
    assert [q["base"] for q in requests(UPDATE["manifest"])] == [FIRST, SECOND]
    # The signature comes from the base that served the manifest.
    assert [q["base"] for q in requests(UPDATE["manifest"] + ".sig")] == [SECOND]
    assert c.close() == 0


def scenario_first_base_stalls_headers():
    publish()
    ctl("service", "first-base", "stall", "path=" + UPDATE["manifest"])
    c = client()
    r = check(c, 0)
    assert r["remote"] == NEWER, r
    ctl("service", "first-base", "ok")
    assert c.close() == 0


def scenario_manifest_limits():
    publish()
    c = client()
    ctl("service", "manifest", "body=exact")
    assert check(c, 0)["remote"] == NEWER
    ctl("service", "manifest", "body=huge")
    assert check(c, 1) == {"err": "нет связи"}
    ctl("service", "manifest", "body=empty-version")
    assert check(c, 2) == {"err": "нет связи"}
    assert c.close() == 0


def scenario_beta():
    publish()
    ctl("service", "beta", "version=99.2.0.1")
    c = client()
    c.call("goBeta", "1")
    r = check(c, 0)
    assert r["beta"] is True and r["remote"] == "99.2.0.1", r
    c.call("goBeta", "0")
    r = check(c, 1)
    assert r["beta"] is False and r["remote"] == NEWER, r
    assert c.close() == 0


def signature_refused(mode):
    publish()
    ctl("update", "signature", mode)
    c = client()
    assert check(c) == {"err": "нет связи"}
    why = "нет подписи" if mode == "missing" else "подпись не подходит"
    for base in (FIRST, SECOND):
        assert "Обновление: манифест с %s отклонён: %s" % (base, why) in read_log(), read_log()[-2000:]
    # The manual update refuses it the same way, before any download.
    assert update(c) == {"ok": False, "msg": "нет связи с сервером обновлений"}
    assert requests(UPDATE["package"]) == []
    assert c.close() == 0


def scenario_signature_missing():
    signature_refused("missing")


def scenario_signature_wrong():
    signature_refused("wrong")


def scenario_signature_garbage():
    signature_refused("garbage")


def scenario_manifest_redirect_foreign():
    publish()
    ctl("service", "redirect", "foreign", "scope=manifest")
    c = client()
    assert check(c) == {"err": "нет связи"}
    assert c.close() == 0


# ------------------------------------------------------------- the download

def scenario_latest():
    c = client()
    assert update(c) == {"ok": False, "latest": True, "msg": "У вас последняя версия (%s)" % current()}
    assert leftovers() == [] and requests(UPDATE["package"]) == []
    assert c.close() == 0


def downloaded_then_install_refused(c, index=0):
    r = update(c, index)
    assert r == {"ok": False, "msg": "не запустить установщик"}, r
    log = read_log()
    size = os.path.getsize(package())
    for line in ("Обновление до %s: качаю установщик…" % NEWER, "Обновление: запускаю установщик /S (%d байт)" % size,
                 "Обновление: не запустить установщик: "):
        assert line in log, (line, log[-2000:])
    assert leftovers() == [], leftovers()


def scenario_download_then_install_refused():
    publish()
    c = client()
    downloaded_then_install_refused(c)
    assert [q["base"] for q in requests(UPDATE["package"])] == [FIRST]
    assert c.close() == 0


def scenario_redirect_between_bases_followed():
    publish()
    ctl("service", "redirect", "other", "scope=installer")
    c = client()
    downloaded_then_install_refused(c)
    assert [q["base"] for q in requests(UPDATE["package"])] == [FIRST, SECOND]
    # Four redirects (five requests) are still followed.
    ctl("service", "redirect", "many", "hops=4", "scope=installer")
    downloaded_then_install_refused(c, 1)
    assert c.close() == 0


# Each fault fails both bases: the page hears why, nothing is left behind.
DOWNLOAD_FAULTS = {
    "wrong_hash": [("service", "installer", "hash")],
    "package_one_byte_short": [("service", "installer", "short")],
    "package_one_byte_long": [("service", "installer", "size")],
    "manifest_size_wrong": [("service", "manifest", "size=1000")],
    "manifest_hash_malformed": [("service", "manifest", "sha256=abc")],
    "package_missing": [("service", "installer", "missing")],
    "body_cut_short": [("service", "installer", "cut")],
    "body_stalls": [("service", "installer", "stall")],
    "redirect_foreign": [("service", "redirect", "foreign", "scope=installer")],
    "redirect_plain": [("service", "redirect", "plain", "scope=installer")],
    "redirect_fifth": [("service", "redirect", "many", "hops=5", "scope=installer")],
    "redirect_sixth": [("service", "redirect", "many", "hops=6", "scope=installer")],
}


def download_fault(name):
    publish()
    for args in DOWNLOAD_FAULTS[name]:
        ctl(*args)
    c = client()
    r = update(c, timeout=90)
    assert r == {"ok": False, "msg": "не удалось скачать обновление"}, r
    log = read_log()
    assert "Обновление: не удалось скачать установщик" in log, log[-2000:]
    assert leftovers() == [], leftovers()
    asked = [q["base"] for q in requests(UPDATE["package"])]
    if name == "manifest_hash_malformed":
        assert "Update refused: missing or invalid installer size/sha256" in log
        assert asked == [], asked
    elif name == "redirect_plain":
        assert all(b in (FIRST, SECOND) for b in asked), asked  # never over plain HTTP
    elif not name.startswith("redirect"):
        assert asked == [FIRST, SECOND], asked
    # Switched back, the same client downloads: nothing of the failure stayed.
    ctl("service", "installer", "ok")
    ctl("service", "redirect", "off")
    ctl("service", "manifest", "default")
    publish()
    downloaded_then_install_refused(c, 1)
    assert c.close() == 0


def scenario_two_quick_presses():
    publish()
    ctl("service", "installer", "stall")
    c = client()
    assert c.call("goUpdate") == "" and c.call("goUpdate") == ""
    assert next_result(c, "obUpdMsg", 0) == {"ok": False, "msg": "Обновление уже идёт…"}
    ctl("service", "installer", "ok")
    r = next_result(c, "obUpdMsg", 1, 90)
    assert r["ok"] is False and r["msg"] in ("не удалось скачать обновление", "не запустить установщик"), r
    assert leftovers() == [], leftovers()
    assert c.close() == 0


# ---------------------------------------------------------------- start-up

def scenario_start_removes_old_update_folders():
    os.makedirs(os.path.join(app_dir(), "update-abc123"), exist_ok=True)
    with open(os.path.join(app_dir(), "update-abc123", "orbelline_amd64.deb"), "wb") as f:
        f.write(b"old package")
    os.makedirs(os.path.join(app_dir(), "keepme"), exist_ok=True)
    c = client()
    wait_for(lambda: "старт" in read_log(), 30, "the start line")
    assert leftovers() == [], leftovers()
    assert os.path.isdir(os.path.join(app_dir(), "keepme"))
    assert c.close() == 0


def scenario_startup_check_beside_window():
    """The start does not wait for the update check: with the manifest held
    unanswered at both bases, the first call is answered while the check is
    still pending, and an answer that comes within its 5 s still counts."""
    publish()
    for base in ("first-base", "second-base"):
        ctl("service", base, "stall", "path=" + UPDATE["manifest"])
    # Real time: the check's 5 s are the bound under test.
    c = Client(scale="1")
    assert c.call("goConnState", timeout=20)
    c.call("goJsError", "first answer")
    wait_for(lambda: [q["base"] for q in requests(UPDATE["manifest"])] == [FIRST], 10, "the held manifest request")
    assert "Авто-обновление при запуске" not in read_log(), read_log()[-2000:]
    # Let go: the held request ends without an answer and the second base serves the manifest.
    ctl("service", "second-base", "ok")
    ctl("service", "first-base", "ok")
    wait_for(lambda: "Обновление: не запустить установщик" in read_log(), 60, "the install step")
    log = read_log()
    first, auto = log.find("first answer"), log.find("Авто-обновление при запуске: %s → %s" % (current(), NEWER))
    assert 0 <= first < auto, log[-2000:]
    assert [q["base"] for q in requests(UPDATE["package"])] == [SECOND], requests(UPDATE["package"])
    # The failure is logged first, then the attempt's folder goes.
    wait_for(lambda: leftovers() == [], 10, "the update folder removed")
    # The page's button meanwhile finds nothing running any more.
    assert update(c) == {"ok": False, "msg": "не запустить установщик"}
    assert c.close() == 0


def scenario_core_versions():
    c = client()
    v = next_result(c, "obVersions", 0, 30)
    assert v["app"] == current() and v["xray"] and v["singbox"] and v["hysteria"] is not None, v
    assert all(len(x) <= 80 and "\n" not in x for x in v.values()), v
    assert c.close() == 0


if __name__ == "__main__":
    name = sys.argv[1]
    if name.startswith("download_") and name[len("download_"):] in DOWNLOAD_FAULTS:
        download_fault(name[len("download_"):])
    else:
        globals()["scenario_" + name]()
    print("ok", name)
