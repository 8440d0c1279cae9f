"""Runs inside the test world (scripts/demo). The client starts as a new user
would: signed out. With a display the window opens for the user to drive;
without one the window runs under Xvfb and the demo drives it with synthetic
input: sign in by the bot's code, connect in proxy mode, show the exit and the
desktop proxy, disconnect. Without a windowed build the same steps go through
the headless console."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "world"))
from client import Client, app_dir, gsettings, plain_exit, read_log, world  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def proxy_text():
    return (f"mode {gsettings('mode')}, http {gsettings('host', 'org.gnome.system.proxy.http')}:"
            f"{gsettings('port', 'org.gnome.system.proxy.http')}")


def wait_log(text, timeout, count=1):
    end = time.time() + timeout
    while time.time() < end:
        if read_log().count(text) >= count:
            return True
        time.sleep(0.1)
    return False


def last_line(text):
    lines = [l for l in read_log().splitlines() if text in l]
    return lines[-1] if lines else "(none)"


def main():
    w = world()
    code = w["demo"]["code"]
    print(f"test world up: bases {', '.join(w['bases'])}; this machine appears as {w['home']}")
    print(f"demo account: sign in with the bot's code {code}")
    exe = os.environ.get("ORBELLINE_EXE", "")
    if not exe or not os.path.exists(exe):
        print("\n(windowed client not built: no GTK/WebKitGTK here; using the headless console)")
        return console_demo(code)
    if os.environ.get("DISPLAY"):
        print("\nopening the Orbelline window: enter the code, pick a country, press the button to connect "
              "and again to disconnect; close it to end")
        subprocess.run([exe])
        return 0
    return xvfb_demo(exe, code)


def console_demo(code):
    c = Client(scale="1")
    c.call("goLogin", code)
    if not wait_log("Вход выполнен", 30):
        print("  sign-in failed:", last_line("Вход"))
        return 1
    print("  ", last_line("Вход выполнен"))
    sub = c.call("goGetSub")
    c.call("goConnect", sub, 0, "proxy", 1)
    r = c.result(1, timeout=60)
    if not r["ok"]:
        print("  connect failed:", r.get("err"))
        return 1
    print(f"  Подключено: {r['server']}, выход {r['exit']}; desktop proxy {proxy_text()}")
    c.call("goDisconnect", 2)
    c.result(2)
    print(f"  Отключено; desktop proxy {proxy_text()}")
    print(f"  whole computer: a program with no proxy settings leaves from {plain_exit()}")
    c.call("goConnect", sub, 0, "tun", 3)
    r = c.result(3, timeout=60)
    if not r["ok"]:
        print("  whole-computer connect failed:", r.get("err"))
        return 1
    print(f"  Подключено («Весь компьютер»): {r['server']}; the same program now leaves from {plain_exit()}")
    c.call("goDisconnect", 4)
    c.result(4)
    print(f"  Отключено; it leaves from {plain_exit()} again")
    c.close()
    return 0


def xvfb_demo(exe, code):
    """The window under Xvfb, driven by xdotool at the controls' places."""
    located = subprocess.run(["node", os.path.join(HERE, "demo_locate.js")], capture_output=True, text=True)
    if located.returncode != 0:
        print("could not lay out the page to find the controls:", located.stderr.strip())
        return 1
    spots = json.loads(located.stdout)
    driver = os.path.join(HERE, "demo_drive.py")
    shot = os.environ["ORBELLINE_SHOT"]
    picker_shot = os.environ["ORBELLINE_PICKER_SHOT"]
    # The world's installed programs first, the host's after them.
    data_dirs = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    env = dict(os.environ, DEMO_EXE=exe, DEMO_CODE=code, DEMO_SHOT=shot, DEMO_SPOTS=json.dumps(spots),
               DEMO_APPDIR=app_dir(), DEMO_PICKER_SHOT=picker_shot,
               XDG_DATA_DIRS=os.environ["TW_DESKTOP"] + ":" + data_dirs)
    r = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", sys.executable, driver], env=env)
    print(f"\nno display: the window ran under Xvfb; screenshot of the connected window saved to {shot}, "
          f"of the program picker to {picker_shot}")
    ok = r.returncode == 0
    for text in ("Вход выполнен", "VPN ON (proxy)", "VPN ON (tun)", "VPN OFF"):
        print("  ", last_line(text))
    print(f"desktop proxy now {proxy_text()}")
    print("\n--- Orbelline.log")
    print(read_log())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
