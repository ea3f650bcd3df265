#!/usr/bin/env bash
# Prints the ids of live processes whose executable lies under DIR (a test's own agents, and no
# one else's); with "kill", ends them.
#   agents_under.sh DIR [kill]
set -u
root=$(cd "$1" 2>/dev/null && pwd -P) || exit 0
pids=()
for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case "$target" in "$root"/*) ;; *) continue ;; esac
    pid=${exe#/proc/}; pid=${pid%/exe}
    grep -q ') Z ' "/proc/$pid/stat" 2>/dev/null && continue
    pids+=("$pid")
done
[ ${#pids[@]} -gt 0 ] || exit 0
printf '%s\n' "${pids[@]}"
[ "${2:-}" = kill ] && kill -9 "${pids[@]}" 2>/dev/null
exit 0
