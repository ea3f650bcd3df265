#!/usr/bin/env bash
# Installs a generated agent-like package (one 200 MB incompressible file and 2,000 small files
# of 1 to 64 KB, half text, half random) as the plug-in does (unpacked into a staging directory,
# then swapped into place), and extracts it with bsdtar and unzip, side by side, each into a
# fresh directory; prints the medians and the ratios. Ours runs twice: without putting anything
# on the disk, against bsdtar; and as the plug-in installs (every file and folder flushed before
# the swap), against bsdtar followed by sync.
#   bench/unpack/run.sh [RUNS]
set -euo pipefail
source "$(dirname "$0")/../common/lib.sh"
runs=${1:-10}
work=$build/bench-work/unpack
need_packages libarchive-tools unzip zip
build_bench
mkdir -p "$work"
package=$work/agent-package.zip #< The agent runnable (mode 0755), as every package holds it.
if [ ! -f "$package" ]; then
    rm -rf "$work/src"; mkdir -p "$work/src/ostrel-agent/lib"
    head -c $((200 * 1000 * 1000)) /dev/urandom > "$work/src/ostrel-agent/ostrel-agent"
    chmod 0755 "$work/src/ostrel-agent/ostrel-agent"
    for i in $(seq 1 2000); do
        size=$(( (RANDOM * 32768 + RANDOM) % (64 * 1024 - 1024) + 1024 ))
        dir=$work/src/ostrel-agent/lib/d$((i % 20))
        mkdir -p "$dir"
        if [ $((i % 2)) = 0 ]; then
            (yes "line $i of a text file in the agent package" || true) | head -c "$size" > "$dir/f$i.txt"
        else
            head -c "$size" /dev/urandom > "$dir/f$i.bin"
        fi
    done
    (cd "$work/src" && zip -qr "$package" ostrel-agent)
    rm -rf "$work/src"
fi

time_ms() { # command...: prints the wall time of the command in ms
    local start; start=$(now_ms); "$@" >/dev/null; echo $(( $(now_ms) - start ))
}
fresh() { rm -rf "$work/out"; mkdir -p "$work/out"; sync; }
bsdtar_and_sync() { bsdtar -xf "$package" -C "$work/out" && sync; }
ours=() bsd=() unz=() ours_flushed=() bsd_synced=()
for i in $(seq 0 "$runs"); do
    fresh; a=$(time_ms "$build/bench/ostrel-bench-unpack" --no-flush "$package" "$work/out")
    fresh; b=$(time_ms bsdtar -xf "$package" -C "$work/out")
    fresh; c=$(time_ms unzip -qo "$package" -d "$work/out")
    fresh; d=$(time_ms "$build/bench/ostrel-bench-unpack" "$package" "$work/out")
    fresh; e=$(time_ms bsdtar_and_sync)
    [ "$i" = 0 ] && continue # warm-up
    ours+=("$a") bsd+=("$b") unz+=("$c") ours_flushed+=("$d") bsd_synced+=("$e")
done
rm -rf "$work/out"
m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_bsd=$(printf '%s\n' "${bsd[@]}" | median)
m_unz=$(printf '%s\n' "${unz[@]}" | median)
m_flushed=$(printf '%s\n' "${ours_flushed[@]}" | median)
m_synced=$(printf '%s\n' "${bsd_synced[@]}" | median)
echo "unpack, $runs runs each: ours ${m_ours} ms, bsdtar ${m_bsd} ms, unzip ${m_unz} ms"
echo "ratio ours/bsdtar $(ratio "$m_ours" "$m_bsd") (goal <= 1.2), ours/unzip $(ratio "$m_ours" "$m_unz")"
echo "flushed: ours ${m_flushed} ms, bsdtar followed by sync ${m_synced} ms"
echo "ratio ours flushed/bsdtar+sync $(ratio "$m_flushed" "$m_synced") (goal <= 1.3)"
echo "RESULT unpack_ms $m_ours $m_bsd 1.2"
echo "RESULT unpack_vs_unzip_ms $m_ours $m_unz -"
echo "RESULT unpack_flushed_ms $m_flushed $m_synced 1.3"
