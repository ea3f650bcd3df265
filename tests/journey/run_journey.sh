#!/usr/bin/env bash
# Runs the whole journey: test certificates, the stand-in agent packaged as a ZIP, the stand-in
# download server on loopback, the plug-in installed in a plug-in directory and driven by the
# stand-in host. Stops everything it started, also on failure. A Windows build runs its host
# under Wine (the build's wine-run.sh) against the Linux download server DOWNLOAD_SERVER.
#   run_journey.sh BUILD_DIR WORK_DIR PORT [HOST_SCRIPT [DOWNLOAD_SERVER]]
set -euo pipefail
build=$1 work=$2 port=$3
here=$(cd "$(dirname "$0")" && pwd)
script=${4:-$here/journey.host}
cache_value() { grep -E "^$1:" "$build/CMakeCache.txt" | cut -d= -f2-; }
major=$(cache_value OSTREL_QT_MAJOR)
rm -rf "$work"; mkdir -p "$work"
server_pid=""

if [ -x "$build/wine-run.sh" ]; then
    server=${5:-}
    [ -x "$server" ] || { echo "no Linux download server given: skipped"; exit 77; }
    run=("$build/wine-run.sh") agent=ostrel-agent.exe library=libostrel_service_plugin.dll
    host=("${run[@]}" "$build/tools/host/ostrel-host.exe")
    windows=1
else
    server=$build/tools/download-server/ostrel-download-server
    run=() agent=ostrel-agent library=libostrel_service_plugin.so
    host=("$build/tools/host/ostrel-host")
    windows=0
fi
stop_agents() {
    if [ $windows = 1 ]; then
        "${run[@]}" --stop-all # Only this build's Wine prefix.
    else
        "$here/../scripts/agents_under.sh" "$work" kill >/dev/null
    fi
}
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    stop_agents
}
trap cleanup EXIT

"$here/../../tools/download-server/make_test_certs.sh" "$work/certs"
mkdir -p "$work/package/ostrel-agent"
cp "$build/tools/agent/$agent" "$work/package/ostrel-agent/"
(cd "$work/package" && zip -q -r ../agent.zip ostrel-agent)

"$server" --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --package "$work/agent.zip" --port "$port" > "$work/download-server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q listening "$work/download-server.log" && break; sleep 0.1; done

plugin_dir="$work/plugins/ostrel_service_plugin$major"
mkdir -p "$plugin_dir"
cp "$build/src/$library" "$plugin_dir/"
if [ $windows = 1 ]; then
    # Wine's TCP table names no socket's owner, so no announced port can be proven the host's:
    # the discovery steps are Linux's.
    sed '/^# -- discovery/,/^# -- end of discovery/d' "$script" > "$work/journey.host"
    script=$work/journey.host
    # Schannel trusts the machine's store; Wine's Z: drive is the Linux root.
    "${run[@]}" "$build/tests/add-root-certificate.exe" "Z:$work/certs/ca.pem" >/dev/null
    home=Z:$plugin_dir trust=()
else
    home=$plugin_dir trust=(--ca-file "$work/certs/ca.pem")
fi
echo "plug-in log (standard error of the host): $work/plugin.log"
status=0
if [ "${OSTREL_INTERACTIVE:-0}" = 1 ]; then
    echo "interactive host: type 'help'; 'manifest' and 'engine' first"
    "${host[@]}" "$home/$library" --home "$home" "${trust[@]}" 2> "$work/plugin.log"
    exit $?
fi
"${host[@]}" "$home/$library" --home "$home" "${trust[@]}" --script "$script" \
    2> "$work/plugin.log" | tee "$work/host.log" || status=1

# What the user typed as passwords must not show in any log.
if grep -q -e Service-Secret-1 -e Host-Secret-2 "$work/plugin.log" "$work/host.log"; then
    echo "FAIL: a password appears in the logs"; status=1
fi
if [ $windows = 0 ] && [ -n "$("$here/../scripts/agents_under.sh" "$work")" ]; then
    echo "FAIL: an agent is still running"; status=1
fi
# The agent that an update replaced is kept while the update is on trial; nothing else stays.
leftovers=$(find "$plugin_dir" -name '*.tmp' -o -name agent_download.zip \
    -o \( -name '.ostrel-agent-*' -a ! -name .ostrel-agent-previous \))
[ -z "$leftovers" ] || { echo "FAIL: left behind: $leftovers"; status=1; }
[ $status = 0 ] && echo "journey passed" || echo "journey FAILED (see $work)"
exit $status
