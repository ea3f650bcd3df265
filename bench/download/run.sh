#!/usr/bin/env bash
# Downloads a package over HTTPS on loopback with the plug-in's downloader and with curl,
# alternating, from nginx: first at full speed (1 GiB by default), then at a limited rate
# (100 MB/s, nginx's limit_rate, which lets the first second's worth through at once). Prints
# the medians, the wall-time ratio ours/curl at full speed, our peak RSS growth, and at the
# limited rate the wall-time and CPU ratios (user + system time; ours counted over the download,
# curl's over its whole process). Last, one download from the stand-in server whose transfer
# breaks once at 90 %: the bytes fetched in all over the package's size (the refetch ratio).
#   bench/download/run.sh [RUNS] [SIZE_MIB]
set -euo pipefail
source "$(dirname "$0")/../common/lib.sh"
runs=${1:-10} size_mib=${2:-1024} port=38450 limited_port=38451
limited_runs=$(( runs < 3 ? runs : 3 ))
work=$build/bench-work/download
need_packages nginx-light curl openssl
build_bench
mkdir -p "$work/out" "$work/nginx"
[ -f "$work/certs/ca.pem" ] || "$root/tools/download-server/make_test_certs.sh" "$work/certs" >/dev/null
package=$work/package-$size_mib.bin
[ -f "$package" ] || head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$package"

server() { # port, package, limit
    cat <<CONF
    server {
        listen 127.0.0.1:$1 ssl http2; # both clients take HTTP/2 here
        ssl_certificate $work/certs/server.pem;
        ssl_certificate_key $work/certs/server.key;
        location = /api/v2/auth/login {
            default_type application/json;
            return 200 '{"accessToken": "bench"}';
        }
        location = /api/v2/agent/downloadUrl {
            default_type application/json;
            return 200 '{"results": [{"url": "https://localhost:$1/package/agent.zip"}]}';
        }
        location = /package/agent.zip { alias $2; limit_rate $3; }
    }
CONF
}
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    sendfile on;
$(server "$port" "$package" 0)
$(server "$limited_port" "$package" 100m)
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s --cacert "$work/certs/ca.pem" -o /dev/null \
    "https://localhost:$port/api/v2/auth/login" -d '' && break; sleep 0.1; done

# One download each, ours then curl's: "ours_ms ours_cpu_ms growth_kib curl_ms curl_cpu_ms".
one_round() { # port, expected size
    rm -f "$work/out/"*
    local line; line=$("$build/bench/ostrel-bench-download" "https://localhost:$1" \
        "$work/certs/ca.pem" "$work/out/agent_download.zip")
    [ "$(stat -c %s "$work/out/agent_download.zip")" = "$2" ] \
        || { echo "our download is incomplete" >&2; exit 1; }
    rm -f "$work/out/"*
    local TIMEFORMAT='%3U %3S' curl_cpu curl_s
    curl_cpu=$( { time curl -s --cacert "$work/certs/ca.pem" -o "$work/out/curl.bin" \
        -w '%{time_total}' "https://localhost:$1/package/agent.zip" > "$work/curl.time"; } 2>&1 )
    curl_s=$(cat "$work/curl.time")
    echo "$(echo "$line" | sed -E 's/ms=([0-9]+) cpu_ms=([0-9]+) rss_growth_kib=([0-9-]+)/\1 \2 \3/')" \
        "$(awk -v s="$curl_s" 'BEGIN {printf "%d", s * 1000}')" \
        "$(echo "$curl_cpu" | awk '{printf "%d", ($1 + $2) * 1000}')"
}

column() { awk -v c="$1" '{print $c}'; }
full=() limited=()
for i in $(seq 0 "$runs"); do
    r=$(one_round "$port" "$(stat -c %s "$package")")
    [ "$i" = 0 ] || full+=("$r") # the first is a warm-up
done
for i in $(seq 1 "$limited_runs"); do
    limited+=("$(one_round "$limited_port" "$(stat -c %s "$package")")")
done
rm -f "$work/out/"*
ours_ms=$(printf '%s\n' "${full[@]}" | column 1 | median)
curl_ms=$(printf '%s\n' "${full[@]}" | column 4 | median)
peak_kib=$(printf '%s\n' "${full[@]}" | column 3 | sort -n | tail -n 1)
lim_ours_ms=$(printf '%s\n' "${limited[@]}" | column 1 | median)
lim_curl_ms=$(printf '%s\n' "${limited[@]}" | column 4 | median)
lim_ours_cpu=$(printf '%s\n' "${limited[@]}" | column 2 | median)
lim_curl_cpu=$(printf '%s\n' "${limited[@]}" | column 5 | median)
echo "download ${size_mib} MiB on loopback, $runs runs each: ours median ${ours_ms} ms, curl median ${curl_ms} ms"
echo "ratio ours/curl $(ratio "$ours_ms" "$curl_ms")"
echo "  (wall time on loopback; goal <= 1.2)"
echo "our peak RSS growth $((peak_kib / 1024)) MiB (goal <= 32)"
echo "download ${size_mib} MiB at 100 MB/s, $limited_runs runs each: ours ${lim_ours_ms} ms and ${lim_ours_cpu} ms of CPU, curl ${lim_curl_ms} ms and ${lim_curl_cpu} ms of CPU"
echo "wall ratio ours/curl at 100 MB/s $(ratio "$lim_ours_ms" "$lim_curl_ms") (goal <= 1.05)"
echo "cpu ratio ours/curl $(ratio "$lim_ours_cpu" "$lim_curl_cpu")"
echo "  (user + system time at 100 MB/s; goal <= 1.2)"
echo "RESULT download_ms $ours_ms $curl_ms 1.2"
echo "RESULT download_rss_growth_mib $((peak_kib / 1024)) - 32"
echo "RESULT limited_ms $lim_ours_ms $lim_curl_ms 1.05"
echo "RESULT limited_cpu_ms $lim_ours_cpu $lim_curl_cpu 1.2"

# A transfer that breaks once at 90 %: the next attempt asks for the rest only.
size=$(stat -c %s "$package")
"$build/tools/download-server/ostrel-download-server" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --package "$package" --fault package-break \
    --break-after $((size * 9 / 10)) --port 38452 > "$work/break.log" &
break_pid=$!
trap 'kill $nginx_pid $break_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening "$work/break.log" && break; sleep 0.1; done
rm -f "$work/out/"*
"$build/bench/ostrel-bench-download" "https://localhost:38452" "$work/certs/ca.pem" \
    "$work/out/agent_download.zip" >/dev/null
cmp -s "$package" "$work/out/agent_download.zip" || { echo "the resumed download differs" >&2; exit 1; }
sent=$(curl -s --cacert "$work/certs/ca.pem" "https://localhost:38452/control/sent")
rm -f "$work/out/"*
echo "a transfer of ${size_mib} MiB broken once at 90 %: ${sent} bytes fetched for ${size}"
echo "refetch ratio $(ratio "$sent" "$size") (goal <= 1.12; today's restart from byte 0 is 1.9)"
echo "RESULT download_refetch_ratio $sent $size 1.12"
