#!/bin/sh
# Each manual page must format without a warning from man (groff) and with
# nothing worse than style notes from mandoc's checker.
set -u
status=0
for page in "$@"; do
  out=$(mandoc -Tlint -W warning "$page" 2>&1)
  if [ -n "$out" ]; then
    echo "mandoc on $page:"; echo "$out"; status=1
  fi
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
  if [ -n "$out" ]; then
    echo "man on $page:"; echo "$out"; status=1
  fi
  # Every page has its name and the sections a reader looks for.
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH $section\$" "$page" || { echo "$page has no $section"; status=1; }
  done
done
exit $status
