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
# It ends with one verdict line: the parts that passed, failed and were
# skipped, each skip with its reason. A part that fails does not stop the
# parts after it that do not need it; the build does.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

# Each part's output, shown and kept, for the verdict's skips.
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
passed=()
failed=()
skipped=()

# part NAME COMMAND...: runs COMMAND as the part NAME.
part() {
  local name=$1 log
  shift
  log="$logs/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '-').log"
  echo "test.sh: $name"
  if "$@" 2>&1 | tee "$log"; then
    passed+=("$name")
  else
    failed+=("$name")
  fi
  local reason
  # What the part itself says it skipped, and why.
  reason=$(sed -n 's/^device build: SKIPPED \(.*\)$/\1/p; s/^wine suite: SKIPPED - \(.*\)$/\1/p' "$log" | head -n 1)
  [ -z "$reason" ] || skipped+=("$name: $reason")
  local cases
  cases=$(grep -c '(Skipped)$' "$log" || true)
  [ "${cases:-0}" -eq 0 ] ||
    skipped+=("$name: $cases of its test cases, each by its own check (listed in $log)")
}

# The words given, joined by "; "; none: $1.
joined() {
  local none=$1 out="" item
  shift
  for item in "$@"; do out="${out:+$out; }$item"; done
  printf '%s' "${out:-$none}"
}

verdict() {
  local line
  line="passed: $(joined none "${passed[@]}") | skipped: $(joined nothing "${skipped[@]}")"
  if [ ${#failed[@]} -eq 0 ]; then
    echo "test.sh: PASSED - $line"
  else
    echo "test.sh: FAILED - failed: $(joined none "${failed[@]}") | $line"
  fi
}
trap verdict EXIT

# The device build: the program and the framework compiled for 32-bit ARM
# Windows against the desktop's and a CE SDK's declarations, the launch record
# and the program's symbols checked (compile only).
part "device build" bash scripts/check-device-build.sh

# The observed runs of the scenario corpus are this run's alone.
runs=${BOOTSTRAP_SCENARIO_RUNS:-build/scenario-runs}
rm -rf "$runs/device" "$runs/host" "$runs/wine"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build -j "$jobs"; then
  failed+=("the build")
  exit 1
fi
part "unit, host and e2e tests" ctest --test-dir build --output-on-failure -j "$jobs" -LE 'fault|crash'
# The end-to-end suite and the host's scenario runner must have been part of
# that run, not left out.
for label in e2e scenarios; do
  count=$(ctest --test-dir build -N -L "$label" | sed -n 's/^Total Tests: //p')
  if [ "${count:-0}" -eq 0 ]; then
    echo "test.sh: no tests of label $label were built" >&2
    failed+=("tests of label $label (none built)")
  fi
done

# The install and the packages (.tar.gz, .deb), each installed in a
# temporary folder and its program run on a small device.
part "install and packages" bash scripts/check-install.sh build

# One form of the demo (words of NAME=value, or none), by itself.
demo() {
  # shellcheck disable=SC2086  # the form is words of NAME=value
  if ! env -u BOOTSTRAP_TIME_SCALE -u DEMO_NO_DISPLAY -u DEMO_KEEP "$@" \
    bash scripts/demo.sh >build/demo.out 2>&1; then
    cat build/demo.out
    return 1
  fi
  tail -n 1 build/demo.out
}

# The demo with DEMO_KEEP=1: it names the device folder and the record it
# keeps, and both are there; they are removed afterwards.
demo_kept() {
  demo DEMO_KEEP=1 BOOTSTRAP_TIME_SCALE=0.1 || return 1
  local device record
  device=$(sed -n 's/^demo: the device stays in //p' build/demo.out)
  record=$(sed -n 's/^demo: the record of the run stays in //p' build/demo.out)
  [ -n "$device" ] && [ -d "$device/Program Files/Corvantix" ] ||
    { echo "the demo did not name a kept device folder"; return 1; }
  [ -n "$record" ] && [ -s "$record" ] || { echo "the demo did not name a kept record"; return 1; }
  grep -q '"outcome":"updated"' "$record" || { echo "the kept record $record is not that of an update"; return 1; }
  rm -rf "$(dirname "$device")"
}

# The README's first command, in each of the demo's documented forms: with
# its private display and without, at the default time scale and sped up,
# and keeping the device.
for form in "" "BOOTSTRAP_TIME_SCALE=0.1" "DEMO_NO_DISPLAY=1" \
  "BOOTSTRAP_TIME_SCALE=0.1 DEMO_NO_DISPLAY=1"; do
  # shellcheck disable=SC2086
  part "the demo${form:+ with $form}" demo $form
done
part "the demo with DEMO_KEEP=1" demo_kept

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DBOOTSTRAP_SANITIZE=ON >/dev/null
part "unit and host tests under the sanitizers" \
  bash -c "cmake --build build-sanitize -j $jobs && ctest --test-dir build-sanitize --output-on-failure -j $jobs -L 'unit|host'"

# What guards what between the host layer's threads, as clang checks it: the
# start-up code, and with it every library of the layer.
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DBOOTSTRAP_THREAD_SAFETY=ON >/dev/null
part "thread-safety analysis" cmake --build build-clang -j "$jobs" --target platform_posix_main

# The real program killed, on a full disk and on hostile trees.
part "fault suite" ctest --test-dir build --output-on-failure --verbose -L fault

# The real program's power cuts: every crash state of a recorded update.
part "crash suite" ctest --test-dir build --output-on-failure --verbose -L crash

# The Win32 build, end to end under Wine.
part "wine suite" bash scripts/test-wine.sh

# The scenario corpus: every platform's runs against the scenarios and
# against each other, and the table.
part "scenario comparison" python3 tests/scenarios/compare.py
[ ${#failed[@]} -eq 0 ]
