#!/bin/bash
# tests/package/in_namespace.sh DEB TMP — run by lifecycle.sh inside
# `unshare --mount --net`: everything dpkg writes lands in overlays on a tmpfs
# under TMP and vanishes with the namespace.
set -euo pipefail
source "$(dirname "$0")/private_root.sh"
deb=$1 tmp=$2
fail() { echo "FAIL: $*"; exit 1; }

# On any way out, nothing started here outlives the script (it would hold the
# namespace and the test's output open): the client, Xvfb, the helper, and whatever else
# runs in this mount namespace outside this shell's own descendants.
client="" xvfb=""
finish() {
  set +e
  local p
  [[ -n $client ]] && { kill -KILL "$client"; wait "$client"; } 2>/dev/null
  [[ -n $xvfb ]] && kill -KILL "$xvfb" 2>/dev/null
  [[ -n ${helper_pid:-} ]] && kill -KILL "$helper_pid" 2>/dev/null
  if [[ -n ${me:-} ]]; then
    for p in $(strays); do kill -KILL "$p" 2>/dev/null; done
  fi
  wait 2>/dev/null
  return 0
}
trap finish EXIT

overlay_system "$tmp"
ip link set lo up 2>/dev/null || true
# This namespace's processes other than this shell's own descendants (what
# the client leaves behind is handed to another parent).
me=$(readlink /proc/self/ns/mnt)
mine() {
  local p=$1
  while [[ -n $p && $p != 0 && $p != 1 ]]; do
    [[ $p == "$$" ]] && return 0
    p=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null)
  done
  return 1
}
strays() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/ns/mnt" 2>/dev/null) == "$me" && -n $(readlink "$p/exe" 2>/dev/null) ]] || continue
    mine "${p#/proc/}" || echo "${p#/proc/}"
  done
}

export DEBIAN_FRONTEND=noninteractive
if ! dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1; then
  cat "$tmp/dpkg-i.log"
  fail "dpkg -i"
fi
[[ $(dpkg-query -W -f='${Status}' orbelline) == "install ok installed" ]] || fail "not installed after dpkg -i"
dpkg -L orbelline >"$tmp/files"

echo "-- installed files"
lib=/usr/lib/orbelline
[[ -x $lib/orbelline && -x $lib/orbelline-view && -x $lib/orbelline-install ]] || fail "client, view and install step not in $lib"
[[ $(readlink -f /usr/bin/orbelline) == "$lib/orbelline" ]] || fail "/usr/bin/orbelline does not lead to $lib/orbelline"
desktop=$(grep '^/usr/share/applications/.*\.desktop$' "$tmp/files") || fail "no desktop entry"
id=$(basename "$desktop" .desktop)
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
grep -qx "Icon=$id" "$desktop" || fail "the entry's icon is not $id"
grep -qx "Exec=orbelline" "$desktop" || fail "the entry does not run orbelline"
metainfo=/usr/share/metainfo/$id.metainfo.xml
[[ -f $metainfo ]] || fail "no $metainfo"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
fi
for s in 16 24 32 48 64 128 256 512; do
  icon=/usr/share/icons/hicolor/${s}x$s/apps/$id.png
  [[ -f $icon ]] || fail "no $icon"
  # The PNG header's width and height.
  size=$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [[ $size == "${s}x$s" ]] || fail "$icon is $size"
done
for f in /usr/share/doc/orbelline/copyright /usr/share/doc/orbelline/changelog.gz /usr/share/man/man1/orbelline.1.gz; do
  [[ -f $f ]] || fail "no $f"
done

echo "-- the command starts the client"
home=$tmp/home
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 0700 "$home/run"
Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x800x24 5>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 200); do
  [[ -s $tmp/display ]] && break
  sleep 0.1
done
[[ -s $tmp/display ]] || fail "Xvfb did not start"
display=:$(tr -d '\n' <"$tmp/display")
# A fresh user: its own home and XDG folders; a session bus that is not there,
# so nothing is launched on demand that would outlive the test.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" DISPLAY="$display" \
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/run/no-bus" \
  /usr/bin/orbelline >"$tmp/client.out" 2>&1 &
client=$!
log=$home/data/OrbellineTester/Orbelline.log
started=0
for _ in $(seq 1 600); do
  if grep -q "старт (webview2)" "$log" 2>/dev/null; then started=1; break; fi
  grep -q "окно не создано" "$log" 2>/dev/null && break
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
view_running=0
for p in /proc/[0-9]*; do
  [[ $(readlink "$p/exe" 2>/dev/null) == "$lib/orbelline-view" ]] && view_running=1
done
client_exe=$(readlink "/proc/$client/exe" 2>/dev/null || true)
kill -TERM "$client" 2>/dev/null || true
ended=0
for _ in $(seq 1 200); do
  kill -0 "$client" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
((ended)) || kill -KILL "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
if ((!started)); then
  cat "$tmp/client.out" "$log" 2>/dev/null || true
  fail "no start line in $log"
fi
[[ $client_exe == "$lib/orbelline" ]] || fail "the running client is $client_exe"
((view_running)) || fail "no view process from $lib"
((ended)) || fail "the client did not end within 20 s of TERM"
# The view and the web engine's processes follow the client.
clean=0
for _ in $(seq 1 200); do
  [[ -z $(strays) ]] && { clean=1; break; }
  sleep 0.1
done
((clean)) || fail "processes of the client are left 20 s after it ended"
kill -TERM "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true

echo "-- the privileged helper and its units"
helper=$lib/orbelline-helper
units=/lib/systemd/system
owner_mode() { stat -c '%U:%G %a' "$1"; }
[[ -f $helper && $(owner_mode "$helper") == "root:root 755" ]] || fail "$helper is not root's with mode 755: $(owner_mode "$helper" 2>&1)"
for u in orbelline-helper.socket orbelline-helper.service; do
  [[ -f $units/$u && $(owner_mode "$units/$u") == "root:root 644" ]] || fail "$units/$u is not root's with mode 644"
  grep -qx "$units/$u" "$tmp/files" || fail "dpkg does not list $units/$u"
done
# The postinst enabled the socket as deb-systemd-helper does, with no systemd running.
[[ $(readlink /etc/systemd/system/sockets.target.wants/orbelline-helper.socket) == "$units/orbelline-helper.socket" ]] ||
  fail "the socket is not enabled in sockets.target"
if ! systemd-analyze verify "$units/orbelline-helper.socket" "$units/orbelline-helper.service" >"$tmp/verify.log" 2>&1 ||
  [[ -s $tmp/verify.log ]]; then
  cat "$tmp/verify.log"
  fail "systemd-analyze verify of the installed units"
fi
unit_value() { sed -n "s/^$1=//p" "$units/$2"; }
read -r -a exec_start <<<"$(unit_value ExecStart orbelline-helper.service)"
[[ ${exec_start[0]} == "$helper" ]] || fail "the service runs ${exec_start[0]}, not $helper"
for ((i = 1; i < ${#exec_start[@]}; i++)); do
  [[ ${exec_start[i]} == --core ]] || continue
  core=${exec_start[i + 1]}
  [[ -f $core && $(owner_mode "$core") == "root:root 755" ]] || fail "the helper's core $core is not root's with mode 755"
  grep -qx "$core" "$tmp/files" || fail "dpkg does not list the helper's core $core"
done
# The test world's package carries the stand-in core for the TUN tier.
if dpkg-query -W -f='${Description}' orbelline | grep -q "(testworld build)"; then
  [[ -n ${core:-} ]] || fail "the test world's package gives the helper no core"
fi

# The helper started as systemd would: the socket of the socket unit, made
# with its modes and passed as descriptor 3 (LISTEN_FDS), then the service's
# ExecStart. A /run of this namespace's own stands in for the machine's.
mount -t tmpfs -o mode=0755 tmpfs /run
sock=$(unit_value ListenStream orbelline-helper.socket)
/usr/bin/python3 - "$sock" "$(unit_value SocketMode orbelline-helper.socket)" "$(unit_value DirectoryMode orbelline-helper.socket)" \
  "${exec_start[@]}" 2>"$tmp/helper.log" <<'PY' &
import os, socket, sys
path, mode, dir_mode, argv = sys.argv[1], int(sys.argv[2], 8), int(sys.argv[3], 8), sys.argv[4:]
os.makedirs(os.path.dirname(path), exist_ok=True)
os.chmod(os.path.dirname(path), dir_mode)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
was = os.umask(0o777 & ~mode)
s.bind(path + ".new")
os.umask(was)
s.listen(16)
# Only a listening socket appears at the path.
os.rename(path + ".new", path)
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
os.execv(argv[0], argv)
PY
helper_pid=$!
for _ in $(seq 1 200); do
  [[ -S $sock ]] && break
  sleep 0.1
done
# The socket listens before the helper runs, as with systemd: the request may
# wait in its queue.
hello=$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
s.sendall(b"{\"req\":\"hello\"}\n")
line = b""
while not line.endswith(b"\n"):
    b = s.recv(4096)
    if not b:
        break
    line += b
print(json.dumps(json.loads(line)))
' "$sock" 2>&1) || { cat "$tmp/helper.log"; fail "no answer to hello from the helper as nobody: $hello"; }
python3 -c 'import json, sys; r = json.loads(sys.argv[1]); sys.exit(0 if r.get("ok") is True and r.get("owner") is True and r.get("version") else 1)' "$hello" ||
  { cat "$tmp/helper.log"; fail "the helper's answer to nobody's hello: $hello"; }
kill -TERM "$helper_pid"
helper_ended=0
for _ in $(seq 1 200); do
  kill -0 "$helper_pid" 2>/dev/null || { helper_ended=1; break; }
  sleep 0.1
done
((helper_ended)) || fail "the helper did not end within 20 s of TERM"
helper_rc=0
wait "$helper_pid" || helper_rc=$?
helper_pid=""
((helper_rc == 0)) || { cat "$tmp/helper.log"; fail "the helper ended with status $helper_rc"; }
grep -q "serving" "$tmp/helper.log" || { cat "$tmp/helper.log"; fail "the helper did not log that it serves"; }
umount /run

echo "-- remove and purge"
dpkg -r orbelline >"$tmp/dpkg-r.log" 2>&1 || { cat "$tmp/dpkg-r.log"; fail "dpkg -r"; }
left=()
while read -r f; do
  # Folders are shared, as are the links of a merged /usr (/lib to usr/lib).
  [[ -d $f && ( ! -L $f || $f == /lib ) ]] && continue
  [[ -e $f || -L $f ]] && left+=("$f")
done <"$tmp/files"
((${#left[@]} == 0)) || fail "left after dpkg -r: ${left[*]}"
[[ ! -e $lib ]] || fail "$lib is left after dpkg -r"
dpkg -P orbelline >"$tmp/dpkg-p.log" 2>&1 || { cat "$tmp/dpkg-p.log"; fail "dpkg -P"; }
if dpkg-query -W -f='${Status}' orbelline 2>/dev/null | grep -q .; then
  fail "dpkg still knows orbelline after purge: $(dpkg-query -W -f='${Status}' orbelline)"
fi
systemd_left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  -name '*orbelline*' 2>/dev/null || true)
[[ -z $systemd_left ]] || fail "unit links or state left after purge: $systemd_left"
[[ ! -e $units/orbelline-helper.socket && ! -e $units/orbelline-helper.service ]] || fail "units left after purge"
compgen -G "/var/lib/dpkg/info/orbelline.*" >/dev/null && fail "dpkg's info files are left: $(ls /var/lib/dpkg/info/orbelline.*)"
echo "-- installed, started, removed and purged"
