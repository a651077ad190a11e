#!/usr/bin/env bash
# API throughput on loopback with wrk: "GET /api/alarms" (10 alarms) on the real
# server against a bare HTTP-library server answering a fixed 2 KB JSON body,
# the same on an in-memory store (the HTTP layer alone), then "POST /api/alarms". Starts both servers on 127.0.0.1,
# prints requests per second, p99 latency and the ratio, and stops what it started.
# Usage: bench/api.sh [build-dir] (default: build); DURATION=10s CONNS=50 THREADS=4.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-50}
THREADS=${THREADS:-4}
BARE_PORT=${BARE_PORT:-19201}
API_PORT=${API_PORT:-19202}
MEM_PORT=${MEM_PORT:-19203}

cmake --build "$BUILD" --target bare_httplib_server api_bench_host >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (make deps)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

"$BUILD/bench/api/bare_httplib_server" "$BARE_PORT" & pids+=($!)
"$BUILD/bench/api/api_bench_host" "$API_PORT" & pids+=($!)
"$BUILD/bench/api/api_bench_host" "$MEM_PORT" memory & pids+=($!)

wait_port() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/api/alarms" && return 0
    sleep 0.1
  done
  echo "no server on port $1" >&2
  exit 1
}
wait_port "$BARE_PORT"
wait_port "$API_PORT"
wait_port "$MEM_PORT"

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"Bench","time":"07:30","trigger":"once"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# wrk's "Requests/sec" and its 99% latency in milliseconds.
run() {
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

read -r bare_rps bare_p99 < <(run "http://127.0.0.1:$BARE_PORT/api/alarms")
read -r api_rps api_p99 < <(run "http://127.0.0.1:$API_PORT/api/alarms")
read -r mem_rps mem_p99 < <(run "http://127.0.0.1:$MEM_PORT/api/alarms")
read -r post_rps post_p99 < <(run -s "$tmp/post.lua" "http://127.0.0.1:$API_PORT/api/alarms")

printf '%-32s %12s %10s\n' "" "req/s" "p99 ms"
printf '%-32s %12s %10s\n' "bare library, fixed 2 KB" "$bare_rps" "$bare_p99"
printf '%-32s %12s %10s\n' "GET /api/alarms (10 alarms)" "$api_rps" "$api_p99"
printf '%-32s %12s %10s\n' "  same, in-memory store" "$mem_rps" "$mem_p99"
printf '%-32s %12s %10s\n' "POST /api/alarms (SQLite)" "$post_rps" "$post_p99"
awk -v a="$api_rps" -v m="$mem_rps" -v b="$bare_rps" \
  'BEGIN {printf "GET rate / bare rate: %.2f (SQLite store), %.2f (in-memory store)\n", a / b, m / b}'
