#!/usr/bin/env bash
# lumo left alone with five alarms and the default settings, beside tty-clock
# (seconds shown, centred, with its blinking colon: -s -c -B) in the same terminal
# size and the same run: CPU, wake-ups, bytes written to the terminal per second and
# resident memory, three runs each, medians and ratios. Then the same figures while
# an alarm fires (the firing screen blinks every 100 ms), again beside tty-clock.
#
#   bench/lumo_idle.sh [path/to/lumo]      (default: build/lumo)
#   RUNS (3), IDLE_DURATION (63 s), DURATION (20 s, the firing runs), WIDTH and
#   HEIGHT (100x40) change the run;
#   FIRING=0 leaves out the firing runs; ALARMS=N stores N more alarms (0).
#   tty-clock comes from `scripts/deps bench`.
#
# Wake-ups are the context switches (voluntary and involuntary) of all threads of
# the process: each time a thread sleeps and is woken again counts once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lumo=$(realpath "${1:-build/lumo}")
RUNS=${RUNS:-3}
ALARMS=${ALARMS:-0}
FIRING=${FIRING:-1}
export DURATION=${DURATION:-20} WIDTH=${WIDTH:-100} HEIGHT=${HEIGHT:-40}
# An idle lumo writes its last-check record once a minute: the idle runs measure
# over 60 s past the warm-up, so that every run holds that write once.
IDLE_DURATION=${IDLE_DURATION:-63}
FIRING_DURATION=$DURATION
durationOf() { [ "$1" = idle ] && echo "$IDLE_DURATION" || echo "$FIRING_DURATION"; }
export COLORTERM=truecolor

[ -x "$lumo" ] || { echo "no lumo program at $lumo" >&2; exit 2; }
command -v tty-clock >/dev/null || { echo "tty-clock is missing: run scripts/deps bench" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: run scripts/deps" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-idle-alarms.XXXXXX")
trap 'rm -rf "$work"' EXIT
# bash reads a script as it runs it: measure with a copy, so that an edit of
# idle.sh during the runs cannot break them.
cp "$here/idle.sh" "$work/idle.sh"

# A private network namespace keeps lumo's API port from meeting any other
# instance on this machine; unshare execs lumo, so the measured process is lumo.
netns=()
if unshare -rn true 2>/dev/null; then
  netns=(unshare -rn)
elif unshare -n true 2>/dev/null; then
  netns=(unshare -n)
fi

# lumo without a terminal creates its database and stops; then five alarms that
# cannot fire during the run: one-shots half a day away, cron alarms on 30 February.
home="$work/home"
mkdir -p "$home"
HOME="$home" "${netns[@]}" "$lumo" </dev/null >/dev/null 2>&1 || true
db="$home/.config/lumo/lumo.db"
[ -f "$db" ] || { echo "lumo did not create $db" >&2; exit 1; }
away() { date -d "+12 hours $1 minutes" +%H:%M; }
sqlite3 "$db" "INSERT INTO alarms (name, description, time, trigger) VALUES
  ('Wake up', 'Coffee first', '$(away 0)', 'once'),
  ('Standup', 'Daily sync', '$(away 7)', 'once'),
  ('Lunch', '', '$(away 13)', 'once'),
  ('Never A', 'cron', '', '30 7 30 2 *'),
  ('Never B', 'cron', '', '0 12 30 2 *');"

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
fill_alarms "$db" "$ALARMS"

# For the firing runs: a fake "paplay" that only waits, and a sound file to name.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec sleep 600\n' >"$work/bin/paplay"
chmod +x "$work/bin/paplay"
: >"$work/ring.oga"

# A copy of the idle home with one more alarm, due in the current minute, so that it
# fires at lumo's first check (within idle.sh's warm-up) and goes on firing for the
# whole run (it dismisses itself only after 5 minutes).
firing_home() {  # dir
  rm -rf "$1"
  cp -r "$home" "$1"
  # Late in a minute, wait for the next one, so that the minute has not passed
  # before lumo's first check.
  for _ in $(seq 1 120); do
    [ "$(date +%-S)" -lt 50 ] && break
    sleep 0.1
  done
  sqlite3 "$1/.config/lumo/lumo.db" "INSERT INTO alarms (name, time, trigger, sound_path)
    VALUES ('Bench', '$(date +%H:%M)', 'once', '$work/ring.oga');"
}

# idle.sh reads CPU time in clock ticks (10 ms): over 20 s that is 0.05 % steps,
# coarser than the figures. The scheduler's nanosecond counts of every thread and the
# context switches of every thread, over a window inside idle.sh's, are finer.
find_pid() {  # marker comm
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$2" ] || continue
    if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "LUMO_IDLE_MARK=$1"; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
cpuns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
switches() {  # pid [voluntary]
  local which='(voluntary|nonvoluntary)'
  [ "${2:-}" = voluntary ] && which=voluntary
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk -v re="^${which}_ctxt_switches:" '$0 ~ re { s += $2 } END { print s + 0 }'
}
# Involuntary switches (preemptions) follow the machine's load more than the program:
# the voluntary ones, the program's own sleeps, are shown beside the total.
sample() {  # marker comm -> "cpu% wakeups/s voluntary/s"
  local pid="" c0 s0 v0 t0 c1 s1 v1 t1
  for _ in $(seq 1 200); do
    pid=$(find_pid "$1" "$2") && break
    sleep 0.05
  done
  [ -n "$pid" ] || { echo "n/a n/a n/a n/a"; return; }
  sleep 3  # past idle.sh's warm-up, and past lumo's first check
  c0=$(cpuns "$pid"); s0=$(switches "$pid"); v0=$(switches "$pid" voluntary); t0=$(date +%s%N)
  sleep $((DURATION > 4 ? DURATION - 3 : 1))
  c1=$(cpuns "$pid"); s1=$(switches "$pid"); v1=$(switches "$pid" voluntary); t1=$(date +%s%N)
  awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v v=$((v1 - v0)) -v t=$((t1 - t0)) -v a="$(anonkb "$pid")" \
    'BEGIN { printf "%.4f %.2f %.2f %s\n", 100 * c / t, s * 1e9 / t, v * 1e9 / t, a }'
}
# The resident memory that no file backs (the heap, the allocator's arenas, the
# stacks), in MB: the rest is code and libraries, the same at every table size.
anonkb() {  # pid
  awk '/^Anonymous:/ { a = $2 } END { if (a == "") print "n/a"; else printf "%.1f", a / 1024 }' \
    /proc/"$1"/smaps_rollup 2>/dev/null || echo n/a
}

declare -A bytes cpu fine wake vol rss anon
measure() {  # label prog [home]
  local label=$1 prog=$2 h=${3:-} mark="$$-$label-$RANDOM" cmd comm out sampler
  if [ "$prog" = lumo ]; then
    cmd=(env "HOME=$h" "PATH=$work/bin:$PATH" "LUMO_IDLE_MARK=$mark" "${netns[@]}" "$lumo")
    comm=$(basename "$lumo" | cut -c1-15)
  else
    cmd=(env "LUMO_IDLE_MARK=$mark" tty-clock -s -c -B)
    comm=tty-clock
  fi
  # This run's length, for sample (which sees this function's variables) and idle.sh.
  local DURATION
  DURATION=$(durationOf "$label")
  sample "$mark" "$comm" >"$work/fine" &
  sampler=$!
  if ! out=$(DURATION=$DURATION WARMUP=3 bash "$work/idle.sh" "${cmd[@]}"); then
    echo "== $label: $prog: the run failed, left out" >&2
    wait "$sampler" || true
    return 0
  fi
  wait "$sampler" || true
  f=n/a w=n/a v=n/a a=n/a
  read -r f w v a <"$work/fine" || true
  echo "== $label: $prog"
  echo "$out" | sed 's/^/   /'
  echo "   CPU from the scheduler's counts: $f % of one core"
  echo "   wake-ups (context switches of all threads): $w per second, $v of them voluntary"
  echo "   resident memory no file backs (heap, arenas, stacks): $a MB"
  bytes[$label-$prog]+="$(echo "$out" | awk -F': ' '/^bytes written per second/ { print $2 }') "
  cpu[$label-$prog]+="$(echo "$out" | awk '/^CPU:/ { print $2 }') "
  rss[$label-$prog]+="$(echo "$out" | awk '/^resident memory:/ { print $3 }') "
  fine[$label-$prog]+="$f "
  wake[$label-$prog]+="$w "
  vol[$label-$prog]+="$v "
  anon[$label-$prog]+="$a "
}

labels=(idle)
[ "$FIRING" = 1 ] && labels+=(firing)
for run in $(seq 1 "$RUNS"); do
  for label in "${labels[@]}"; do
    h=$home
    if [ "$label" = firing ]; then
      h="$work/firing"
      firing_home "$h"
    fi
    measure "$label" lumo "$h"
    measure "$label" tty-clock
  done
done

median() { tr ' ' '\n' | grep -v '^$' | grep -v 'n/a' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
atmost() { awk -v v="$1" -v max="$2" 'BEGIN { print (v <= max ? "meets" : "MISSES") }'; }

for label in "${labels[@]}"; do
  l=$label-lumo t=$label-tty-clock
  lb=$(echo "${bytes[$l]}" | median); tb=$(echo "${bytes[$t]}" | median)
  lc=$(echo "${cpu[$l]}" | median); tc=$(echo "${cpu[$t]}" | median)
  lf=$(echo "${fine[$l]}" | median); tf=$(echo "${fine[$t]}" | median)
  lw=$(echo "${wake[$l]}" | median); tw=$(echo "${wake[$t]}" | median)
  lv=$(echo "${vol[$l]}" | median); tv=$(echo "${vol[$t]}" | median)
  lr=$(echo "${rss[$l]}" | median); tr_=$(echo "${rss[$t]}" | median)
  la=$(echo "${anon[$l]}" | median); ta=$(echo "${anon[$t]}" | median)
  rb=$(ratio "$lb" "$tb"); rf=$(ratio "$lf" "$tf")
  echo
  echo "$label: medians of $RUNS runs of $(durationOf "$label") s, ${WIDTH}x${HEIGHT}, COLORTERM=truecolor"
  printf "%-26s %12s %12s %8s  %s\n" "" lumo tty-clock ratio "lumo target"
  if [ "$label" = idle ]; then
    printf "%-26s %12s %12s %8s  %s\n" "CPU %, scheduler counts" "$lf" "$tf" "$rf" \
      "<= 1.5x: $(atmost "$rf" 1.5)"
    printf "%-26s %12s %12s %8s  %s\n" "CPU %, clock ticks" "$lc" "$tc" "$(ratio "$lc" "$tc")" ""
    printf "%-26s %12s %12s %8s  %s\n" "wake-ups per second" "$lw" "$tw" "$(ratio "$lw" "$tw")" \
      "<= 3: $(atmost "$lw" 3)"
    printf "%-26s %12s %12s %8s\n" "  of them voluntary" "$lv" "$tv" "$(ratio "$lv" "$tv")"
    printf "%-26s %12s %12s %8s  %s\n" "bytes/s" "$lb" "$tb" "$rb" "<= 1.5x: $(atmost "$rb" 1.5)"
  else
    printf "%-26s %12s %12s %8s\n" "CPU %, scheduler counts" "$lf" "$tf" "$rf"
    printf "%-26s %12s %12s %8s\n" "CPU %, clock ticks" "$lc" "$tc" "$(ratio "$lc" "$tc")"
    printf "%-26s %12s %12s %8s\n" "wake-ups per second" "$lw" "$tw" "$(ratio "$lw" "$tw")"
    printf "%-26s %12s %12s %8s\n" "  of them voluntary" "$lv" "$tv" "$(ratio "$lv" "$tv")"
    printf "%-26s %12s %12s %8s\n" "bytes/s" "$lb" "$tb" "$rb"
  fi
  if [ "$label" = idle ]; then
    # A small table should cost next to nothing; 10,000 alarms one kept copy of them.
    rmax=6.5
    [ "$ALARMS" -ge 10000 ] && rmax=12
    printf "%-26s %12s %12s %8s  %s\n" "resident MB" "$lr" "$tr_" "$(ratio "$lr" "$tr_")" \
      "<= $rmax: $(atmost "$lr" "$rmax")"
  else
    printf "%-26s %12s %12s %8s\n" "resident MB" "$lr" "$tr_" "$(ratio "$lr" "$tr_")"
  fi
  printf "%-26s %12s %12s %8s\n" "  of it no file's (anon)" "$la" "$ta" "$(ratio "$la" "$ta")"
done
