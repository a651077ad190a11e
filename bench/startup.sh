#!/usr/bin/env bash
# Time from starting lumo to its first full screen: lumo runs on a pseudo-terminal
# of 120x40 cells (five alarms stored, COLORTERM=truecolor) and the clock stops at
# the first frame that holds the key help line. Median of RUNS (10) starts.
#
#   bench/startup.sh [path/to/lumo]      (default: build/lumo)
#   ALARMS=N stores N more alarms (0).
set -euo pipefail

lumo=$(realpath "${1:-build/lumo}")
RUNS=${RUNS:-10}
ALARMS=${ALARMS:-0}
[ -x "$lumo" ] || { echo "no lumo program at $lumo" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing: run scripts/deps" >&2; exit 2; }

home=$(mktemp -d "${TMPDIR:-/tmp}/lumo-startup.XXXXXX")
trap 'rm -rf "$home"' EXIT

# A private network namespace keeps lumo's API port from meeting any other
# instance on this machine; the reader and lumo both run inside it.
netns=()
if unshare -rn true 2>/dev/null; then
  netns=(unshare -rn)
elif unshare -n true 2>/dev/null; then
  netns=(unshare -n)
fi

# lumo without a terminal creates its database and stops; then five alarms.
HOME="$home" "${netns[@]}" "$lumo" </dev/null >/dev/null 2>&1 || true
sqlite3 "$home/.config/lumo/lumo.db" "INSERT INTO alarms (name, description, time, trigger) VALUES
  ('Wake up', 'Coffee first', '06:30', 'once'), ('Standup', 'Daily sync', '09:15', 'once'),
  ('Lunch', '', '12:30', 'once'), ('Never A', 'cron', '', '30 7 30 2 *'),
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
fill_alarms "$home/.config/lumo/lumo.db" "$ALARMS"

HOME="$home" "${netns[@]}" python3 - "$lumo" "$RUNS" <<'EOF'
import fcntl, os, select, signal, statistics, struct, subprocess, sys, termios, time

lumo, runs = sys.argv[1], int(sys.argv[2])
HELP = b"q: quit"
SYNC_END = b"\x1b[?2026l"  # the end of a synchronized frame
env = dict(os.environ, COLORTERM="truecolor", TERM="xterm-256color")


def drain(fd, proc, limit):
    """Reads until lumo has ended (so that it never blocks on a full terminal)."""
    end = time.monotonic() + limit
    while proc.poll() is None and time.monotonic() < end:
        if select.select([fd], [], [], 0.05)[0]:
            try:
                os.read(fd, 65536)
            except OSError:
                break


def once():
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    start = time.perf_counter()
    proc = subprocess.Popen([lumo], stdin=slave, stdout=slave, stderr=slave, env=env,
                            start_new_session=True, close_fds=True)
    os.close(slave)
    seen, elapsed = b"", None
    deadline = time.monotonic() + 10
    while elapsed is None and time.monotonic() < deadline:
        if not select.select([master], [], [], 0.5)[0]:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        seen += chunk
        at = seen.rfind(HELP)
        # The frame is complete at the end of its synchronized write, or at once
        # when the terminal layer does not use synchronized output.
        if at >= 0 and (SYNC_END in seen[at:] or SYNC_END not in seen):
            elapsed = time.perf_counter() - start
    proc.send_signal(signal.SIGTERM)
    drain(master, proc, 10)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    os.close(master)
    return elapsed


times = []
for i in range(runs):
    t = once()
    if t is None:
        sys.exit("lumo drew no full screen within 10 s")
    times.append(t * 1000)
    print(f"run {i + 1}: {times[-1]:.1f} ms")
median = statistics.median(times)
print(f"median of {runs} starts to the first full screen: {median:.1f} ms "
      f"(target < 100 ms: {'meets' if median < 100 else 'MISSES'})")
EOF
