#!/usr/bin/env bash
# Runs a command as the first process of a pid namespace of its own, with its own /proc, so that
# a test can choose which pid the next process gets (/proc/sys/kernel/ns_last_pid). The command
# sees OSTREL_TEST_PID_NAMESPACE=1. Exits 77 (skipped) where no such namespace can be made.
#   in_private_pidns.sh COMMAND...
set -u
if ! unshare -p -f --mount-proc true 2>/dev/null; then
    echo "cannot create a pid namespace (needs root or user namespaces): skipped"
    exit 77
fi
OSTREL_TEST_PID_NAMESPACE=1 exec unshare -p -f --mount-proc "$@"
