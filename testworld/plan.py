#!/usr/bin/python3
"""Address plan of one test-world run.

plan.py prepare REPO TW_DIR   writes the address lists, hosts file, server and probe plans,
                              certificate names and world.json ("keys" and "demo" are
                              appended by the run script once the service has written them)
"""
import json
import os
import subprocess
import sys
from urllib.parse import urlsplit

HOME = "198.51.100.2"        # the client's address on the veth, what the trace page shows
GATEWAY = "198.51.100.1"     # the internet side of the veth
WRONG_EXIT = "203.0.113.99"  # where a server with the "wrongexit" fault dials from
BASE_NET = "198.18.0."       # the service's bases, in order
PROBE_NET = "198.18.1."      # one address per probe host
RESOLVER = "1.1.1.1"

# The deployed servers as the catalogue table lays them out: label of the address, port,
# protocol, label of the exit. SNI and Reality keys come from the deployment file by row.
TABLE = [
    ("Прямые", "🇩🇪 Германия — Reality", "xray", "reality", "DE", 443, "DE"),
    ("Прямые", "🇩🇪 Германия — Trojan", "xray", "trojan", "DE", 8444, "DE"),
    ("Прямые", "🇩🇪 Германия — gRPC+TLS", "xray", "grpc", "DE", 8446, "DE"),
    ("Прямые", "🇩🇪 Германия — Hysteria2 :443", "hysteria", "hysteria2", "DE", 443, "DE"),
    ("Прямые", "🇸🇪 Швеция — Reality :443", "xray", "reality", "SE", 443, "SE"),
    ("Прямые", "🇸🇪 Швеция — Trojan", "xray", "trojan", "SE", 8444, "SE"),
    ("Прямые", "🇸🇪 Швеция — Hysteria2 :443", "hysteria", "hysteria2", "SE", 443, "SE"),
    ("Прямые", "🇵🇱 Польша — Reality", "xray", "reality", "PL", 443, "PL"),
    ("Прямые", "🇱🇹 Литва — Reality", "xray", "reality", "LT", 443, "LT"),
    ("Прямые", "🇵🇱 Польша — Hysteria2", "hysteria", "hysteria2", "PL", 443, "PL"),
    ("Прямые", "🇱🇹 Литва — Hysteria2", "hysteria", "hysteria2", "LT", 443, "LT"),
    ("Умные маршруты", "🇵🇱 Польша — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "PL"),
    ("Умные маршруты", "🇸🇪 Швеция — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "SE"),
    ("Умные маршруты", "🇱🇹 Литва — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "LT"),
    ("Умные маршруты", "🇩🇪 Германия — умные маршруты (VLESS/Reality :443)", "xray", "reality", "RU", 443, "DE"),
    ("Россия", "🇷🇺 Россия — весь трафик с российского адреса", "xray", "reality", "DE", 8452, "RU"),
]

# What the handshake's "proto" is for each catalogue protocol.
WIRE = {"reality": "vless", "grpc": "vless", "xhttp": "vless", "xhttp_reality": "vless",
        "trojan": "trojan", "hysteria2": "hysteria2"}


def table_rows(dep):
    servers = dep["servers"]
    rows = []
    for n, (group, name, core, proto, addr, port, exit_) in enumerate(TABLE):
        keys = {"pbk": "", "sid": ""}
        if proto == "reality":
            keys = dep["reality"].get("row%d" % n, dep["reality"]["shared"])
        rows.append({"group": group, "name": name, "core": core, "proto": proto,
                     "addr": servers[addr], "port": port, "sni": dep["sni"][n],
                     "pbk": keys["pbk"], "sid": keys["sid"], "exit": servers[exit_],
                     "label": addr})
    return rows


def catalogue_variants(repo, dep, rows):
    """allVariants from the client's own catalogue program when it is built, else from the table."""
    candidates = [os.environ.get("ORBELLINE_CATALOG", ""),
                  os.path.join(repo, "build", "orbelline-catalog")]
    for path in candidates:
        if path and os.access(path, os.X_OK):
            try:
                out = subprocess.run([path], capture_output=True, timeout=10, check=True).stdout
                return json.loads(out), path
            except (OSError, subprocess.SubprocessError, ValueError) as e:
                print("testworld: %s unusable (%s); using the built-in table" % (path, e), file=sys.stderr)
    kept = [r for r in rows if r["proto"] not in ("grpc", "trojan") and r["sni"] not in dep["sniDeny"]]
    return [dict(r, i=i) for i, r in enumerate(kept)], "table"


def probe_hosts(dep):
    p = dep["probe"]
    names = [p["gstatic"], p["googleHome"], p["cloudflareMain"], p["yandex"], p["discord"],
             p["youtube"], p["tiktok"], p["instagram"], p["speed"]] + list(p["echo"])
    g204 = urlsplit(p["generate204"]).hostname
    if g204:
        names.append(g204)
    out = []
    for n in names:
        if n and n not in out and n != p["resolverHost"]:
            out.append(n)
    return out


def prepare(repo, tw_dir):
    with open(os.path.join(repo, "deploy", "testworld.json"), encoding="utf-8") as f:
        dep = json.load(f)
    rows = table_rows(dep)
    variants, source = catalogue_variants(repo, dep, rows)
    by_label = {v: k for k, v in dep["servers"].items()}

    # Listeners: every deployed (address, port) of the table, plus whatever the catalogue names.
    listeners = {}
    def accept(addr, port, proto, sni, exit_):
        key = (addr, int(port))
        l = listeners.setdefault(key, {"label": by_label.get(addr, addr), "addr": addr,
                                       "port": int(port), "accept": []})
        a = {"proto": WIRE.get(proto, proto), "sni": sni, "exit": exit_}
        if a not in l["accept"]:
            l["accept"].append(a)
    for r in rows:
        accept(r["addr"], r["port"], r["proto"], r["sni"], r["exit"])
    for v in variants:
        accept(v["addr"], v["port"], v["proto"], v["sni"], v["exit"])

    bases = [urlsplit(b).hostname for b in dep["bases"]]
    base_ips = [BASE_NET + str(i + 1) for i in range(len(bases))]
    hosts = probe_hosts(dep)
    host_ips = {h: PROBE_NET + str(i + 1) for i, h in enumerate(hosts)}
    resolver = dep["probe"]["resolverHost"]
    doh = dep.get("dns", {})

    hosts_lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost ip6-loopback",
                   "%s %s" % (RESOLVER, resolver)]
    if doh.get("cloudflareDoh"):
        hosts_lines.append("%s %s" % (RESOLVER, doh["cloudflareDoh"]))
    hosts_lines += ["%s %s" % (ip, h) for h, ip in zip(bases, base_ips)]
    hosts_lines += ["%s %s" % (ip, h) for h, ip in host_ips.items()]

    internet = set([RESOLVER, WRONG_EXIT] + base_ips + list(host_ips.values()))
    internet.update(dep["servers"].values())
    internet.update(l["addr"] for l in listeners.values())
    internet.update(v["exit"] for v in variants)

    san_dns = [resolver] + bases + hosts
    if doh.get("cloudflareDoh"):
        san_dns.append(doh["cloudflareDoh"])

    w = lambda name, text: open(os.path.join(tw_dir, name), "w", encoding="utf-8").write(text)
    w("hosts", "\n".join(hosts_lines) + "\n")
    w("labels", "".join(sorted(l + "\n" for l in set(x["label"] for x in listeners.values()))))
    w("internet.batch", "".join("address add %s/32 dev lo\n" % a for a in sorted(internet)))
    w("servers.json", json.dumps({"wrongExit": WRONG_EXIT, "listeners": list(listeners.values())},
                                 ensure_ascii=False, indent=1))
    w("probe.json", json.dumps({"listen": [RESOLVER] + sorted(set(host_ips.values())),
                                "echo": list(dep["probe"]["echo"]),
                                "resolver": resolver}, indent=1))
    w("san.txt", ",".join(["IP:" + RESOLVER] + ["DNS:" + n for n in dict.fromkeys(san_dns)]))
    # Plain HTTP beside HTTPS, so a redirect to http:// that the client followed
    # would really be answered (and seen).
    w("service.args", " ".join("--listen %s:443 --http-listen %s:80" % (ip, ip) for ip in base_ips))
    world = {
        "bases": dep["bases"],
        "servers": dep["servers"],
        "variants": [{"addr": v["addr"], "port": int(v["port"]), "sni": v["sni"], "exit": v["exit"],
                      "core": v["core"], "proto": v["proto"], "group": v["group"], "name": v["name"]}
                     for v in sorted(variants, key=lambda v: v["i"])],
        "home": HOME,
        "gateway": GATEWAY,
        "wrongExit": WRONG_EXIT,
        "resolver": RESOLVER,
        "hosts": dict([(resolver, RESOLVER)] + list(zip(bases, base_ips)) + list(host_ips.items())),
        "catalogue": source,
    }
    w("world.json", json.dumps(world, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "prepare":
        sys.exit("usage: plan.py prepare REPO TW_DIR")
    prepare(sys.argv[2], sys.argv[3])
