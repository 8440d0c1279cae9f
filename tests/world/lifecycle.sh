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

leftovers() {  # file written by $record
    local net pid mnt dir pat hits
    { read -r net; read -r pid; read -r mnt; read -r dir; } <"$1"
    [[ -e $dir ]] && echo "world directory $dir still there"
    # -lname takes a pattern: the brackets of "net:[...]" must be escaped.
    esc() { local x=${1//[/\\[}; echo "${x//]/\\]}"; }
    hits=$(find /proc/[0-9]*/ns -maxdepth 1 \( -lname "$(esc "$net")" -o -lname "$(esc "$pid")" \
        -o -lname "$(esc "$mnt")" \) 2>/dev/null)
    [[ -n $hits ]] && echo "processes still in the world's namespaces: $hits" &&
        for h in $hits; do h=${h#/proc/}; h=${h%%/*}; tr '\0' ' ' <"/proc/$h/cmdline"; grep -E '^(State|PPid)' "/proc/$h/status"; done
    return 0
}

# 1. Status and clean end; figures.
t0=$(now_ns)
OUT=$scratch/a TW_MARK=$scratch/mark "$run" -- bash -c "$record; date +%s%N >\"\$TW_MARK.start\"; exit 7"
rc=$?
t1=$(now_ns)
[[ $rc == 7 ]] && pass "status of COMMAND comes back" || fail "status $rc, want 7"
l=$(leftovers "$scratch/a")
[[ -z $l ]] && pass "nothing left after a normal end" || fail "left after a normal end: $l"
up_ms=$(( ($(cat "$scratch/mark.start") - t0) / 1000000 ))
down_ms=$(( (t1 - $(cat "$scratch/mark.start")) / 1000000 ))

# 2. A signal while COMMAND runs.
OUT=$scratch/b "$run" -- bash -c "$record; exec sleep 60" &
pid=$!
for _ in $(seq 500); do [[ -s $scratch/b ]] && break; sleep 0.01; done
sleep 0.2
ts=$(now_ns)
kill -TERM "$pid"
wait "$pid"
rc=$?
te=$(now_ns)
[[ $rc == 143 ]] && pass "SIGTERM ends the run with 143" || fail "status after SIGTERM $rc"
l=$(leftovers "$scratch/b")
[[ -z $l ]] && pass "nothing left after SIGTERM ($(( (te - ts) / 1000000 )) ms)" || fail "left after SIGTERM: $l"

# 3. A command that cannot even start.
"$run" -- /nonexistent/command 2>/dev/null
rc=$?
[[ $rc == 127 || $rc == 126 ]] && pass "missing command gives $rc" || fail "missing command gave $rc"

# 4. Parallel runs, each with its own world.
for k in 1 2 3; do
    OUT=$scratch/p$k "$run" -- bash -c "$record; curl -sf https://1.1.1.1/cdn-cgi/trace | grep -q '^ip=' && sleep 0.5" &
    pids[$k]=$!
done
ok=1
for k in 1 2 3; do wait "${pids[$k]}" || ok=0; done
[[ $ok == 1 ]] && pass "three parallel worlds" || fail "a parallel world failed"
for k in 1 2 3; do
    l=$(leftovers "$scratch/p$k")
    [[ -z $l ]] || fail "parallel world $k left: $l"
done

echo "FIGURE world up (ms): $up_ms"
echo "FIGURE world down (ms): $down_ms"
exit $failed
