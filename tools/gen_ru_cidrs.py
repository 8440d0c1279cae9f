#!/usr/bin/env python3
"""Builds the Russian address blocks the client routes outside the tunnel.

Source: Debian's tor-geoipdb (IPFire Location data), whose files hold one range
per line as "FROM,TO,CC" -- integer addresses in geoip, IPv6 text in geoip6.

Outputs (committed, embedded into the executable):
  data/ru_cidrs.txt   one canonical CIDR prefix per line, each ended by "\\n";
                      all IPv4 prefixes ascending, then all IPv6 prefixes ascending.
  data/ru_cidrs.meta  two lines: "sha256 <64 lowercase hex of ru_cidrs.txt>"
                      and "count <number of lines>".

Usage: tools/gen_ru_cidrs.py [--geoip PATH] [--geoip6 PATH] [--out DIR]
"""
import argparse
import hashlib
import ipaddress
import os
import sys

COUNTRY = "RU"


def read_ranges(path, parse):
    ranges = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            lo, hi, cc = line.split(",")
            if cc == COUNTRY:
                ranges.append((int(parse(lo)), int(parse(hi))))
    return ranges


def merge(ranges):
    # Adjacent or overlapping ranges become one, so the prefixes come out as
    # few and as wide as the data allows.
    out = []
    for lo, hi in sorted(ranges):
        if out and lo <= out[-1][1] + 1:
            out[-1][1] = max(out[-1][1], hi)
        else:
            out.append([lo, hi])
    return out


def to_prefixes(ranges, addr_cls):
    nets = []
    for lo, hi in merge(ranges):
        nets.extend(ipaddress.summarize_address_range(addr_cls(lo), addr_cls(hi)))
    for n in nets:
        # A /0 would send everything direct; the client refuses such data.
        if n.prefixlen == 0:
            sys.exit(f"refusing zero-length prefix {n}")
    return nets


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--geoip", default="/usr/share/tor/geoip")
    ap.add_argument("--geoip6", default="/usr/share/tor/geoip6")
    ap.add_argument("--out", default=os.path.join(here, "..", "data"))
    args = ap.parse_args()

    v4 = to_prefixes(read_ranges(args.geoip, int), ipaddress.IPv4Address)
    v6 = to_prefixes(read_ranges(args.geoip6, ipaddress.IPv6Address), ipaddress.IPv6Address)
    lines = [str(n) for n in v4] + [str(n) for n in v6]
    text = "".join(l + "\n" for l in lines).encode("ascii")

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "ru_cidrs.txt"), "wb") as f:
        f.write(text)
    with open(os.path.join(args.out, "ru_cidrs.meta"), "w", encoding="ascii", newline="\n") as f:
        f.write(f"sha256 {hashlib.sha256(text).hexdigest()}\ncount {len(lines)}\n")
    print(f"{len(v4)} IPv4 + {len(v6)} IPv6 prefixes, {len(text)} bytes")


if __name__ == "__main__":
    main()
