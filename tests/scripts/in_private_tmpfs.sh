#!/usr/bin/env bash
# Runs a command in a mount namespace of its own with a small tmpfs (SIZE, for example 16m)
# whose path is in OSTREL_TEST_SMALL_FS, so that disk-full cases touch no real file system.
# Exits 77 (skipped) where no such namespace can be made.
#   in_private_tmpfs.sh SIZE COMMAND...
set -u
size=$1; shift
if ! unshare -m true 2>/dev/null; then
    echo "cannot create a mount namespace (needs root or user namespaces): skipped"
    exit 77
fi
mountpoint=$(mktemp -d)
trap 'rmdir "$mountpoint"' EXIT
OSTREL_TEST_SMALL_FS=$mountpoint unshare -m sh -c 'mount --make-rprivate / \
    && mount -t tmpfs -o size="$1" ostrel-test "$2" && shift 2 && exec "$@"' sh "$size" \
    "$mountpoint" "$@"
