#!/usr/bin/env bash
# Server CPU per request of the largest embedded asset (the MapLibre module, about 1.1 MB), the station beside nginx
# serving the same bytes from a file (with and without sendfile), over keep-alive connections on the loopback.
# The station listens on 127.0.0.1:8787: run this in a network namespace of your own.
# Usage: bench/asset_cpu.sh STATION_EXECUTABLE [REQUESTS]   (default 3000 requests; needs curl, and nginx on PATH
# or in /usr/sbin for the comparison)
set -euo pipefail
station=$(readlink -f "$1")
requests=${2:-3000}
asset=/vendor/maplibre-gl.mjs
source "$(dirname "$0")/server_bench_lib.sh"

# CPU of process $1 over $requests GETs of URL $2 on one keep-alive connection, in ms per request.
measure() {
  local pid=$1 url=$2 conf=$work/curl.conf
  : > "$conf"
  for _ in $(seq 1 "$requests"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$conf"; done
  local before after
  before=$(cpu_ticks "$pid")
  local start=$(date +%s.%N)
  curl -s -K "$conf"
  local end=$(date +%s.%N)
  after=$(cpu_ticks "$pid")
  local hz=$(getconf CLK_TCK)
  awk -v b="$before" -v a="$after" -v n="$requests" -v hz="$hz" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.3f ms CPU per request (%d requests, %.1f s wall)\n", (a - b) * 1000 / hz / n, n, e - s }'
}

mkdir -p "$work/root/vendor" "$work/data"
"$station" --data-root "$work/data" > "$work/station.log" 2>&1 &
pids+=($!)
station_pid=$!
wait_for "http://127.0.0.1:8787/"
curl -s -o "$work/root$asset" "http://127.0.0.1:8787$asset"
echo "asset: $asset, $(stat -c %s "$work/root$asset") bytes"
echo -n "station:               "
measure "$station_pid" "http://127.0.0.1:8787$asset"

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for sendfile in on off; do
  cat > "$work/nginx-$sendfile.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile $sendfile;
  keepalive_requests 100000;
  types { text/javascript mjs; }
  server { listen 127.0.0.1:8788; root $work/root; add_header cache-control no-store; }
}
CONF
  "$nginx_bin" -c "$work/nginx-$sendfile.conf" -p "$work" &
  nginx_pid=$!
  pids+=($nginx_pid)
  wait_for "http://127.0.0.1:8788$asset"
  printf 'nginx, sendfile %-4s   ' "$sendfile:"
  measure "$nginx_pid" "http://127.0.0.1:8788$asset"
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
done
