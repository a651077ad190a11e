#!/usr/bin/env bash
# API throughput and latency on loopback with wrk, lumo's server beside nginx
# with one worker serving the same JSON bytes as a static file:
#   - GET /api/alarms (10 alarms), 50 connections, lumo and nginx;
#   - the same with 1,000 connections (socket errors counted);
#   - 10,000 idle keep-alive connections held while 50 others run the load:
#     p99, lumo's thread count before and after, resident memory per idle one;
#   - POST /api/alarms on the SQLite store, and GET on an in-memory store.
# Everything listens on 127.0.0.1, is started here and stopped by its pid.
# Usage: bench/api.sh [build-dir] (default: build); DURATION=10s THREADS=4 IDLE=10000.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
IDLE=${IDLE:-10000}
API_PORT=${API_PORT:-19202}
MEM_PORT=${MEM_PORT:-19203}
NGINX_PORT=${NGINX_PORT:-19204}

cmake --build "$BUILD" --target api_bench_host hold_connections >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps bench)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing (scripts/deps bench)" >&2; exit 1; }
# Both ends of 10,000 connections, and the listeners' own.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
pids=()
holder_in=""
cleanup() {
  [ -n "$holder_in" ] && exec {holder_in}>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

"$BUILD/bench/api/api_bench_host" "$API_PORT" & api_pid=$!; pids+=("$api_pid")
"$BUILD/bench/api/api_bench_host" "$MEM_PORT" memory & pids+=($!)

wait_port() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/api/alarms" && return 0
    sleep 0.1
  done
  echo "no server on port $1" >&2
  exit 1
}
wait_port "$API_PORT"
wait_port "$MEM_PORT"

# nginx with one worker, a private prefix and config, serving lumo's own answer.
mkdir -p "$tmp/nginx/html/api" "$tmp/nginx/logs"
curl -sf "http://127.0.0.1:$API_PORT/api/alarms" >"$tmp/nginx/html/api/alarms"
# Its worker drops root and must be able to read the file.
chmod a+rx "$tmp" "$tmp/nginx" "$tmp/nginx/html" "$tmp/nginx/html/api"
chmod a+r "$tmp/nginx/html/api/alarms"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $tmp/nginx/html;
    location = /api/alarms { default_type application/json; }
  }
}
EOF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g "daemon off;" 2>"$tmp/nginx/logs/start.log" &
pids+=($!)
wait_port "$NGINX_PORT"

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"Bench","time":"07:30","trigger":"once"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# wrk's requests per second, its 99% latency in milliseconds, and its socket errors.
run() {
  local conns=$1
  shift
  local out
  out=$(wrk -t"$THREADS" -c"$conns" -d"$DURATION" --latency "$@")
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4+$6+$8+$10; found=1} END {if (!found) print 0}' <<<"$out")
  echo "$rps $p99 $errors"
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

url="http://127.0.0.1:$API_PORT/api/alarms"
nginx_url="http://127.0.0.1:$NGINX_PORT/api/alarms"
read -r nginx_rps nginx_p99 nginx_err < <(run 50 "$nginx_url")
read -r api_rps api_p99 api_err < <(run 50 "$url")
read -r nginx1k_rps nginx1k_p99 nginx1k_err < <(run 1000 "$nginx_url")
read -r api1k_rps api1k_p99 api1k_err < <(run 1000 "$url")
read -r mem_rps mem_p99 _ < <(run 50 "http://127.0.0.1:$MEM_PORT/api/alarms")

# 10,000 idle keep-alive connections, then the 50-connection load beside them.
threads_before=$(threads "$api_pid")
rss_before=$(rss_kb "$api_pid")
coproc HOLDER { "$BUILD/bench/api/hold_connections" "$API_PORT" "$IDLE" /api/alarms; }
pids+=("$HOLDER_PID")
holder_in=${HOLDER[1]}
read -r -t 120 _ held <&"${HOLDER[0]}" || { echo "the idle connections were not all held" >&2; exit 1; }
sleep 1  # the host's last accepted connections settle into their idle read
rss_idle=$(rss_kb "$api_pid")
read -r idle_rps idle_p99 idle_err < <(run 50 "$url")
threads_after=$(threads "$api_pid")
open_after=$(find "/proc/$api_pid/fd" -mindepth 1 2>/dev/null | wc -l)
exec {holder_in}>&-
holder_in=""
wait "$HOLDER_PID" 2>/dev/null || true

read -r post_rps post_p99 post_err < <(run 50 -s "$tmp/post.lua" "$url")

printf '%-48s %12s %10s %8s\n' "" "req/s" "p99 ms" "errors"
printf '%-48s %12s %10s %8s\n' "nginx, 1 worker, static file, 50 conns" "$nginx_rps" "$nginx_p99" "$nginx_err"
printf '%-48s %12s %10s %8s\n' "lumo GET /api/alarms (10 alarms), 50 conns" "$api_rps" "$api_p99" "$api_err"
printf '%-48s %12s %10s %8s\n' "nginx, 1,000 conns" "$nginx1k_rps" "$nginx1k_p99" "$nginx1k_err"
printf '%-48s %12s %10s %8s\n' "lumo, 1,000 conns" "$api1k_rps" "$api1k_p99" "$api1k_err"
printf '%-48s %12s %10s %8s\n' "lumo, 50 conns beside $held idle ones" "$idle_rps" "$idle_p99" "$idle_err"
printf '%-48s %12s %10s %8s\n' "lumo, in-memory store, 50 conns" "$mem_rps" "$mem_p99" "-"
printf '%-48s %12s %10s %8s\n' "lumo POST /api/alarms (SQLite), 50 conns" "$post_rps" "$post_p99" "$post_err"
awk -v a="$api_rps" -v n="$nginx_rps" 'BEGIN {printf "lumo / nginx, 50 conns: %.2f\n", a / n}'
echo "lumo threads: $threads_before before the idle connections, $threads_after with them under load"
echo "lumo descriptors with the idle connections: $open_after"
awk -v b="$rss_before" -v i="$rss_idle" -v n="$held" \
  'BEGIN {printf "lumo resident memory: %d KiB before, %d KiB with %d idle connections: %.2f KiB each\n", b, i, n, (i - b) / n}'
