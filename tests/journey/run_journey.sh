#!/usr/bin/env bash
# Runs the whole journey: test certificates, the stand-in agent packaged as a ZIP, the stand-in
# download server on loopback, the plug-in installed in a plug-in directory and driven by the
# stand-in host. Stops everything it started, also on failure.
#   run_journey.sh BUILD_DIR WORK_DIR PORT [HOST_SCRIPT]
set -euo pipefail
build=$1 work=$2 port=$3
here=$(cd "$(dirname "$0")" && pwd)
script=${4:-$here/journey.host}
tools=$here/../../tools
major=$(grep -E '^OSTREL_QT_MAJOR:' "$build/CMakeCache.txt" | cut -d= -f2)
rm -rf "$work"; mkdir -p "$work"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    "$here/../scripts/agents_under.sh" "$work" kill >/dev/null
}
trap cleanup EXIT

"$tools/download-server/make_test_certs.sh" "$work/certs"
mkdir -p "$work/package/ostrel-agent"
cp "$build/tools/agent/ostrel-agent" "$work/package/ostrel-agent/"
(cd "$work/package" && zip -q -r ../agent.zip ostrel-agent)

"$build/tools/download-server/ostrel-download-server" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --package "$work/agent.zip" --port "$port" \
    > "$work/download-server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q listening "$work/download-server.log" && break; sleep 0.1; done

plugin_dir="$work/plugins/ostrel_service_plugin$major"
mkdir -p "$plugin_dir"
cp "$build/src/libostrel_service_plugin.so" "$plugin_dir/"
export OSTREL_HOME=$plugin_dir AGENT_TOOLS=$here/agent_tools.sh
echo "plug-in log (standard error of the host): $work/plugin.log"
status=0
if [ "${OSTREL_INTERACTIVE:-0}" = 1 ]; then
    echo "interactive host: type 'help'; 'manifest' and 'engine' first"
    "$build/tools/host/ostrel-host" "$plugin_dir/libostrel_service_plugin.so" --home "$plugin_dir" \
        --ca-file "$work/certs/ca.pem" 2> "$work/plugin.log"
    exit $?
fi
"$build/tools/host/ostrel-host" "$plugin_dir/libostrel_service_plugin.so" --home "$plugin_dir" \
    --ca-file "$work/certs/ca.pem" --script "$script" 2> "$work/plugin.log" \
    | tee "$work/host.log" || status=1

# What the user typed as passwords must not show in any log.
if grep -q -e Service-Secret-1 -e Host-Secret-2 "$work/plugin.log" "$work/host.log"; then
    echo "FAIL: a password appears in the logs"; status=1
fi
if [ -n "$("$here/../scripts/agents_under.sh" "$work")" ]; then
    echo "FAIL: an agent is still running"; status=1
fi
leftovers=$(find "$plugin_dir" -name '*.tmp' -o -name agent_download.zip)
[ -z "$leftovers" ] || { echo "FAIL: left behind: $leftovers"; status=1; }
[ $status = 0 ] && echo "journey passed" || echo "journey FAILED (see $work)"
exit $status
