#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages that the build and the tests
# need and that this machine lacks. Does nothing when all are there.
set -euo pipefail

packages=(
  cmake g++ make libgtest-dev libgmock-dev
  # the X11 window lookup, the sample application's window, the display of
  # the end-to-end tests
  libx11-dev xvfb
  # the Win32 cross build and the Wine suite
  g++-mingw-w64-x86-64 wine wine64
  python3  # the fault suite and the benchmark
  rsync    # the benchmark's peer of equal durability
  time     # the benchmark's peak memory
  strace   # the crash suite's recording of the program
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
