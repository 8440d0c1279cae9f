#!/bin/bash
# tests/package/update_e2e.sh SOURCE BUILD [TEST] — the self-update through
# the real package: packages A (BUILD's client) and B (its next version) with
# scripts/package, then, in a private mount namespace whose /usr, /etc and
# /var are overlays on memory, runs TEST of tests/window (update_e2e_test.py
# unless named) in the test world under Xvfb; that test installs A with dpkg
# and watches A update itself to B. Everything dpkg writes vanishes with the namespace; the
# machine's own /usr and dpkg database are checked untouched afterwards.
set -euo pipefail
source "$(dirname "$0")/private_root.sh"
src=$1 build=$2

if [[ ${3:-} == --inside ]]; then
  tmp=$4 test=$5
  overlay_system "$tmp"
  # The world's PID 1 ends every process of the run with it, the clients and
  # install steps included; the overlays go with this namespace.
  exec "$src/tests/world/skip_without_namespaces.sh" "$src/testworld/run" -- \
    "$src/tests/window/under-xvfb" /usr/bin/python3 "$src/tests/window/$test"
fi
test=${3:-update_e2e_test.py}

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: installing the package needs root (mount namespace, overlays, dpkg)"
  exit 77
fi
for tool in unshare dpkg dpkg-deb dpkg-query Xvfb xdotool setpriv; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)"; exit 1; }
done
if dpkg-query -W -f='${Status}' orbelline 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP: orbelline is installed on this machine; an update beside it proves nothing"
  exit 77
fi
host_had_lib=0
[[ -e /usr/lib/orbelline ]] && host_had_lib=1

tmp=$(mktemp -d /tmp/orbelline-update-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

echo "== packages A and B of $build"
a_deb=$("$src/scripts/package" --from "$build" --out "$tmp/a" | tail -n 1)
b_deb=$("$src/scripts/package" --from "$build" --next --out "$tmp/b" | tail -n 1)
[[ -f $a_deb && -f $b_deb ]] || { echo "FAIL: a package was not made"; exit 1; }
a_version=$(dpkg-deb -f "$a_deb" Version)
b_version=$(dpkg-deb -f "$b_deb" Version)
echo "A $a_version, B $b_version"
[[ $a_version != "$b_version" ]] || { echo "FAIL: A and B have one version"; exit 1; }

echo "== A updates itself to B, in a namespace of its own"
rc=0
A_DEB=$a_deb B_DEB=$b_deb A_VERSION=$a_version B_VERSION=$b_version \
  unshare --mount --propagation private /bin/bash "$0" "$src" "$build" --inside "$tmp" "$test" || rc=$?

echo "== the machine after the namespace"
machine_untouched "$host_had_lib" || exit 1
exit $rc
