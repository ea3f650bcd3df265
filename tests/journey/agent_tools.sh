#!/usr/bin/env bash
# Helpers the journey script calls to watch and steer the stand-in agent under $OSTREL_HOME.
set -euo pipefail
records="$OSTREL_HOME/ostrel-agent-records" # The stand-in agent's, beside its folder.
here=$(cd "$(dirname "$0")" && pwd)
starts() { [ -f "$records/agent-starts.log" ] && wc -l < "$records/agent-starts.log" || echo 0; }
port() { tail -n 1 "$records/agent-starts.log"; }
case "$1" in
    wait-starts) # N [SECONDS]: until the agent was started N times and answers
        deadline=$((SECONDS + ${3:-60}))
        until [ "$(starts)" -ge "$2" ] && curl -sf "http://127.0.0.1:$(port)/agent/status" >/dev/null; do
            [ $SECONDS -lt $deadline ] || { echo "agent not started $2 times"; exit 1; }
            sleep 0.2
        done
        echo "agent started $(starts) times, now on port $(port)" ;;
    behave) mkdir -p "$records" && echo "$2" > "$records/agent-behaviour.json" ;;
    control) curl -sf -X POST -d '' "http://127.0.0.1:$(port)/control/$2" >/dev/null || true ;;
    check-registered)
        grep -q '"path":"/registration/register"' "$records/agent-requests.log"
        line=$(grep '"path":"/registration/register"' "$records/agent-requests.log" | tail -n 1)
        for want in AB12CD Service-Secret-1 Host-Secret-2 '\\"port\\": \\"7001\\"'; do
            echo "$line" | grep -q -- "$want" || { echo "registration lacks $want: $line"; exit 1; }
        done
        echo "the agent received the upper-cased id and the plain passwords" ;;
    count) # PATH N: the plug-in sent exactly N requests for PATH (the helpers' own curl ones aside)
        n=$(grep -v 'curl/' "$records/agent-requests.log" 2>/dev/null | grep -c "\"path\":\"$2\"" || true)
        [ "${n:-0}" = "$3" ] || { echo "$2 requested ${n:-0} times, expected $3"; exit 1; } ;;
    no-agent) # none of the plug-in directory's agents runs
        for _ in $(seq 50); do
            [ -z "$("$here/../scripts/agents_under.sh" "$OSTREL_HOME")" ] && { echo "no agent runs"; exit 0; }
            sleep 0.1
        done
        echo "an agent process is still running"; exit 1 ;;
    *) echo "unknown: $1"; exit 2 ;;
esac
