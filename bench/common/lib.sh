# Shared helpers of the benchmark scripts (sourced).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${OSTREL_BENCH_BUILD:-$root/build/bench-qt6}

# Installs Debian packages that a benchmark compares against, when missing.
need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null \
        || { $sudo apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
}

# Release build of the Qt 6 flavour with the benchmark helpers.
build_bench() {
    cmake -S "$root" -B "$build" -G Ninja -DOSTREL_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" >/dev/null
}

# Median of the numbers on standard input.
median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
