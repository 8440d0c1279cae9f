#!/bin/bash
# Throughput of the test world's stand-in TUN: one curl download of 100 MB with no proxy
# settings, through the device, the stand-in sing-box, its outbound and the stand-in server.
# Run as root: testworld/run -- bench/tun_throughput.sh   (a health figure for the world)
set -eu
W=$TW_DIR/world.json
read -r key addr port sni <<<"$(python3 -c "
import json; w = json.load(open('$W')); v = w['variants'][1]
print(w['keys']['active'][0], v['addr'], v['port'], v['sni'])")"
speed=$(python3 -c "import json; print(json.load(open('$(dirname "$0")/../deploy/testworld.json'))['probe']['speed'])")
cfg=$(mktemp)
cat >"$cfg" <<J
{"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"twbench","address":["172.18.0.1/30"],"mtu":1500,"auto_route":true}],
 "outbounds":[{"type":"hysteria2","tag":"proxy","server":"$addr","server_port":$port,"password":"$key","tls":{"server_name":"$sni"}},
              {"type":"direct","tag":"direct"}],
 "route":{"final":"proxy","rules":[{"ip_cidr":["$addr/32"],"action":"route","outbound":"direct"}]}}
J
"$TW_BIN/tw-core" sing-box run -c "$cfg" >/dev/null 2>&1 &
core=$!
trap 'kill -9 $core 2>/dev/null; rm -f "$cfg"' EXIT
for _ in $(seq 100); do ip link show twbench >/dev/null 2>&1 && break; sleep 0.02; done
sleep 0.2
for run in 1 2 3; do
    bps=$(curl -s --noproxy '*' -o /dev/null -w '%{speed_download}' "https://$speed/__down?bytes=100000000")
    awk -v b="$bps" -v r="$run" 'BEGIN { printf "FIGURE tun_download_100MB run %d: %.0f Mbit/s\n", r, b * 8 / 1e6 }'
done
