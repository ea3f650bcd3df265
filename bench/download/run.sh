#!/usr/bin/env bash
# Downloads a 1 GiB package over HTTPS on loopback with the plug-in's downloader and with curl,
# alternating, from nginx; prints both medians, the ratio ours/curl and our peak RSS growth.
#   bench/download/run.sh [RUNS] [SIZE_MIB]
set -euo pipefail
source "$(dirname "$0")/../common/lib.sh"
runs=${1:-10} size_mib=${2:-1024} port=38450
work=$build/bench-work/download
need_packages nginx-light curl openssl
build_bench
mkdir -p "$work/out" "$work/nginx"
[ -f "$work/certs/ca.pem" ] || "$root/tools/download-server/make_test_certs.sh" "$work/certs" >/dev/null
package=$work/package-$size_mib.bin
[ -f "$package" ] || head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$package"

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
    server {
        listen 127.0.0.1:$port ssl http2; # ours stays on HTTP/1.1, curl takes HTTP/2
        ssl_certificate $work/certs/server.pem;
        ssl_certificate_key $work/certs/server.key;
        location = /api/v2/auth/login {
            default_type application/json;
            return 200 '{"accessToken": "bench"}';
        }
        location = /api/v2/agent/downloadUrl {
            default_type application/json;
            return 200 '{"results": [{"url": "https://localhost:$port/package/agent.zip"}]}';
        }
        location = /package/agent.zip { alias $package; }
    }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s --cacert "$work/certs/ca.pem" -o /dev/null \
    "https://localhost:$port/api/v2/auth/login" -d '' && break; sleep 0.1; done

ours=() theirs=() growth=()
for i in $(seq 0 "$runs"); do
    rm -f "$work/out/"*
    line=$("$build/bench/ostrel-bench-download" "https://localhost:$port" "$work/certs/ca.pem" \
        "$work/out/agent_download.zip")
    [ "$(stat -c %s "$work/out/agent_download.zip")" = "$(stat -c %s "$package")" ] \
        || { echo "our download is incomplete"; exit 1; }
    rm -f "$work/out/"*
    seconds=$(curl -s --cacert "$work/certs/ca.pem" -o "$work/out/curl.bin" -w '%{time_total}' \
        "https://localhost:$port/package/agent.zip")
    [ "$i" = 0 ] && continue # warm-up
    ours+=("$(echo "$line" | sed -E 's/.*ms=([0-9]+).*/\1/')")
    growth+=("$(echo "$line" | sed -E 's/.*rss_growth_kib=([0-9-]+).*/\1/')")
    theirs+=("$(awk -v s="$seconds" 'BEGIN {printf "%d", s * 1000}')")
done
rm -f "$work/out/"*
ours_median=$(printf '%s\n' "${ours[@]}" | median)
curl_median=$(printf '%s\n' "${theirs[@]}" | median)
peak_kib=$(printf '%s\n' "${growth[@]}" | sort -n | tail -n 1)
echo "download ${size_mib} MiB, $runs runs each: ours median ${ours_median} ms, curl median ${curl_median} ms"
echo "ratio ours/curl $(ratio "$ours_median" "$curl_median") (goal <= 1.3)"
echo "our peak RSS growth $((peak_kib / 1024)) MiB (goal <= 64)"
echo "RESULT download_ms $ours_median $curl_median 1.3"
echo "RESULT download_rss_growth_mib $((peak_kib / 1024)) - 64"
