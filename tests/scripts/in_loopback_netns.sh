#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback, with
# multicast routed over it, so that multicast tests reach nothing beyond this machine.
# Exits 77 (skipped) where no such namespace can be made.
set -u
if ! unshare -n true 2>/dev/null; then
    echo "cannot create a network namespace (needs root or user namespaces): skipped"
    exit 77
fi
exec unshare -n sh -c 'ip link set lo up && ip link set lo multicast on \
    && ip route add 224.0.0.0/4 dev lo && exec "$@"' sh "$@"
