#!/usr/bin/env bash
# What an alarm that fires costs: bytes written to the terminal per second and
# CPU of lumo while the firing screen blinks ten times a second, beside the same
# instance left idle. Both runs go through bench/idle.sh (tmux, 20 s each).
#
#   bench/lumo_firing.sh [path/to/lumo]      (default: build/lumo)
#   WIDTH, HEIGHT, DURATION and WARMUP are handed on to idle.sh; ALARMS=N stores N
#   more alarms (0) in both homes.
#
# The alarm is a one-shot alarm for the current minute, so it fires at lumo's
# first check, within the warm-up, and then fires for the whole run (it would
# dismiss itself after 5 minutes). Its sound goes to a fake "paplay" that only
# waits, and a callback script records that the firing really started. A
# one-shot alarm writes to the database once, at that first check; a repeating
# one would add database writes to the figures at every minute.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lumo=$(realpath "${1:-build/lumo}")
[ -x "$lumo" ] || { echo "no lumo at $lumo (build it first)" >&2; exit 1; }
export WARMUP=${WARMUP:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-firing-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/logs"

cat > "$work/bin/paplay" <<EOF
#!/bin/sh
echo "\$\$" >> "$work/logs/paplay.pids"
exec sleep 60
EOF
cat > "$work/bin/lumo-bench-hook" <<EOF
#!/bin/sh
echo "\$1" >> "$work/logs/hook.log"
EOF
chmod +x "$work/bin/paplay" "$work/bin/lumo-bench-hook"
: > "$work/ring.oga"

# A home with lumo's own schema: without a terminal lumo opens its database and stops.
newhome() {
  mkdir -p "$1"
  HOME="$1" "$lumo" < /dev/null > /dev/null 2>&1 || true
  [ -f "$1/.config/lumo/lumo.db" ] || { echo "lumo made no database in $1" >&2; exit 1; }
}
newhome "$work/idle"
newhome "$work/firing"
# ALARMS more alarms that never ring during a run, for the figures' growth with
# the table: one-shots half a day away and cron alarms on 30 February, with names
# and descriptions of the usual lengths.
fill_alarms() {  # db count
  [ "$2" -gt 0 ] || return 0
  sqlite3 "$1" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO alarms (name, description, time, trigger)
    SELECT 'Filler alarm ' || i, 'A description of filler alarm ' || i || ' to fill the row',
      CASE WHEN i % 3 = 0 THEN '' ELSE '$(date -d '+12 hours' +%H:%M)' END,
      CASE WHEN i % 3 = 0 THEN '30 7 30 2 *' ELSE 'once' END FROM n;"
}
ALARMS=${ALARMS:-0}
fill_alarms "$work/idle/.config/lumo/lumo.db" "$ALARMS"
fill_alarms "$work/firing/.config/lumo/lumo.db" "$ALARMS"
# Late in a minute, wait for the next one, so that the alarm's minute has not
# passed before lumo's first check.
for _ in $(seq 1 120); do
  [ "$(date -u +%-S)" -lt 50 ] && break
  sleep 0.1
done
sqlite3 "$work/firing/.config/lumo/lumo.db" "
  INSERT INTO alarms (name, time, trigger, sound_path)
    VALUES ('Bench', '$(date -u +%H:%M)', 'once', '$work/ring.oga');
  INSERT INTO settings (key, value) VALUES ('callback_script', 'lumo-bench-hook');"

run() {  # name home
  echo "== $1"
  "$here/idle.sh" "HOME=$2" "PATH=$work/bin:$PATH" TZ=UTC "$lumo" | tee "$work/$1.out"
}
run firing "$work/firing"
run idle "$work/idle"

if ! grep -qx start "$work/logs/hook.log" 2>/dev/null || [ ! -s "$work/logs/paplay.pids" ]; then
  echo "the alarm did not fire during the run: the figures above are not of a firing screen" >&2
  exit 1
fi

figure() { awk -F': ' -v k="$1" '$1 == k { split($2, a, " "); print a[1] }' "$work/$2.out"; }
awk -v bi="$(figure 'bytes written per second' idle)" \
    -v bf="$(figure 'bytes written per second' firing)" \
    -v ci="$(figure 'CPU' idle)" -v cf="$(figure 'CPU' firing)" 'BEGIN {
  printf "== firing against idle\n"
  printf "bytes per second: %.0f against %.0f (%.1f times); %.0f bytes per frame at 10 frames a second\n",
         bf, bi, (bi > 0 ? bf / bi : 0), bf / 10
  printf "CPU: %.2f %% against %.2f %% of one core\n", cf, ci
}'
