#!/bin/bash
# tests/package/lifecycle.sh SOURCE BUILD — packages the client built in BUILD
# with scripts/package, checks it with lintian (no error), then, in a private
# mount namespace whose /usr, /etc and /var are overlays on memory, installs it
# with dpkg, checks the installed files, starts the command under Xvfb until it
# logs its start line, checks the privileged helper's units (systemd-analyze
# verify) and starts the helper as its service would, asked by an unprivileged
# user, removes and purges it and checks that nothing of it is left. The machine's own /usr is checked untouched afterwards.
set -euo pipefail
source "$(dirname "$0")/private_root.sh"
src=$1 build=$2

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: installing the package needs root (mount namespace, overlays, dpkg)"
  exit 77
fi
for tool in unshare dpkg dpkg-deb lintian desktop-file-validate Xvfb; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)"; exit 1; }
done

tmp=$(mktemp -d /tmp/orbelline-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

echo "== scripts/package --from $build"
deb=$("$src/scripts/package" --from "$build" --out "$tmp/out" | tail -n 1)
[[ -f $deb ]] || { echo "FAIL: no package made"; exit 1; }

echo "== lintian"
lintian --fail-on error "$deb" | tee "$tmp/lintian.txt" || { echo "FAIL: lintian reports errors"; exit 1; }

# What the host had before, so the check after the namespace means something.
host_had_lib=0
[[ -e /usr/lib/orbelline ]] && host_had_lib=1
if dpkg-query -W -f='${Status}' orbelline 2>/dev/null | grep -q "install ok installed"; then
  echo "SKIP: orbelline is installed on this machine; an install beside it proves nothing"
  exit 77
fi

echo "== install, start, remove and purge in a namespace of its own"
# A network namespace of its own too: the client started below reaches nothing
# outside it.
unshare --mount --net --propagation private /bin/bash "$src/tests/package/in_namespace.sh" "$deb" "$tmp"

echo "== the machine after the namespace"
machine_untouched "$host_had_lib" || exit 1
echo "PASS"
