#!/usr/bin/env bash
# Builds everything and runs every test suite: in the plain build the unit
# tests on the test device, the host layer's tests on real folders and the
# end-to-end tests of the real bootstrap program with the sample application
# (label e2e); then the unit and host layer tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the host program's
# fault suite and its crash-state suite, whose counts are shown; last the
# Win32 build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE 'fault|crash'
# The end-to-end suite must have been part of that run, not left out.
e2e_tests=$(ctest --test-dir build -N -L e2e | sed -n 's/^Total Tests: //p')
if [ "${e2e_tests:-0}" -eq 0 ]; then
  echo "test.sh: no end-to-end tests were built" >&2
  exit 1
fi

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L 'unit|host'

# The real program killed, on a full disk and on hostile trees.
ctest --test-dir build --output-on-failure --verbose -L fault

# The real program's power cuts: every crash state of a recorded update.
ctest --test-dir build --output-on-failure --verbose -L crash

# The Win32 build, end to end under Wine.
bash scripts/test-wine.sh
