#!/usr/bin/env bash
# Builds everything and runs every test suite: first the device build's
# compile check for 32-bit ARM Windows, against the desktop's and a Windows
# CE SDK's declarations, with the program's symbols held to COREDLL.dll's
# exports; in the plain build the unit
# tests on the test device, the host layer's tests on real folders and the
# end-to-end tests of the real bootstrap program with the sample application
# (label e2e); then the unit and host layer tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer; then the host layer built
# with clang's thread-safety analysis; then the host program's
# fault suite and the crash-state suite, whose counts are shown; then the
# Win32 build under Wine; last
# the comparison of the scenario corpus's runs on the three platforms.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

# The device build: the program and the framework compiled for 32-bit ARM
# Windows against the desktop's and a CE SDK's declarations, the launch record
# and the program's symbols checked (compile only).
bash scripts/check-device-build.sh

# The observed runs of the scenario corpus are this run's alone.
runs=${BOOTSTRAP_SCENARIO_RUNS:-build/scenario-runs}
rm -rf "$runs/device" "$runs/host" "$runs/wine"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE 'fault|crash'
# The end-to-end suite and the host's scenario runner must have been part of
# that run, not left out.
for label in e2e scenarios; do
  count=$(ctest --test-dir build -N -L "$label" | sed -n 's/^Total Tests: //p')
  if [ "${count:-0}" -eq 0 ]; then
    echo "test.sh: no tests of label $label were built" >&2
    exit 1
  fi
done

# The install and the packages (.tar.gz, .deb), each installed in a
# temporary folder and its program run on a small device.
bash scripts/check-install.sh build

# The README's first command, in each of the demo's documented forms: with
# its private display and without, at the default time scale and sped up.
for form in "" "BOOTSTRAP_TIME_SCALE=0.1" "DEMO_NO_DISPLAY=1" \
  "BOOTSTRAP_TIME_SCALE=0.1 DEMO_NO_DISPLAY=1"; do
  echo "test.sh: the demo${form:+ with $form}"
  # shellcheck disable=SC2086  # the form is words of NAME=value
  if ! env -u BOOTSTRAP_TIME_SCALE -u DEMO_NO_DISPLAY -u DEMO_KEEP $form \
    bash scripts/demo.sh >build/demo.out 2>&1; then
    cat build/demo.out
    echo "test.sh: the demo${form:+ with $form} failed" >&2
    exit 1
  fi
  tail -n 1 build/demo.out
done

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -L 'unit|host'

# What guards what between the host layer's threads, as clang checks it: the
# start-up code, and with it every library of the layer.
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DBOOTSTRAP_THREAD_SAFETY=ON >/dev/null
cmake --build build-clang -j "$jobs" --target platform_posix_main

# The real program killed, on a full disk and on hostile trees.
ctest --test-dir build --output-on-failure --verbose -L fault

# The real program's power cuts: every crash state of a recorded update.
ctest --test-dir build --output-on-failure --verbose -L crash

# The Win32 build, end to end under Wine.
wine_status=0
bash scripts/test-wine.sh || wine_status=$?

# The scenario corpus: every platform's runs against the scenarios and
# against each other, and the table.
compare_status=0
python3 tests/scenarios/compare.py || compare_status=$?
[ "$wine_status" -eq 0 ] && [ "$compare_status" -eq 0 ]
