#!/usr/bin/env bash
# Lays out the vtable of every interface of the host boundary as MSVC does (clang for an MSVC
# target: a virtual destructor takes one slot there, overloads are reordered) and compares each
# slot with msvc_vtables.txt, the slots the host calls. A mingw build is a test vehicle with
# another C++ ABI; this is what a Windows integrator's MSVC build will get.
#   check_msvc_vtables.sh SDK_GENERATION SOURCE_DIR
set -euo pipefail
generation=$1 source=$2
here=$(cd "$(dirname "$0")" && pwd)
dump=$(clang++ -target x86_64-pc-windows-msvc -std=c++17 -S -o /dev/null -nostdinc++ \
    -isystem "$here/msvc_std" -I"$source/src" -DOSTREL_SDK_GENERATION="$generation" \
    -Xclang -fdump-vtable-layouts "$here/msvc_vtables.cpp")

# "VFTable indices for 'CLASS'" blocks list the slots that CLASS declares or overrides:
# print "CLASS SLOT name(parameters)".
actual=$(echo "$dump" | awk '
    /^VFTable indices for / { split($0, q, "'"'"'"); cls = q[2]; next }
    /^$/ { cls = ""; next }
    cls != "" && $2 == "|" {
        line = $0; sub(/^ *[0-9]+ \| /, "", line)
        open = index(line, "(")
        head = substr(line, 1, open - 1)
        name = head
        while ((at = index(name, cls "::")) > 0) name = substr(name, at + length(cls) + 2)
        rest = substr(line, open)
        depth = 0
        for (i = 1; i <= length(rest); i++) {
            c = substr(rest, i, 1)
            if (c == "(") depth++
            if (c == ")" && --depth == 0) break
        }
        print cls, $1, name substr(rest, 1, i)
    }' | grep -v '^nx::sdk::Interface ' | sort -u)

expected=$(grep -v '^#' "$here/msvc_vtables.txt" | grep -v '^$' \
    | sed -n "s/^sdk$generation //p; /^sdk[0-9] /d; /^sdk/!p" | sort -u)
classes=$(echo "$expected" | awk '{print $1}' | sort -u)

# Every expected slot must be there; nothing else may stand in these interfaces but the
# destructors that derived interfaces override in slot 0.
status=0
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
extra=$(comm -13 <(echo "$expected") <(echo "$actual") \
    | awk -v list="$classes" 'BEGIN { n = split(list, c, "\n"); for (i = 1; i <= n; i++) known[c[i]] = 1 }
        known[$1] && !($2 == 0 && $3 ~ /^~/)')
if [ -n "$missing" ] || [ -n "$extra" ]; then
    echo "MSVC vtable layout differs from the host's slots (SDK generation $generation):"
    [ -n "$missing" ] && echo "expected but not found:" && echo "$missing" | sed 's/^/  /'
    [ -n "$extra" ] && echo "found but not expected:" && echo "$extra" | sed 's/^/  /'
    status=1
else
    echo "MSVC vtable layout of $(echo "$classes" | wc -l) interfaces matches the host's slots" \
        "(SDK generation $generation)"
fi
exit $status
