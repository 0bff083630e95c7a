#!/bin/bash
#
# Runs a command inside private network namespaces, so that tests which send
# discovery multicast or UDP never touch the machine's real interfaces.
#
#   run-in-netns.sh COMMAND [ARGS...]
#
# Made for each run (names unique per run, so parallel runs never collide):
#   host namespace    veth "h0" 10.9.0.1/24, lo up, route 232.0.0.0/8 via h0
#   device namespace  veth "d0" 10.9.0.2/24, lo up, route 232.0.0.0/8 via d0
# COMMAND runs in the host namespace with these in its environment:
#   FLINTOR_NETNS_HOST / FLINTOR_NETNS_DEVICE           namespace names
#   FLINTOR_NETNS_HOST_PATH / FLINTOR_NETNS_DEVICE_PATH  files to setns() to
#   FLINTOR_NETNS_HOST_ADDR / FLINTOR_NETNS_DEVICE_ADDR  10.9.0.1 / 10.9.0.2
#   FLINTOR_NETNS_HOST_IF / FLINTOR_NETNS_DEVICE_IF      h0 / d0
# Both namespaces, and every process left inside them, are removed when the
# script ends, however it ends (command failure, signal).  The command's exit
# code is passed on; 77 means the namespaces could not be made (not root, no
# "ip"), which test runners treat as "skipped".

set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

IP=$(command -v ip || true)
if [ -z "$IP" ]; then
    for candidate in /usr/sbin/ip /sbin/ip /usr/bin/ip /bin/ip; do
        if [ -x "$candidate" ]; then IP=$candidate; break; fi
    done
fi
if [ -z "$IP" ]; then
    echo "run-in-netns: the 'ip' tool is missing" >&2
    exit 77
fi
if [ "$(id -u)" != "0" ]; then
    echo "run-in-netns: network namespaces need root" >&2
    exit 77
fi

HOST_NS=""
DEVICE_NS=""

remove_ns() {
    local ns=$1 pids pid tries
    [ -n "$ns" ] || return 0
    [ -e "/run/netns/$ns" ] || return 0
    # Processes still inside (children the command left behind) are ours.
    pids=$("$IP" netns pids "$ns" 2>/dev/null)
    if [ -n "$pids" ]; then
        for pid in $pids; do kill -TERM "$pid" 2>/dev/null; done
        tries=0
        while [ $tries -lt 20 ] && [ -n "$("$IP" netns pids "$ns" 2>/dev/null)" ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
        for pid in $("$IP" netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    fi
    "$IP" netns delete "$ns" 2>/dev/null || echo "run-in-netns: could not delete $ns" >&2
}

cleanup() {
    remove_ns "$HOST_NS"
    remove_ns "$DEVICE_NS"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Unique names: this shell's process id plus a random part; a name that is
# taken (left over from a run that was killed) is skipped.
made=0
for attempt in 1 2 3 4 5 6 7 8; do
    tag=$(printf 'fl%d_%04x%04x' "$$" "$RANDOM" "$RANDOM")
    if "$IP" netns add "${tag}h" 2>/dev/null; then
        HOST_NS="${tag}h"
        if "$IP" netns add "${tag}d" 2>/dev/null; then
            DEVICE_NS="${tag}d"
            made=1
            break
        fi
        remove_ns "$HOST_NS"
        HOST_NS=""
    fi
done
if [ $made -ne 1 ]; then
    echo "run-in-netns: could not create network namespaces" >&2
    exit 77
fi

setup() {
    # The veth pair is created inside the host namespace with its peer moved
    # straight into the device namespace: no interface ever appears in the
    # machine's own namespace.
    "$IP" -n "$HOST_NS" link add h0 type veth peer name d0 netns "$DEVICE_NS" &&
    "$IP" -n "$HOST_NS" link set lo up &&
    "$IP" -n "$DEVICE_NS" link set lo up &&
    "$IP" -n "$HOST_NS" addr add 10.9.0.1/24 dev h0 &&
    "$IP" -n "$DEVICE_NS" addr add 10.9.0.2/24 dev d0 &&
    "$IP" -n "$HOST_NS" link set h0 up &&
    "$IP" -n "$DEVICE_NS" link set d0 up &&
    "$IP" -n "$HOST_NS" route add 232.0.0.0/8 dev h0 &&
    "$IP" -n "$DEVICE_NS" route add 232.0.0.0/8 dev d0
}
if ! setup; then
    echo "run-in-netns: could not set up the namespaces" >&2
    exit 77
fi

export FLINTOR_NETNS_HOST="$HOST_NS"
export FLINTOR_NETNS_DEVICE="$DEVICE_NS"
export FLINTOR_NETNS_HOST_PATH="/run/netns/$HOST_NS"
export FLINTOR_NETNS_DEVICE_PATH="/run/netns/$DEVICE_NS"
export FLINTOR_NETNS_HOST_ADDR=10.9.0.1
export FLINTOR_NETNS_DEVICE_ADDR=10.9.0.2
export FLINTOR_NETNS_HOST_IF=h0
export FLINTOR_NETNS_DEVICE_IF=d0

# Not exec: the trap must run after the command.  The command runs in the
# background so that a signal to this script is handled at once.
"$IP" netns exec "$HOST_NS" "$@" &
child=$!
wait "$child"
rc=$?
# A signal interrupts wait with a code above 128; the trap then exits.
exit $rc
