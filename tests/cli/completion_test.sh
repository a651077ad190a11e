#!/bin/bash
# The bash completion of lumoctl in a real bash: it is registered for the
# command, and completes commands, options and the ids of the alarms that the
# real lumoctl lists from a throw-away HOME.
# Usage: completion_test.sh LUMOCTL COMPLETION_FILE
set -eu
lumoctl_bin=$1
completion=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$tmp/home"
mkdir -p "$HOME" "$tmp/bin"
ln -s "$lumoctl_bin" "$tmp/bin/lumoctl"
export PATH="$tmp/bin:$PATH"
lumoctl add 07:30 Wake >/dev/null
# A name that holds what an id looks like in the JSON must not become one.
lumoctl add 08:00 'x"id":42' >/dev/null
lumoctl add '0 9 * * *' Work >/dev/null

# shellcheck disable=SC1090
source "$completion"
[ "$(complete -p lumoctl)" = "complete -F _lumoctl lumoctl" ] || fail "complete -p: $(complete -p lumoctl)"

# The sorted candidates for the command line given, whose last word is the one completed.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMPREPLY=()
  _lumoctl
  if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '; fi
}
check() {
  local want=$1
  shift
  local got
  got=$(candidates "$@")
  [ "$got" = "$want" ] || fail "'$*': got '$got', want '$want'"
}

check "add check-cron edit help list next off on rm " lumoctl ''
check "add " lumoctl a
check "check-cron " lumoctl help ch
check "" lumoctl help add ''
check "--help --password-file --url --version " lumoctl --
check "--help --json " lumoctl list --
check "--description --help --json --off --sound " lumoctl add 07:30 Wake --
check "--description --help --json --name --sound --when " lumoctl edit 1 --
check "1 2 3 " lumoctl rm ''
check "1 2 3 " lumoctl off 1 ''
check "1 " lumoctl on 1
check "1 2 3 " lumoctl edit ''
check "" lumoctl edit 2 ''
check "" lumoctl add 07:30 Wake -d ''
check "" lumoctl edit 1 --when ''
# The ids come from the host that the command line names: none from one that does not answer.
check "" lumoctl --url http://127.0.0.1:1 --password-file /dev/null rm ''
check "1 2 3 " lumoctl --json on ''
echo "bash completion: ok"
