#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback, with
# multicast routed over it, so that tests reach nothing beyond this machine and their fixed
# ports (the agent's, the download server's) cannot meet another test run's.
# Where no such namespace can be made it exits 77 (skipped), or with --or-here runs the command
# in the present namespace.
#   in_loopback_netns.sh [--or-here] COMMAND...
set -u
or_here=0
[ "${1:-}" = --or-here ] && { or_here=1; shift; }
if ! unshare -n true 2>/dev/null; then
    [ $or_here = 1 ] && exec "$@"
    echo "cannot create a network namespace (needs root or user namespaces): skipped"
    exit 77
fi
exec unshare -n sh -c 'ip link set lo up && ip link set lo multicast on \
    && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec "$@"' sh "$@"
