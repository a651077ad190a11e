#!/usr/bin/env bash
# Acknowledged writes over HTTP at 50 connections on the bench host's SQLite
# store: creates, each followed by the delete of the alarm it made, so the table
# stays at its size (the alarm limit leaves no room for creates at 10,000, so
# that size runs at 9,950: the 50 creates in flight fill it at most). Compare
# with bench_writes's sqlite3 reference, one commit per write on the same disk.
# MODE=creates runs creates only: the table grows by each one, so keep the run
# short enough to stay under the limit.
# Usage: bench/api/post.sh [build-dir] [alarms...] (defaults: build, 10 100 1000 9950);
# DURATION=10s THREADS=4 PORT=19212 MODE=mixed.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10 100 1000 9950)
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
PORT=${PORT:-19212}
MODE=${MODE:-mixed}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps bench)" >&2; exit 1; }
host_pid=""
cleanup() { [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true; }
trap cleanup EXIT
printf '%8s  %12s  %12s  %s\n' alarms "creates/s" "writes/s" "other answers"
for n in "${SIZES[@]}"; do
  "$BUILD/bench/api/api_bench_host" "$PORT" sqlite "$n" & host_pid=$!
  for _ in $(seq 600); do
    curl -sf "http://127.0.0.1:$PORT/api/alarms/1" >/dev/null 2>&1 && break
    sleep 0.1
  done
  out=$(wrk -t"$THREADS" -c50 -d"$DURATION" -s "$PWD/bench/api/post_delete.lua" \
    "http://127.0.0.1:$PORT/api/alarms" -- "$MODE")
  read -r c d o s < <(awk '/^acked:/ {print $3, $5, $7, $9}' <<<"$out")
  awk -v n="$n" -v c="$c" -v d="$d" -v o="$o" -v s="$s" \
    'BEGIN {printf "%8d  %12.0f  %12.0f  %s\n", n, c / s, (c + d) / s, o}'
  kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; host_pid=""
done
