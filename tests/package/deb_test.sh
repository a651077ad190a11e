#!/bin/sh
# Builds the Debian package from an already-built tree, unpacks it into a
# temporary root with dpkg -x and runs the installed programs from there.
# Usage: deb_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package's scratch space lives in $tmp, so that runs do not meet.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack"
fi
deb="$tmp/out/lumo_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb; made: $(ls "$tmp/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lumo ] || fail "Package"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version)"
for dep in libc6 libstdc++6 libsqlite3-0 libcurl4 tzdata; do
  field Depends | grep -q "$dep" || fail "Depends lacks $dep: $(field Depends)"
done
field Recommends | grep -q pulseaudio-utils || fail "Recommends: $(field Recommends)"
field Description | grep -q 'alarm clock' || fail "Description"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/lumo usr/bin/lumo-cron-check usr/bin/lumoctl \
         usr/share/man/man1/lumo.1.gz usr/share/man/man1/lumo-cron-check.1.gz \
         usr/share/man/man1/lumoctl.1.gz \
         usr/share/bash-completion/completions/lumoctl \
         usr/share/zsh/vendor-completions/_lumoctl \
         usr/share/fish/vendor_completions.d/lumoctl.fish \
         usr/share/doc/lumo/README.md usr/share/doc/lumo/copyright \
         usr/share/doc/lumo/changelog.gz usr/share/doc/lumo/examples/lumo-hook; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
for bin in lumo lumo-cron-check lumoctl; do
  if readelf -S "$root/usr/bin/$bin" | grep -q '\.debug_info'; then fail "$bin is not stripped"; fi
done
gzip -t "$root/usr/share/man/man1/lumo.1.gz" || fail "lumo.1.gz"
zcat "$root/usr/share/man/man1/lumo.1.gz" | grep -q "lumo $version" || fail "man page version"

# The programs run from the unpacked root and touch no home directory.
home="$tmp/home"
[ "$(HOME="$home" "$root/usr/bin/lumo" --version)" = "lumo $version" ] || fail "--version"
HOME="$home" "$root/usr/bin/lumo" --help >"$tmp/help" || fail "--help status"
[ "$(head -n 1 "$tmp/help")" = "lumo - TUI alarm clock with REST API" ] || fail "--help text"
[ "$(wc -l <"$tmp/help")" -eq 56 ] || fail "--help lines"
[ "$(HOME="$home" "$root/usr/bin/lumoctl" --version)" = "lumoctl $version" ] || fail "lumoctl --version"
HOME="$home" "$root/usr/bin/lumoctl" --help | grep -q '^  check-cron ' || fail "lumoctl --help"
[ ! -e "$home" ] || fail "an option touched HOME"
[ "$(HOME="$home" "$root/usr/bin/lumoctl" check-cron '30 7 * * 1-5' | head -n 1)" = OK ] ||
  fail "lumoctl check-cron"

out=$(printf '30 7 * * 1-5\n' | "$root/usr/bin/lumo-cron-check") || fail "accepted line: status $?"
[ "$out" = OK ] || fail "accepted line: $out"
set +e
out=$(printf '30 7 * * 1-5\n0 7 * * 7\n' | "$root/usr/bin/lumo-cron-check")
rc=$?
set -e
[ $rc -eq 1 ] || fail "refused line: status $rc"
[ "$out" = "OK
end of range (7) above maximum (6): 7" ] || fail "refused line: $out"

# The example hook logs each event with the name as one argument.
mkdir -p "$home"
HOME="$home" XDG_STATE_HOME= "$root/usr/share/doc/lumo/examples/lumo-hook" start 'Wake up; now \n'
HOME="$home" XDG_STATE_HOME= "$root/usr/share/doc/lumo/examples/lumo-hook" dismiss 'Wake up; now \n'
log="$home/.local/state/lumo/hook.log"
[ "$(wc -l <"$log")" -eq 2 ] || fail "hook log: $(cat "$log")"
tail -n 1 "$log" | grep -q ' dismiss Wake up; now \\n$' || fail "hook log line: $(tail -n 1 "$log")"
echo "package $deb: ok"
