#!/usr/bin/env bash
# A host instance while 50 connections write through its API (wrk, POST
# /api/alarms as fast as they are answered): does the clock keep time, does an
# alarm ring on its minute, and how soon do "q" and SIGTERM end lumo?
#
#   bench/write_storm.sh [path/to/lumo]      (default: build/lumo)
#   CONNS (50) and THREADS (2) shape the load.
#
# The API port is fixed, so the whole run goes into a private network namespace
# (scripts/isolated) where no other lumo can answer. lumo runs in a tmux pane on
# a private socket with a throw-away HOME; only what this script starts is ended.
#
# Figures:
#   - the longest time the clock face stood unchanged (looked at every 100 ms;
#     the seconds digits change every second, so about 1000 ms means it kept time);
#   - how long after the start of its minute the alarm's sound program started;
#   - how long lumo took to end after "q", and after SIGTERM, under the load.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lumo=$(realpath "${1:-build/lumo}")
[ -x "$lumo" ] || { echo "no lumo at $lumo (build it first)" >&2; exit 1; }
if [ -z "${LUMO_STORM_ISOLATED:-}" ]; then
  export LUMO_STORM_ISOLATED=1
  exec "$here/../scripts/isolated" "$0" "$lumo"
fi
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps bench)" >&2; exit 1; }
CONNS=${CONNS:-50}
THREADS=${THREADS:-2}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-storm.XXXXXX")
sock="lumo-storm-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
wrkpid=""
cleanup() {
  [ -n "$wrkpid" ] && kill "$wrkpid" 2>/dev/null || true
  tm kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin" "$work/home"

cat > "$work/bin/paplay" <<EOF
#!/bin/sh
date +%s.%N >> "$work/rings"
exec sleep 60
EOF
chmod +x "$work/bin/paplay"
: > "$work/ring.oga"
HOME="$work/home" "$lumo" < /dev/null > /dev/null 2>&1 || true
db="$work/home/.config/lumo/lumo.db"
[ -f "$db" ] || { echo "lumo made no database" >&2; exit 1; }

cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"Storm","time":"03:33","trigger":"once"}'
wrk.headers["Content-Type"] = "application/json"
LUA

now_ms() { date +%s%3N; }
start_lumo() {
  tm new-session -d -s storm -x 120 -y 40 -e "HOME=$work/home" -e TZ=UTC \
    -e "PATH=$work/bin:$PATH" "exec '$lumo' 2>'$work/err'"
  tm set-option -t storm remain-on-exit on
  for _ in $(seq 1 200); do
    tm capture-pane -p -t storm | grep -q "q: quit" && break
    sleep 0.05
  done
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:9119/api/alarms" && return 0
    sleep 0.1
  done
  echo "lumo's API did not answer" >&2
  exit 1
}
start_load() {  # seconds
  wrk -t"$THREADS" -c"$CONNS" -d"${1}s" -s "$work/post.lua" http://127.0.0.1:9119/api/alarms \
    > "$work/wrk.out" 2>&1 &
  wrkpid=$!
}
stop_load() {
  kill "$wrkpid" 2>/dev/null || true
  wait "$wrkpid" 2>/dev/null || true
  wrkpid=""
}
# Milliseconds until the pane's program has ended, polling every 10 ms (10 s at most).
time_exit() {  # start-ms
  for _ in $(seq 1 1000); do
    [ "$(tm display-message -p -t storm '#{pane_dead}')" = 1 ] && { echo $(($(now_ms) - $1)); return; }
    sleep 0.01
  done
  echo "more than 10000"
}

# An alarm for the next minute, with 15 to 25 seconds of load before it.
while s=$(date -u +%-S); [ "$s" -lt 35 ] || [ "$s" -ge 45 ]; do sleep 0.2; done
minute_epoch=$(( ($(date +%s) / 60 + 1) * 60 ))
minute=$(date -u -d "@$minute_epoch" +%H:%M)
sqlite3 "$db" "INSERT INTO alarms (name, time, trigger, sound_path)
               VALUES ('Ring', '$minute', 'once', '$work/ring.oga');"

echo "== $CONNS connections writing; alarm at $minute UTC"
start_lumo
start_load 120
# The clock face (its first eight lines) looked at every 100 ms until 3 s after the minute.
last=""; changed=$(now_ms); longest=0; rang=""
while [ "$(date +%s)" -lt $((minute_epoch + ${AFTER:-3})) ]; do
  screen=$(tm capture-pane -p -t storm)
  t=$(now_ms)
  face=$(head -8 <<<"$screen" | md5sum)
  if [ -z "$rang" ] && grep -q "ALARM: Ring" <<<"$screen"; then rang=$t; fi
  if [ "$face" != "$last" ]; then
    gap=$((t - changed)); [ -n "$last" ] && [ "$gap" -gt "$longest" ] && longest=$gap
    last=$face; changed=$t
  fi
  sleep 0.1
done
echo "clock face unchanged at most: $longest ms"
if [ -n "$rang" ]; then
  echo "alarm on the screen $((rang - minute_epoch * 1000)) ms after the start of its minute"
else
  echo "alarm on the screen: not within ${AFTER:-3} s of its minute"
fi
if [ -s "$work/rings" ]; then
  awk -v m="$minute_epoch" 'NR == 1 { printf "its sound started %.0f ms after the start of its minute\n", ($1 - m) * 1000 }' "$work/rings"
fi
if [ -n "${DEBUG:-}" ]; then
  sqlite3 -cmd ".timeout 10000" "$db" "SELECT enabled, last_triggered FROM alarms WHERE name = 'Ring'" || true
  tm capture-pane -p -t storm | grep -v '^ *$' | head -16
fi
tm send-keys -t storm Enter  # dismiss
sleep 0.5
t0=$(now_ms); tm send-keys -t storm q
echo "\"q\" to exit: $(time_exit "$t0") ms"
stop_load
awk '/Requests\/sec/ { print "API writes per second meanwhile: " $2 }' "$work/wrk.out"
echo "alarms stored: $(sqlite3 -cmd '.timeout 10000' "$db" 'SELECT count(*) FROM alarms')"

tm kill-server 2>/dev/null || true
start_lumo
start_load 20
sleep 3
pid=$(tm display-message -p -t storm '#{pane_pid}')
t0=$(now_ms); kill -TERM "$pid"
echo "SIGTERM to exit: $(time_exit "$t0") ms"
stop_load
