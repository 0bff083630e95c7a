#!/bin/bash
#
# Checks run-in-netns.sh itself: the topology it promises, the exit code it
# passes on, and that it removes its namespaces and the processes left in
# them when the command fails and when the script is stopped by a signal.
# Exit 0: all good; 77: namespaces cannot be made here; else a failure.

set -u
HARNESS="$(dirname "$0")/run-in-netns.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. Topology seen from inside, a failing command's exit code, cleanup.
"$HARNESS" sh -c '
    echo "$FLINTOR_NETNS_HOST $FLINTOR_NETNS_DEVICE" > "$0/names"
    ip -4 -o addr show dev h0 > "$0/host-addr"
    ip -n "$FLINTOR_NETNS_DEVICE" -4 -o addr show dev d0 > "$0/device-addr"
    ip route show 232.0.0.0/8 > "$0/route"
    ip -o link show > "$0/links"
    exit 3' "$WORK"
rc=$?
[ $rc -eq 77 ] && exit 77
[ $rc -eq 3 ] || fail "exit code $rc, expected 3"
read -r host device < "$WORK/names" || fail "no namespace names"
[ -n "$host" ] && [ -n "$device" ] && [ "$host" != "$device" ] || fail "names '$host' '$device'"
grep -q "10.9.0.1/24" "$WORK/host-addr" || fail "host address: $(cat "$WORK/host-addr")"
grep -q "10.9.0.2/24" "$WORK/device-addr" || fail "device address: $(cat "$WORK/device-addr")"
grep -q "dev h0" "$WORK/route" || fail "multicast route: $(cat "$WORK/route")"
[ "$(wc -l < "$WORK/links")" -eq 2 ] || fail "host namespace links: $(cat "$WORK/links")"
[ ! -e "/run/netns/$host" ] && [ ! -e "/run/netns/$device" ] || fail "namespaces left after a failure"

# 2. A signal to the script: namespaces and the processes inside removed.
"$HARNESS" sh -c 'echo "$FLINTOR_NETNS_HOST $FLINTOR_NETNS_DEVICE" > "$0/names2"
                  sleep 60 & echo $! > "$0/pid"; wait' "$WORK" &
script=$!
for _ in $(seq 1 100); do [ -s "$WORK/pid" ] && break; sleep 0.05; done
[ -s "$WORK/pid" ] || { kill -TERM $script; fail "command did not start"; }
read -r host device < "$WORK/names2"
[ -e "/run/netns/$host" ] || fail "namespace missing while running"
kill -TERM $script
wait $script
rc=$?
[ $rc -ne 0 ] || fail "exit code 0 after a signal"
[ ! -e "/run/netns/$host" ] && [ ! -e "/run/netns/$device" ] || fail "namespaces left after a signal"
sleeper=$(cat "$WORK/pid")
# The sleeper was inside the namespace; it must be gone (or a zombie).
if kill -0 "$sleeper" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$sleeper/status" 2>/dev/null; then
    fail "process $sleeper left running"
fi

# 3. Two runs at once get different namespaces.
"$HARNESS" sh -c 'echo $FLINTOR_NETNS_HOST > "$0/a"; sleep 0.3' "$WORK" &
a=$!
"$HARNESS" sh -c 'echo $FLINTOR_NETNS_HOST > "$0/b"; sleep 0.3' "$WORK" &
b=$!
wait $a || fail "parallel run a"
wait $b || fail "parallel run b"
[ "$(cat "$WORK/a")" != "$(cat "$WORK/b")" ] || fail "parallel runs shared a namespace"

echo "harness self-test passed"
