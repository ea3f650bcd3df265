#!/usr/bin/env bash
# Builds the release archive of a build tree with cpack and checks that it holds the plug-in
# directory and nothing else: ostrel_service_pluginN/<the library>.
#   check_release_archive.sh BUILD_DIR PLUGIN_DIR_NAME LIBRARY_FILE_NAME
set -euo pipefail
build=$1 dir_name=$2 library=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -B "$out" >/dev/null)
archive=$(ls "$out"/*.zip)
listing=$(unzip -Z1 "$archive" | grep -v '/$')
expected="$dir_name/$library"
if [ "$listing" != "$expected" ]; then
    echo "release archive $(basename "$archive") holds:"; echo "$listing"; echo "expected: $expected"
    exit 1
fi
echo "$(basename "$archive"): $listing"
