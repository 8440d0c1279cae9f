"""Runs under Xvfb (scripts/demo_world.py): starts the window and drives it
like a user with xdotool: the bot's code, Enter, proxy mode, the first server,
the power button; a screenshot while connected; the core killed from outside
and the connection coming back by itself; the power button again. Then the
whole computer («Весь компьютер»): connected, a plain program with no proxy
settings leaves from the server's exit address; disconnected, from this
machine's own again. Last the program picker with the world's installed
programs and their icons, and a screenshot of it."""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "world"))
from client import gsettings, owned_cores, plain_exit, read_log  # noqa: E402


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True)


def wait(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return False


def picker(click):
    """The program picker with the world's installed programs and their icons."""
    shot = os.environ["DEMO_PICKER_SHOT"]
    cache = os.path.join(os.environ["DEMO_APPDIR"], "apps_cache.json")

    def listed():
        try:
            with open(cache, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def mode():
        try:
            with open(os.path.join(os.environ["DEMO_APPDIR"], "split.json"), encoding="utf-8") as f:
                return json.load(f).get("mode")
        except (OSError, ValueError):
            return None

    time.sleep(1)
    click('[data-nav="split"]')
    # The section reads the stored settings first; a click before they arrive is
    # overwritten, so on a busy machine it is made again.
    for _ in range(3):
        time.sleep(1.5)
        click('.spmode[data-mode="apps"]')
        if wait(lambda: mode() == "apps", 10):
            break
    else:
        print("the mode «Только выбранные» was not saved")
        subprocess.run(["import", "-window", "root", shot])
        return 1
    # The first visit builds the list in the background and pushes it to the page.
    if not wait(lambda: any(r["n"] == "world-chat" for r in listed()), 30):
        print("the program list did not arrive")
        subprocess.run(["import", "-window", "root", shot])
        return 1
    time.sleep(1.5)  # the page draws the pushed list
    subprocess.run(["import", "-window", "root", shot])
    rows = listed()
    print(f"\nprogram picker («Раздельный трафик»): {len(rows)} programs, "
          f"{sum(1 for r in rows if r['ic'])} with icons; the world's own: "
          + ", ".join(f"{r['d']} ({r['n']}{', icon' if r['ic'] else ''})" for r in rows if r["n"].startswith("world-")))
    return 0


def main():
    spots = json.loads(os.environ["DEMO_SPOTS"])
    shot = os.environ["DEMO_SHOT"]
    app = subprocess.Popen([os.environ["DEMO_EXE"]])
    try:
        wid = []
        if not wait(lambda: wid.extend(xdo("search", "--onlyvisible", "--name", "^Orbelline$").stdout.split()) or wid, 20):
            print("the window did not appear")
            return 1
        geo = dict(l.split("=", 1) for l in xdo("getwindowgeometry", "--shell", wid[0]).stdout.split())
        ox, oy = int(geo["X"]), int(geo["Y"])

        def click(sel):
            x, y = spots[sel]
            # No --sync: it waits for a motion event, and there is none when
            # the pointer is already there.
            xdo("mousemove", str(ox + x), str(oy + y))
            time.sleep(0.1)
            xdo("click", "1")
            time.sleep(0.3)

        time.sleep(2)  # the page boots into its sign-in screen
        # On a busy machine the page may still be loading: typing is then lost, so try again.
        for _ in range(3):
            click("#lgCode")
            xdo("key", "ctrl+a")
            xdo("type", "--delay", "60", os.environ["DEMO_CODE"])
            xdo("key", "Return")
            if wait(lambda: "Вход выполнен" in read_log(), 15):
                break
        else:
            print("sign-in did not complete")
            return 1
        time.sleep(2)  # the servers screen loads its catalogue
        click("#modeProxy")
        click('#ways .way[data-i="0"]')
        click("#power")
        if not wait(lambda: "VPN ON (proxy)" in read_log(), 60):
            print("the connection did not come up")
            subprocess.run(["import", "-window", "root", shot])
            return 1
        time.sleep(1.5)  # the page shows "Подключено" and the exit
        subprocess.run(["import", "-window", "root", shot])
        print(f"connected; desktop proxy mode {gsettings('mode')}")
        # A core that dies: the desktop proxy is given back at once, then the same server returns.
        os.kill(owned_cores()[0][0], signal.SIGKILL)
        if not wait(lambda: "аварийное отключение (fail-closed)" in read_log(), 10):
            print("the dead core was not noticed")
            return 1
        print(f"core killed: fail-closed; desktop proxy mode {gsettings('mode')}")
        if not wait(lambda: read_log().count("VPN ON (proxy)") == 2, 30):
            print("the connection did not come back")
            return 1
        time.sleep(1.5)  # the page shows "Подключено" again
        print(f"reconnected automatically; desktop proxy mode {gsettings('mode')}")
        time.sleep(1)  # past the page's double-press guard
        click("#power")
        if not wait(lambda: "VPN OFF" in read_log(), 30):
            print("the disconnect did not complete")
            return 1
        print(f"disconnected; desktop proxy mode {gsettings('mode')}")

        # The whole computer: every program goes through the tunnel.
        print(f"\nwhole computer: a program with no proxy settings leaves from {plain_exit()} (disconnected)")
        time.sleep(1)  # past the page's double-press guard
        click("#modeTun")
        click("#ways .way:first-child")  # «Авто»: the application picks the server
        click("#power")
        if not wait(lambda: "VPN ON (tun)" in read_log(), 90):
            print("the whole-computer connection did not come up")
            return 1
        picked = [ln for ln in read_log().splitlines() if "Авто: выбран" in ln]
        if picked:
            print(picked[-1])
        print(f"connected («Весь компьютер», «Авто»): the same program now leaves from {plain_exit()}")
        time.sleep(1)
        click("#power")
        if not wait(lambda: read_log().count("VPN OFF") == 2, 30):
            print("the whole-computer disconnect did not complete")
            return 1
        print(f"disconnected: it leaves from {plain_exit()} again")
        return picker(click)
    finally:
        app.terminate()
        try:
            app.wait(timeout=15)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()


if __name__ == "__main__":
    sys.exit(main())
