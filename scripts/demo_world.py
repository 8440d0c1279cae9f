"""Runs inside the test world (scripts/demo): signs the demo account's
subscription in, connects in proxy mode through the headless console, shows the
exit and the desktop proxy, disconnects."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "world"))
from client import Client, gsettings, read_log, world  # noqa: E402


def main():
    w = world()
    sub = w["demo"]["sub"]
    print(f"test world up: bases {', '.join(w['bases'])}; this machine appears as {w['home']}")
    c = Client(scale="1")
    c.call("goSetSub", sub)
    cat = json.loads(c.call("goServers"))
    print("countries:", ", ".join(f"{x['name']} ({len(x['protos'])})" for x in cat["countries"]))
    for idx in (0, 2):
        name = cat["test"][idx]["name"]
        print(f"\nconnect «{name}» in proxy mode …")
        c.call("goConnect", sub, idx, "proxy", idx + 1)
        r = c.result(idx + 1, timeout=60)
        if not r["ok"]:
            print("  failed:", r.get("err"))
            return 1
        print(f"  Подключено: {r['server']}, выход {r['exit']} (expected {w['variants'][idx]['exit']})")
        print(f"  desktop proxy: mode {gsettings('mode')}, http "
              f"{gsettings('host', 'org.gnome.system.proxy.http')}:{gsettings('port', 'org.gnome.system.proxy.http')}")
    c.call("goDisconnect", 9)
    r = c.result(9)
    print(f"\nОтключено: ok={r['ok']}; desktop proxy mode now {gsettings('mode')}")
    c.close()
    show_window()
    print("\n--- Orbelline.log")
    print(read_log())
    return 0


def show_window():
    """The real windowed client, with the subscription stored above. With a
    display the user drives it and closes it; without one it runs under Xvfb
    long enough for a screenshot."""
    exe = os.environ.get("ORBELLINE_EXE", "")
    if not exe or not os.path.exists(exe):
        print("\n(windowed client not built: no GTK/WebKitGTK here)")
        return
    if os.environ.get("DISPLAY"):
        print("\nopening the Orbelline window: connect and disconnect from the servers screen; close it to end")
        subprocess.run([exe])
        return
    shot = os.environ["ORBELLINE_SHOT"]
    script = (f'"{exe}" & pid=$!; sleep 8; import -window root "{shot}"; '
              f'kill -TERM $pid; wait $pid 2>/dev/null; true')
    subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "sh", "-c", script])
    print(f"\nno display: ran the window under Xvfb; screenshot saved to {shot}")


if __name__ == "__main__":
    sys.exit(main())
