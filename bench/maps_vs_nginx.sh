#!/usr/bin/env bash
# Tile serving beside nginx: the station and nginx serve the same folder of offline tiles (20 KB each), measured
# with wrk at 1, 2 and 16 keep-alive connections, the two servers interleaved so both see the same machine load.
# "hot": 300 tiles asked again and again (the station's memory cache); "cold": 12,000 tiles asked in a cycle, more
# than the memory cache holds, so every request reads the file. Reports requests/s and server CPU per request (all
# threads of the process, from /proc).
# The station listens on 127.0.0.1:8787: run this in a network namespace of your own. Installs nginx and wrk with
# apt when they are missing.
# Usage: bench/maps_vs_nginx.sh STATION_EXECUTABLE [SECONDS]   (default 5 seconds a run)
set -euo pipefail
station=$(readlink -f "$1")
seconds=${2:-5}
hot_tiles=300
cold_tiles=12000
missing=()
command -v wrk > /dev/null || missing+=(wrk)
command -v nginx > /dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

source "$(dirname "$0")/server_bench_lib.sh"

# Tiles at zoom 14, 100 columns to a folder, written once; both servers read the same files.
tiles=$work/data/maps/offline/img_w/14
python3 - "$tiles" "$cold_tiles" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    x, y = i // 100, i % 100
    d = os.path.join(root, str(x))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"{y}.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + bytes([97 + i % 26]) * (20 * 1024 - 8))
PY

# wrk script: one thread walks the set in order, so the cold set cycles through the least recently used entry.
cat > "$work/tiles.lua" <<'LUA'
local n = tonumber(os.getenv("TILE_COUNT"))
local prefix = os.getenv("TILE_PREFIX")
local suffix = os.getenv("TILE_SUFFIX")
local i = 0
request = function()
  local t = i % n
  i = i + 1
  return wrk.format("GET", prefix .. math.floor(t / 100) .. "/" .. (t % 100) .. suffix)
end
LUA

cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  open_file_cache off;
  types { image/png png; }
  server { listen 127.0.0.1:8788; root $work/data/maps; }
}
CONF

"$station" --data-root "$work/data" > "$work/station.log" 2>&1 &
station_pid=$!
pids+=($station_pid)
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=($nginx_pid)
wait_for "http://127.0.0.1:8787/api/maps/tile/img_w/14/0/0"
wait_for "http://127.0.0.1:8788/offline/img_w/14/0/0.png"

# run NAME PID ORIGIN PREFIX SUFFIX COUNT CONNECTIONS: one wrk run, one result line.
run() {
  local name=$1 pid=$2 origin=$3 prefix=$4 suffix=$5 count=$6 conns=$7
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(TILE_COUNT=$count TILE_PREFIX=$prefix TILE_SUFFIX=$suffix \
        wrk -t1 -c"$conns" -d"${seconds}s" -s "$work/tiles.lua" "$origin" 2>&1)
  after=$(cpu_ticks "$pid")
  local requests rps non2xx
  requests=$(awk '/requests in/ { print $1 }' <<< "$out")
  rps=$(awk '/Requests\/sec/ { print $2 }' <<< "$out")
  non2xx=$(awk '/Non-2xx/ { print $NF }' <<< "$out")
  awk -v n="$name" -v c="$conns" -v r="$rps" -v q="$requests" -v b="$before" -v a="$after" \
      -v hz="$(getconf CLK_TCK)" -v bad="${non2xx:-0}" \
    'BEGIN { printf "%-22s %3d conn  %9.0f req/s  %7.1f us CPU/req  (%d requests, %d not 2xx)\n",
             n, c, r, (a - b) * 1e6 / hz / q, q, bad }'
}

echo "tiles: $cold_tiles files of 20480 bytes; $seconds s a run; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for conns in 1 2 16; do
  for set in hot cold; do
    count=$hot_tiles
    [ "$set" = cold ] && count=$cold_tiles
    # Warm the page cache (and the station's memory cache for the hot set) the same way for both.
    run "station $set (warm)" "$station_pid" http://127.0.0.1:8787 /api/maps/tile/img_w/14/ "" "$count" 2 > /dev/null
    run "nginx $set (warm)" "$nginx_pid" http://127.0.0.1:8788 /offline/img_w/14/ ".png" "$count" 2 > /dev/null
    run "station $set" "$station_pid" http://127.0.0.1:8787 /api/maps/tile/img_w/14/ "" "$count" "$conns"
    run "nginx $set" "$nginx_pid" http://127.0.0.1:8788 /offline/img_w/14/ ".png" "$count" "$conns"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
