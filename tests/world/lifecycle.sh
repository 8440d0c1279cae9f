#!/bin/bash
# Life cycle of the test world, checked from outside it: COMMAND's status comes back, nothing
# of the world outlives a run (normal end, failing command, SIGTERM), parallel runs coexist.
# Prints the measured up and down times.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
run=$(dirname "$(dirname "$here")")/testworld/run
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }
pass() { echo "PASS $*"; }
now_ns() { date +%s%N; }

# Everything the command learns about its world: namespaces and the world directory.
record='printf "%s\n" "$(readlink /proc/self/ns/net)" "$(readlink /proc/self/ns/pid)" "$(readlink /proc/self/ns/mnt)" "$TW_DIR" >"$OUT"'
# Then it waits to be told to go on, so that the world's namespaces can be held open meanwhile.
hold='while [[ ! -e $OUT.go ]]; do sleep 0.01; done'

# A namespace freed at a world's end can be given to the next world made beside it (another
# test); held open by this script until checked, a world's namespaces keep their numbers, so a
# process found in one afterwards is really left over.
pinned=()
# -lname takes a pattern: the brackets of "net:[...]" must be escaped.
esc() { local x=${1//[/\\[}; echo "${x//]/\\]}"; }
pin() {  # file written by $record, once its world is up
    local net pid mnt h p ns fd
    { read -r net; read -r pid; read -r mnt; } <"$1"
    for h in $(find /proc/[0-9]*/ns -maxdepth 1 -lname "$(esc "$net")" 2>/dev/null); do
        p=${h%/ns/net}
        [[ $(readlink "$p/ns/pid") == "$pid" && $(readlink "$p/ns/mnt") == "$mnt" ]] || continue
        for ns in net pid mnt; do exec {fd}<"$p/ns/$ns" && pinned+=("$fd"); done
        return 0
    done
    fail "no process of the world found to hold its namespaces"
}
unpin() { local fd; for fd in "${pinned[@]}"; do exec {fd}<&-; done; pinned=(); }
wait_record() { for _ in $(seq 1000); do [[ -s $1 ]] && return 0; sleep 0.01; done; return 1; }

leftovers() {  # file written by $record
    local net pid mnt dir pat hits
    { read -r net; read -r pid; read -r mnt; read -r dir; } <"$1"
    [[ -e $dir ]] && echo "world directory $dir still there"
    hits=$(find /proc/[0-9]*/ns -maxdepth 1 \( -lname "$(esc "$net")" -o -lname "$(esc "$pid")" \
        -o -lname "$(esc "$mnt")" \) 2>/dev/null)
    [[ -n $hits ]] && echo "processes still in the world's namespaces: $hits" &&
        for h in $hits; do h=${h#/proc/}; h=${h%%/*}; tr '\0' ' ' <"/proc/$h/cmdline"; grep -E '^(State|PPid)' "/proc/$h/status"; done
    return 0
}

# 1. Status and clean end; figures.
t0=$(now_ns)
OUT=$scratch/a TW_MARK=$scratch/mark "$run" -- bash -c "date +%s%N >\"\$TW_MARK.up\"; $record; $hold; date +%s%N >\"\$TW_MARK.down\"; exit 7" &
pid=$!
wait_record "$scratch/a" && pin "$scratch/a"
touch "$scratch/a.go"
wait "$pid"
rc=$?
t1=$(now_ns)
[[ $rc == 7 ]] && pass "status of COMMAND comes back" || fail "status $rc, want 7"
l=$(leftovers "$scratch/a")
unpin
[[ -z $l ]] && pass "nothing left after a normal end" || fail "left after a normal end: $l"
up_ms=$(( ($(cat "$scratch/mark.up") - t0) / 1000000 ))
down_ms=$(( (t1 - $(cat "$scratch/mark.down")) / 1000000 ))

# 2. A signal while COMMAND runs.
OUT=$scratch/b "$run" -- bash -c "$record; exec sleep 60" &
pid=$!
wait_record "$scratch/b" && pin "$scratch/b"
sleep 0.2
ts=$(now_ns)
kill -TERM "$pid"
wait "$pid"
rc=$?
te=$(now_ns)
[[ $rc == 143 ]] && pass "SIGTERM ends the run with 143" || fail "status after SIGTERM $rc"
l=$(leftovers "$scratch/b")
unpin
[[ -z $l ]] && pass "nothing left after SIGTERM ($(( (te - ts) / 1000000 )) ms)" || fail "left after SIGTERM: $l"

# 3. A command that cannot even start.
"$run" -- /nonexistent/command 2>/dev/null
rc=$?
[[ $rc == 127 || $rc == 126 ]] && pass "missing command gives $rc" || fail "missing command gave $rc"

# 4. Parallel runs, each with its own world.
for k in 1 2 3; do
    OUT=$scratch/p$k "$run" -- bash -c "$record; curl -sf https://1.1.1.1/cdn-cgi/trace | grep -q '^ip=' && $hold" &
    pids[$k]=$!
done
for k in 1 2 3; do wait_record "$scratch/p$k" && pin "$scratch/p$k"; touch "$scratch/p$k.go"; done
ok=1
for k in 1 2 3; do wait "${pids[$k]}" || ok=0; done
[[ $ok == 1 ]] && pass "three parallel worlds" || fail "a parallel world failed"
for k in 1 2 3; do
    l=$(leftovers "$scratch/p$k")
    [[ -z $l ]] || fail "parallel world $k left: $l"
done
unpin

echo "FIGURE world up (ms): $up_ms"
echo "FIGURE world down (ms): $down_ms"
exit $failed
