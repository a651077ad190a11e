#!/usr/bin/env bash
# lumo left alone with five alarms and the default settings, beside tty-clock
# (seconds shown, centred) in the same terminal size: bytes written per second,
# CPU and resident memory, three runs each, medians and ratios.
#
#   bench/lumo_idle.sh [path/to/lumo]      (default: build/lumo)
#   RUNS (3), DURATION (20 s), WIDTH and HEIGHT (120x40) change the run.
#   tty-clock comes from `scripts/deps bench`.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
lumo=$(realpath "${1:-build/lumo}")
RUNS=${RUNS:-3}
export DURATION=${DURATION:-20} WIDTH=${WIDTH:-120} HEIGHT=${HEIGHT:-40}
export COLORTERM=truecolor

[ -x "$lumo" ] || { echo "no lumo program at $lumo" >&2; exit 2; }
command -v tty-clock >/dev/null || { echo "tty-clock is missing: run scripts/deps bench" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: run scripts/deps" >&2; exit 2; }

home=$(mktemp -d "${TMPDIR:-/tmp}/lumo-idle-alarms.XXXXXX")
trap 'rm -rf "$home"' EXIT
# bash reads a script as it runs it: measure with a copy, so that an edit of
# idle.sh during the runs cannot break them.
cp "$here/idle.sh" "$home/idle.sh"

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

# idle.sh reads CPU time in clock ticks (10 ms): over 20 s that is 0.05 % steps, as
# coarse as the target. The scheduler's nanosecond counts of every thread of the
# same process, over a window inside idle.sh's, give the finer figure.
find_pid() {  # marker comm
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$2" ] || continue
    if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "LUMO_IDLE_MARK=$1"; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}
cpuns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
fine_cpu() {  # marker comm
  local pid="" c0 t0 c1 t1
  for _ in $(seq 1 200); do
    pid=$(find_pid "$1" "$2") && break
    sleep 0.05
  done
  [ -n "$pid" ] || { echo n/a; return; }
  sleep 2
  c0=$(cpuns "$pid"); t0=$(date +%s%N)
  sleep $((DURATION > 3 ? DURATION - 2 : 1))
  c1=$(cpuns "$pid"); t1=$(date +%s%N)
  awk -v c=$((c1 - c0)) -v t=$((t1 - t0)) 'BEGIN { printf "%.3f\n", 100 * c / t }'
}

declare -A bytes cpu fine rss
for run in $(seq 1 "$RUNS"); do
  for prog in lumo tty-clock; do
    mark="$$-$run-$prog"
    if [ "$prog" = lumo ]; then
      cmd=(env "HOME=$home" "LUMO_IDLE_MARK=$mark" "${netns[@]}" "$lumo")
      comm=$(basename "$lumo" | cut -c1-15)
    else
      cmd=(env "LUMO_IDLE_MARK=$mark" tty-clock -s -c)
      comm=tty-clock
    fi
    fine_cpu "$mark" "$comm" >"$home/fine" &
    sampler=$!
    out=$(bash "$home/idle.sh" "${cmd[@]}")
    wait "$sampler" || true
    echo "== $prog, run $run"
    echo "$out" | sed 's/^/   /'
    echo "   CPU from the scheduler's counts: $(cat "$home/fine") % of one core"
    bytes[$prog]+="$(echo "$out" | awk -F': ' '/^bytes written per second/ { print $2 }') "
    cpu[$prog]+="$(echo "$out" | awk '/^CPU:/ { print $2 }') "
    fine[$prog]+="$(cat "$home/fine") "
    rss[$prog]+="$(echo "$out" | awk '/^resident memory:/ { print $3 }') "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v v="$1" -v max="$2" 'BEGIN { print (v < max ? "meets" : "MISSES") }'; }

lb=$(echo "${bytes[lumo]}" | median); tb=$(echo "${bytes[tty-clock]}" | median)
lc=$(echo "${cpu[lumo]}" | median); tc=$(echo "${cpu[tty-clock]}" | median)
lf=$(echo "${fine[lumo]}" | median); tf=$(echo "${fine[tty-clock]}" | median)
lr=$(echo "${rss[lumo]}" | median); tr_=$(echo "${rss[tty-clock]}" | median)

echo
echo "medians of $RUNS runs of ${DURATION} s, ${WIDTH}x${HEIGHT}, COLORTERM=truecolor"
printf "%-24s %12s %12s %8s  %s\n" "" lumo tty-clock ratio "lumo target"
printf "%-24s %12s %12s %8s  %s\n" "bytes/s" "$lb" "$tb" "$(ratio "$lb" "$tb")" \
  "<= 500: $(verdict "$lb" 500.001)"
printf "%-24s %12s %12s %8s  %s\n" "CPU % of one core" "$lc" "$tc" "$(ratio "$lc" "$tc")" \
  "< 0.2: $(verdict "$lc" 0.2)"
printf "%-24s %12s %12s %8s  %s\n" "CPU %, scheduler counts" "$lf" "$tf" "$(ratio "$lf" "$tf")" \
  "< 0.2: $(verdict "$lf" 0.2)"
printf "%-24s %12s %12s %8s  %s\n" "resident MB" "$lr" "$tr_" "$(ratio "$lr" "$tr_")" \
  "<= 6.5: $(verdict "$lr" 6.501)"
