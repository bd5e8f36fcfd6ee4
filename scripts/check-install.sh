#!/usr/bin/env bash
# The install and the packages of the host program, as a user gets them:
# `cmake --install` of a build into a temporary prefix, and the .tar.gz and
# the .deb that `cpack` makes of it, the .deb unpacked with dpkg-deb into a
# temporary folder (nothing is installed on this machine), and the install
# with --strip. Each must hold the program as bin/corvantix-bootstrap and
# the preflight as bin/corvantix-bootstrap-check (usr/bin/ in the .deb;
# stripped but for the plain install), their manual pages in share/man/man1
# and the README and copyright file in share/doc/corvantix-bootstrap, and
# nothing else; each installed preflight then checks a small staged update,
# which must apply cleanly, and each installed
# program then runs one update on a small device folder, which must end
# updated: the staged files installed, the user's file kept, the staging
# folder gone, the staged Corvantix started in the installation folder, no
# message line, exit code 0.
#
#   scripts/check-install.sh [BUILD]      a configured host build (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/CPackConfig.cmake" ] || {
  echo "check-install: $build is no configured build" >&2
  exit 1
}
cmake --build "$build" -j 8 --target bootstrap bootstrap-check \
  bootstrap_manual_page bootstrap-check_manual_page >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/bootstrap-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# What an install holds beside its programs, below its top folder.
docs="share/doc/corvantix-bootstrap/README.md share/doc/corvantix-bootstrap/copyright"
manual=share/man/man1/corvantix-bootstrap.1.gz
check_manual=share/man/man1/corvantix-bootstrap-check.1.gz

# The installed tree at $1 holds the program $2 (a path below it), the
# preflight beside it, the manual pages and the documents below $3 (the
# tree's share/ folder's parent, relative to $1), and nothing else.
only_program() {
  local top=$1 program=$2 base=$3 listed expected item page
  local check=${program%/*}/corvantix-bootstrap-check
  listed=$(cd "$top" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  expected=$(for item in "$program" "$check" $docs $manual $check_manual; do
    case $item in share/*) printf '%s\n' "$base$item" ;; *) printf '%s\n' "$item" ;; esac
  done | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" = "$expected" ] || fail "$top holds \"$listed\" where \"$expected\" belongs"
  [ -x "$top/$program" ] || fail "$top/$program is not executable"
  [ -x "$top/$check" ] || fail "$top/$check is not executable"
  # The manual pages, whole; the README, the repository's own.
  for page in $manual $check_manual; do
    gzip -t "$top/$base$page" || fail "$top/$base$page is no whole gzip file"
  done
  zcat "$top/$base$manual" | grep -q '^\.TH CORVANTIX-BOOTSTRAP 1 ' ||
    fail "$top/$base$manual is not the manual page of corvantix-bootstrap"
  zcat "$top/$base$check_manual" | grep -q '^\.TH CORVANTIX-BOOTSTRAP-CHECK 1 ' ||
    fail "$top/$base$check_manual is not the manual page of corvantix-bootstrap-check"
  cmp -s "$top/${base}share/doc/corvantix-bootstrap/README.md" README.md ||
    fail "$top holds another README"
  grep -q '^Copyright: ' "$top/${base}share/doc/corvantix-bootstrap/copyright" ||
    fail "$top: the copyright file names no copyright"
}

# Whether the program $1 still has its symbol table: an unstripped build.
has_symbols() {
  readelf -S "$1" | grep -q '[.]symtab'
}

# The preflight $1 ($2 names it in failures) on a small staged update, which
# applies cleanly: exit 0, the outcome updated.
check_once() {
  local program=$1 what=$2 status=0
  rm -rf "$work/staged"
  mkdir -p "$work/staged/data"
  printf 'MZ 2\n' >"$work/staged/Corvantix.exe"
  printf 'map 2\n' >"$work/staged/data/region.map"
  "$program" "$work/staged" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "$what: the preflight's exit code $status: $(cat "$work/out" "$work/err")"
  grep -qx 'outcome: updated' "$work/out" || fail "$what: the preflight says $(cat "$work/out")"
}

# One update of a small device by the program $1 ($2 names it in failures).
update_once() {
  local program=$1 what=$2
  local device="$work/device"
  local install="$device/Program Files/Corvantix"
  local staging="$install/UpdateTmp"
  rm -rf "$device"
  mkdir -p "$staging/data/maps"
  # Corvantix: a script that says which version started in which folder.
  for version in 1 2; do
    printf '#!/bin/sh\necho "version %s started in $(pwd -P)" >>started.log\n' "$version" \
      >"$work/Corvantix-$version"
    chmod 755 "$work/Corvantix-$version"
  done
  cp "$work/Corvantix-1" "$install/Corvantix.exe"
  cp "$work/Corvantix-2" "$staging/Corvantix.exe"
  printf 'Corvantix 1\n' >"$install/Readme.txt"
  printf 'volume=3\n' >"$install/settings.ini"
  printf 'Corvantix 2\n' >"$staging/Readme.txt"
  printf 'map 2\n' >"$staging/data/maps/region.map"

  local status=0
  (
    unset DISPLAY
    export BOOTSTRAP_DEVICE_ROOT="$device" BOOTSTRAP_TIME_SCALE=0.01
    exec timeout 60 "$program"
  ) </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "$what: exit code $status"
  [ ! -s "$work/err" ] || fail "$what showed messages: $(cat "$work/err")"
  cmp -s "$install/Corvantix.exe" "$work/Corvantix-2" || fail "$what: Corvantix.exe not updated"
  cmp -s "$install/Readme.txt" <(printf 'Corvantix 2\n') || fail "$what: Readme.txt not updated"
  cmp -s "$install/data/maps/region.map" <(printf 'map 2\n') ||
    fail "$what: data/maps/region.map not installed"
  cmp -s "$install/settings.ini" <(printf 'volume=3\n') || fail "$what: the user's file changed"
  [ ! -e "$staging" ] || fail "$what: the staging folder is still there"
  # The started version runs on its own; it writes its line at once.
  local expected
  expected="version 2 started in $(cd "$install" && pwd -P)"
  for _ in $(seq 100); do
    [ -s "$install/started.log" ] && break
    sleep 0.05
  done
  [ "$(cat "$install/started.log" 2>/dev/null)" = "$expected" ] ||
    fail "$what: started.log says \"$(cat "$install/started.log" 2>/dev/null)\", not \"$expected\""
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
only_program "$work/prefix" bin/corvantix-bootstrap ""
update_once "$work/prefix/bin/corvantix-bootstrap" "cmake --install"
check_once "$work/prefix/bin/corvantix-bootstrap-check" "cmake --install"
cmake --install "$build" --prefix "$work/stripped" --strip >/dev/null
only_program "$work/stripped" bin/corvantix-bootstrap ""
for program in corvantix-bootstrap corvantix-bootstrap-check; do
  ! has_symbols "$work/stripped/bin/$program" ||
    fail "cmake --install --strip left the symbol table of $program"
done
update_once "$work/stripped/bin/corvantix-bootstrap" "cmake --install --strip"
check_once "$work/stripped/bin/corvantix-bootstrap-check" "cmake --install --strip"

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
tgz=("$work/packages"/*.tar.gz)
deb=("$work/packages"/*.deb)
[ ${#tgz[@]} -eq 1 ] && [ -f "${tgz[0]}" ] || fail "cpack made no single .tar.gz"
[ ${#deb[@]} -eq 1 ] && [ -f "${deb[0]}" ] || fail "cpack made no single .deb"

# The .tar.gz: one top folder, named as the archive, with bin/bootstrap.
mkdir "$work/tgz"
tar -xzf "${tgz[0]}" -C "$work/tgz"
top=$(basename "${tgz[0]}" .tar.gz)
[ "$(ls "$work/tgz")" = "$top" ] || fail "${tgz[0]##*/} does not hold the one folder $top"
only_program "$work/tgz/$top" bin/corvantix-bootstrap ""
for program in corvantix-bootstrap corvantix-bootstrap-check; do
  ! has_symbols "$work/tgz/$top/bin/$program" || fail "${tgz[0]##*/}: an unstripped $program"
done
grep -qF "\`$top/\`" README.md || fail "the README does not name the .tar.gz's top folder $top/"
update_once "$work/tgz/$top/bin/corvantix-bootstrap" "${tgz[0]##*/}"
check_once "$work/tgz/$top/bin/corvantix-bootstrap-check" "${tgz[0]##*/}"

# The .deb: its fields, and usr/bin/corvantix-bootstrap, its manual page and
# usr/share/doc/corvantix-bootstrap/.
[ "$(dpkg-deb -f "${deb[0]}" Package)" = corvantix-bootstrap ] || fail "${deb[0]##*/}: package name"
dpkg-deb -f "${deb[0]}" Depends | grep -q 'libc6' || fail "${deb[0]##*/}: no dependency on libc6"
dpkg-deb -x "${deb[0]}" "$work/deb"
only_program "$work/deb" usr/bin/corvantix-bootstrap usr/
for program in corvantix-bootstrap corvantix-bootstrap-check; do
  ! has_symbols "$work/deb/usr/bin/$program" || fail "${deb[0]##*/}: an unstripped $program"
done
update_once "$work/deb/usr/bin/corvantix-bootstrap" "${deb[0]##*/}"
check_once "$work/deb/usr/bin/corvantix-bootstrap-check" "${deb[0]##*/}"

echo "install: cmake --install (with and without --strip), ${tgz[0]##*/} and ${deb[0]##*/} each hold corvantix-bootstrap, corvantix-bootstrap-check, their manual pages, README and copyright alone; each installed program updated a device and each preflight passed an update"
