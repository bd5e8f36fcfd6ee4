#!/usr/bin/env bash
# Builds everything and runs every test suite: the unit tests on the test
# device and the host layer's tests on real folders, plainly and under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the host program's
# fault suite, whose counts are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE fault

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L 'unit|host'

# Last, as it takes longest: the real program killed, on a full disk and on
# hostile trees.
ctest --test-dir build --output-on-failure --verbose -L fault
