# Sourced by the package tests: the private root the package is installed in,
# and the check that the machine's own stayed as it was.

# /usr, /etc and /var as overlays on memory under TMP/ov: run inside a mount
# namespace of its own, so everything dpkg writes vanishes with it. /var
# whole, not only /var/lib/dpkg: dpkg's log and the man-db trigger's cache
# live there too.
overlay_system() {
  local tmp=$1 d
  mkdir -p "$tmp/ov"
  mount -t tmpfs tmpfs "$tmp/ov"
  for d in usr etc var; do
    mkdir -p "$tmp/ov/$d/up" "$tmp/ov/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/ov/$d/up,workdir=$tmp/ov/$d/work" "/$d"
  done
}

# After the namespace: nothing of the package reached the machine's /usr or
# its dpkg database. HAD: 1 when the machine had /usr/lib/orbelline before.
machine_untouched() {
  local had=$1
  if [[ $had == 0 && ( -e /usr/lib/orbelline || -L /usr/bin/orbelline ) ]]; then
    echo "FAIL: the package's files reached the machine's /usr"
    return 1
  fi
  if dpkg-query -W -f='${Status}' orbelline 2>/dev/null | grep -q "install"; then
    echo "FAIL: the machine's dpkg database knows orbelline"
    return 1
  fi
}
