"""Runs inside the test world (scripts/demo): signs the demo account's
subscription in, connects in proxy mode through the headless console, shows the
exit and the desktop proxy, disconnects."""
import json
import os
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
    print("\n--- Orbelline.log")
    print(read_log())
    return 0


if __name__ == "__main__":
    sys.exit(main())
