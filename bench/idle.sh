#!/usr/bin/env bash
# Measures a full-screen program left alone: bytes it writes to the terminal per
# second, CPU (percent of one core) and resident memory. It runs in a tmux pane on a
# private socket with a throw-away HOME; only what this script starts is ended.
#
#   bench/idle.sh CMD [ARGS...]
#   WIDTH, HEIGHT (120x40), DURATION (20 s) and WARMUP (1 s) change the run.
#   COLORTERM, TERM_PROGRAM, NO_COLOR, TZ, LANG and LC_ALL are passed through.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
WIDTH=${WIDTH:-120}
HEIGHT=${HEIGHT:-40}
DURATION=${DURATION:-20}
WARMUP=${WARMUP:-1}

sock="lumo-idle-$$"
home=$(mktemp -d "${TMPDIR:-/tmp}/lumo-idle-home.XXXXXX")
tm() { HOME="$home" tmux -L "$sock" -f /dev/null "$@"; }
socket=""
cleanup() {
  tm kill-server 2>/dev/null || true
  if [ -n "$socket" ]; then rm -f "$socket"; fi  # tmux leaves its socket behind
  rm -rf "$home"
}
trap cleanup EXIT

envargs=(-e "HOME=$home")
for v in COLORTERM TERM_PROGRAM NO_COLOR TZ LANG LC_ALL; do
  if [ -n "${!v-}" ]; then envargs+=(-e "$v=${!v}"); fi
done

# "env" makes tmux start the command directly (not through a shell) and then
# becomes it, so the pane's process is the one measured.
tm new-session -d -s idle -x "$WIDTH" -y "$HEIGHT" "${envargs[@]}" env "$@"
pid=$(tm display-message -p -t idle '#{pane_pid}')
socket=$(tm display-message -p -t idle '#{socket_path}')

drawn=0
for _ in $(seq 1 200); do
  if [ -n "$(tm capture-pane -p -t idle | tr -d ' \n')" ]; then drawn=1; break; fi
  sleep 0.05
done
if [ "$drawn" -ne 1 ]; then
  echo "the program drew nothing within 10 s" >&2
  exit 1
fi
# What reaches the terminal, counted as tmux reads it from the pane: the
# program's other writes (its database, say) are not the terminal's.
drawnfile="$home/drawn"
: >"$drawnfile"
tm pipe-pane -O -t idle "cat >> '$drawnfile'"
sleep "$WARMUP"

drawnbytes() { stat -c %s "$drawnfile"; }
# utime + stime: fields 14 and 15, counted after the ")" that ends the command name.
cputicks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }
rsskb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

w0=$(drawnbytes); c0=$(cputicks); t0=$(date +%s.%N)
maxrss=$(rsskb)
for _ in $(seq 1 "$DURATION"); do
  sleep 1
  [ -e "/proc/$pid" ] || { echo "the program ended during the run" >&2; exit 1; }
  r=$(rsskb)
  [ "$r" -gt "$maxrss" ] && maxrss=$r
done
w1=$(drawnbytes); c1=$(cputicks); t1=$(date +%s.%N)
hz=$(getconf CLK_TCK)

awk -v w="$((w1 - w0))" -v c="$((c1 - c0))" -v t0="$t0" -v t1="$t1" -v hz="$hz" \
    -v rss="$maxrss" -v size="${WIDTH}x${HEIGHT}" -v cmd="$*" 'BEGIN {
  secs = t1 - t0
  printf "command: %s\nterminal: %s, %.1f s\n", cmd, size, secs
  printf "bytes written per second: %.1f\n", w / secs
  printf "CPU: %.2f %% of one core\n", 100 * c / hz / secs
  printf "resident memory: %.1f MB (largest sample)\n", rss / 1024
}'
