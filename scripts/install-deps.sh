#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages that this machine lacks and
# that the build and the tests need. Does nothing when all are there.
#
#   scripts/install-deps.sh        everything: the build and every test suite
#   scripts/install-deps.sh demo   what the demo needs: the build, X11, Xvfb
set -euo pipefail

# The demo's: the build without its tests, and the X11 window lookup, the
# sample application's window and the demo's private display.
demo_packages=(
  cmake g++ make
  libx11-dev xvfb
)

# On top of those, what the test suites need.
packages=(
  libgtest-dev libgmock-dev
  # the Win32 cross build and the Wine suite
  g++-mingw-w64-x86-64 wine wine64
  # the device build's compile check: clang for 32-bit ARM Windows, the
  # mingw-w64 Win32 headers that serve every target; clang also checks the
  # host layer's locking (-Wthread-safety)
  clang mingw-w64-common
  llvm  # the device build's symbol check: llvm-nm, llvm-cxxfilt
  python3  # the fault suite and the benchmark
  rsync    # the benchmark's peer of equal durability
  time     # the benchmark's peak memory
  xfsprogs btrfs-progs  # the benchmark's XFS and Btrfs (bench.py --fs)
  strace   # the crash suite's recording of the program
  python3-fusepy  # the fault suite's file system that never answers
  # the .deb of the host program: its dependencies read from the program
  dpkg-dev file
)

case "${1:-all}" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [demo]" >&2
    exit 2
    ;;
esac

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
