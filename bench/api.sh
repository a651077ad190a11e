#!/usr/bin/env bash
# API throughput and latency on loopback with wrk, at a given table size, beside
# nginx with one worker serving the same bytes from files (sendfile):
#   - the real lumo host (terminal lumo in a detached tmux pane, its interface
#     told of every write, on a store filled beforehand with the sqlite3 shell):
#     GET /api/alarms and GET /api/alarms/ID at 50 connections, then
#     POST /api/alarms at 50 (last: it grows the table). lumo holds each peer
#     address to its share of 256 connections, and wrk has one address, so
#   - the bench host (api_bench_host: the same server, SQLite store, no share)
#     takes the 1,000-connection runs of both GETs, the idle connections
#     (10,000 held, each after one GET /api/alarms/1, while 50 others run the
#     load: p99, threads, resident memory with them and after they close), and,
#     on its in-memory store, the HTTP layer alone.
#   POST at 10,000 alarms meets the table's limit: its answers are 400s.
# Everything runs in a private network namespace when one can be had, listens on
# 127.0.0.1, is started here and stopped by its pid.
# Usage: bench/api.sh [build-dir] [alarms] (defaults: build, 10; e.g. 10, 100,
# 1000, 10000); DURATION=10s THREADS=4 IDLE=10000.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${LUMO_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  export LUMO_BENCH_NETNS=1
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh bash "$0" "$@"
fi
BUILD=${1:-build}
ALARMS=${2:-10}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
IDLE=${IDLE:-10000}
HOST_PORT=${HOST_PORT:-19202}
MEM_PORT=${MEM_PORT:-19203}
NGINX_PORT=${NGINX_PORT:-19204}
LUMO_PORT=9119

cmake --build "$BUILD" --target lumo api_bench_host hold_connections >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps bench)" >&2; exit 1; }
command -v tmux >/dev/null || { echo "tmux is missing (scripts/deps)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (scripts/deps)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing (scripts/deps bench)" >&2; exit 1; }
lumo=$(realpath "$BUILD/lumo")
# Both ends of 10,000 connections, and the listeners' own.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
pids=()
holder_in=""
sock="lumo-api-bench-$$"
tm() { HOME="$tmp/home" tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  [ -n "$holder_in" ] && exec {holder_in}>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  tm kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/api/alarms" && return 0
    sleep 0.1
  done
  echo "no server on port $1" >&2
  exit 1
}

# The store: lumo without a terminal creates it and stops; then the table, in
# the bench host's shape, with alarms that never ring (30 February).
mkdir -p "$tmp/home"
HOME="$tmp/home" "$lumo" </dev/null >/dev/null 2>&1 || true
db="$tmp/home/.config/lumo/lumo.db"
[ -f "$db" ] || { echo "lumo did not create $db" >&2; exit 1; }
sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $ALARMS)
  INSERT INTO alarms (name, description, time, trigger, sound_path, enabled)
  SELECT 'Alarm number ' || i, 'A description of some length for alarm ' || i,
         printf('%02d:%02d', (i / 60) % 24, i % 60), '30 7 30 2 *', 'default', 1 FROM n;"
tm new-session -d -x 100 -y 40 env HOME="$tmp/home" TERM=xterm-256color "$lumo"
lumo_pid=$(tm display-message -p '#{pane_pid}')
wait_port "$LUMO_PORT"

"$BUILD/bench/api/api_bench_host" "$HOST_PORT" sqlite "$ALARMS" & host_pid=$!; pids+=("$host_pid")
"$BUILD/bench/api/api_bench_host" "$MEM_PORT" memory "$ALARMS" & pids+=($!)
wait_port "$HOST_PORT"
wait_port "$MEM_PORT"
# The store's version is vouched for at once only when the file's last write is
# a few seconds past: as in use, where reads come long after the last write.
sleep 3

# The ID asked for: the middle of the table.
id=$(( (ALARMS + 1) / 2 ))
[ "$id" -ge 1 ] || id=1

# nginx with one worker, a private prefix and config, serving lumo's own answers.
mkdir -p "$tmp/nginx/html/api/alarms" "$tmp/nginx/logs" "$tmp/nginx/host/api/alarms"
curl -sf "http://127.0.0.1:$LUMO_PORT/api/alarms" >"$tmp/nginx/html/api/alarms.json"
curl -sf "http://127.0.0.1:$LUMO_PORT/api/alarms/$id" >"$tmp/nginx/html/api/alarms/$id"
# Its worker drops root and must be able to read the files.
chmod -R a+rX "$tmp/nginx"
chmod a+x "$tmp"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $tmp/nginx/html;
    location = /api/alarms { default_type application/json; try_files /api/alarms.json =404; }
    location /api/alarms/ { default_type application/json; }
  }
}
EOF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g "daemon off;" 2>"$tmp/nginx/logs/start.log" &
pids+=($!)
wait_port "$NGINX_PORT"
cmp -s <(curl -sf "http://127.0.0.1:$NGINX_PORT/api/alarms") <(curl -sf "http://127.0.0.1:$HOST_PORT/api/alarms") ||
  echo "note: the bench host's listing differs from lumo's (its times are its own)" >&2

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"Bench","time":"07:30","trigger":"30 7 30 2 *"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# wrk's requests per second, its 99% latency in milliseconds, and its socket
# errors and non-2xx answers.
run() {
  local conns=$1
  shift
  local out
  out=$(wrk -t"$THREADS" -c"$conns" -d"$DURATION" --latency "$@")
  local rps p99 errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); e+=$4+$6+$8+$10} /Non-2xx/ {e+=$NF} END {print e+0}' <<<"$out")
  echo "$rps $p99 $errors"
}
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

rows=()
row() {  # label lumo-rps lumo-p99 errors nginx-rps nginx-p99
  rows+=("$(printf '%-44s %10s %8s %6s %10s %8s %6s' "$1" "$2" "$3" "$4" "$5" "$6" \
    "$(awk -v a="$2" -v n="$5" 'BEGIN {if (n > 0) printf "%.2f", a / n; else print "-"}')")")
}
L="http://127.0.0.1:$LUMO_PORT"
H="http://127.0.0.1:$HOST_PORT"
N="http://127.0.0.1:$NGINX_PORT"

read -r n_rps n_p99 _ < <(run 50 "$N/api/alarms")
read -r l_rps l_p99 l_err < <(run 50 "$L/api/alarms")
row "lumo GET /api/alarms, 50 conns" "$l_rps" "$l_p99" "$l_err" "$n_rps" "$n_p99"
read -r n_rps n_p99 _ < <(run 50 "$N/api/alarms/$id")
read -r l_rps l_p99 l_err < <(run 50 "$L/api/alarms/$id")
row "lumo GET /api/alarms/$id, 50 conns" "$l_rps" "$l_p99" "$l_err" "$n_rps" "$n_p99"
read -r n_rps n_p99 _ < <(run 1000 "$N/api/alarms")
read -r h_rps h_p99 h_err < <(run 1000 "$H/api/alarms")
row "host GET /api/alarms, 1,000 conns" "$h_rps" "$h_p99" "$h_err" "$n_rps" "$n_p99"
read -r n_rps n_p99 _ < <(run 1000 "$N/api/alarms/$id")
read -r h_rps h_p99 h_err < <(run 1000 "$H/api/alarms/$id")
row "host GET /api/alarms/$id, 1,000 conns" "$h_rps" "$h_p99" "$h_err" "$n_rps" "$n_p99"
read -r m_rps m_p99 _ < <(run 50 "http://127.0.0.1:$MEM_PORT/api/alarms")
row "host, in-memory store, GET list, 50 conns" "$m_rps" "$m_p99" "-" "" ""

# Idle keep-alive connections on the bench host, then the load beside them,
# then what is left once they have gone.
threads_before=$(threads "$host_pid")
rss_before=$(rss_kb "$host_pid")
coproc HOLDER { "$BUILD/bench/api/hold_connections" "$HOST_PORT" "$IDLE" /api/alarms/1; }
pids+=("$HOLDER_PID")
holder_in=${HOLDER[1]}
read -r -t 120 _ held <&"${HOLDER[0]}" || { echo "the idle connections were not all held" >&2; exit 1; }
sleep 1  # the host's last accepted connections settle into their idle read
rss_idle=$(rss_kb "$host_pid")
read -r i_rps i_p99 i_err < <(run 50 "$H/api/alarms")
row "host, 50 conns beside $held idle ones" "$i_rps" "$i_p99" "$i_err" "" ""
threads_after=$(threads "$host_pid")
exec {holder_in}>&-
holder_in=""
wait "$HOLDER_PID" 2>/dev/null || true
sleep 3  # the connections' ends reach the host, and it gives memory back
rss_gone=$(rss_kb "$host_pid")

# Last, as it grows the table: writes on the real host, its interface told of each.
read -r p_rps p_p99 p_err < <(run 50 -s "$tmp/post.lua" "$L/api/alarms")
row "lumo POST /api/alarms, 50 conns" "$p_rps" "$p_p99" "$p_err" "" ""
lumo_rss=$(rss_kb "$lumo_pid")

echo "alarms: $ALARMS"
printf '%-44s %10s %8s %6s %10s %8s %6s\n' "" "req/s" "p99 ms" "errors" "nginx" "p99 ms" "ratio"
printf '%s\n' "${rows[@]}"
echo "bench host threads: $threads_before before the idle connections, $threads_after with them under load"
echo "bench host resident memory: $rss_before KiB before, $rss_idle KiB with $held idle connections" \
  "($(awk -v b="$rss_before" -v i="$rss_idle" -v n="$held" 'BEGIN {printf "%.2f", (i - b) / n}') KiB each)," \
  "$rss_gone KiB after they closed"
echo "lumo resident memory after the writes: $lumo_rss KiB"
