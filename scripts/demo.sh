#!/usr/bin/env bash
# The demo: builds bootstrap and the sample application that stands in for
# Corvantix, makes a sample device in a temporary folder (version 1 installed,
# version 2 staged), starts version 1, runs bootstrap on the device and shows
# what happened. Exits non-zero when the run did not end as it should.
#
# With Xvfb on the machine, version 1 shows its window on a private display
# and closes on bootstrap's close request; without it (or with
# DEMO_NO_DISPLAY=1), version 1 exits by itself during bootstrap's wait.
# BOOTSTRAP_TIME_SCALE (default 1) speeds up bootstrap's waits and the
# sample application's own delays alike;
# DEMO_KEEP=1 keeps the device folder and the run's record for a look
# afterwards, and names both.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
# A build of its own, without the tests, so that the demo needs no test tools.
build="$repo/build-demo"

step() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    printf '   ok      %s\n' "$what"
  else
    printf '   FAILED  %s\n' "$what"
    failures=$((failures + 1))
  fi
}

# bootstrap's delays are scaled by BOOTSTRAP_TIME_SCALE; so are the sample
# application's own delays that the demo sets, or version 1 would still be
# running when a scaled wait gives up. bootstrap takes a value it cannot read
# as 1 and says so, which the demo would count as a failed check: it refuses
# such a value up front instead.
scale=${BOOTSTRAP_TIME_SCALE:-1}
if ! [[ "$scale" =~ ^([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$ ]]; then
  echo "demo: BOOTSTRAP_TIME_SCALE=$scale is not a number of zero or more" >&2
  exit 2
fi
scaled_ms() { awk -v ms="$1" -v scale="$scale" 'BEGIN { printf "%d", ms * scale + 0.5 }'; }
scaled_s() { awk -v ms="$1" -v scale="$scale" 'BEGIN { printf "%g s", ms * scale / 1000 }'; }
v1_exit_ms=$(scaled_ms 4000)
v2_exit_ms=$(scaled_ms 2000)

# ---- Build ---------------------------------------------------------------------

scripts/install-deps.sh demo
step "Building bootstrap and the sample application (in build-demo/)"
run_quietly() {
  local output
  if ! output=$("$@" 2>&1); then
    printf '%s\n' "$output"
    echo "demo: the build failed" >&2
    exit 1
  fi
}
run_quietly cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
run_quietly cmake --build "$build" -j "$(nproc)" --target bootstrap sample_app_v1 sample_app_v2
bootstrap="$build/platform/posix/bootstrap"
sample_v1="$build/sample/sample_app_v1"
sample_v2="$build/sample/sample_app_v2"
for program in "$bootstrap" "$sample_v1" "$sample_v2"; do
  [ -x "$program" ] || { echo "demo: $program was not built" >&2; exit 1; }
done
note "bootstrap:          ${bootstrap#"$repo"/}"
note "sample (Corvantix): ${sample_v1#"$repo"/}, ${sample_v2#"$repo"/}"

# ---- Clean-up of everything the demo starts ------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/bootstrap-demo-XXXXXX")
device="$work/device"
install="$device/Program Files/Corvantix"
staging="$install/UpdateTmp"
log="$install/Corvantix.log"
v1_pid=""
v2_pid=""
xvfb_pid=""

stop_pid() {  # ends a process the demo started, by its pid
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$v1_pid"
  # Version 2 was started by bootstrap; end it only when it is plainly ours:
  # running in this device's installation folder.
  if [ -n "$v2_pid" ] && [ "$(readlink "/proc/$v2_pid/cwd" 2>/dev/null)" = "$install" ]; then
    stop_pid "$v2_pid"
  fi
  stop_pid "$xvfb_pid"
  wait 2>/dev/null || true
  if [ "${DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: the device stays in $device"
    if [ -e "$work/record.jsonl" ]; then
      echo "demo: the record of the run stays in $work/record.jsonl"
    fi
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- The sample device ---------------------------------------------------------

step "Making a sample device in $device"
mkdir -p "$install/data"
cp "$sample_v1" "$install/Corvantix.exe"
printf 'Corvantix 1\n' >"$install/Readme.txt"
printf 'volume=3\n' >"$install/data/settings.ini"
mkdir -p "$staging/data/maps/eu" "$staging/lang/en"
cp "$sample_v2" "$staging/Corvantix.exe"
printf 'Corvantix 2\n' >"$staging/Readme.txt"
printf 'map of Europe, version 2\n' >"$staging/data/maps/eu/region.map"
printf 'hello=Hello\n' >"$staging/lang/en/strings.txt"
note "Installed: version 1 in \"Program Files/Corvantix\", with a settings file of the user's."
note "Staged:    version 2 in \"Program Files/Corvantix/UpdateTmp\", with nested folders."

describe() {  # what a file of the device is, in a few words
  local file=$1
  if cmp -s "$file" "$sample_v1"; then
    echo "sample application, version 1"
  elif cmp -s "$file" "$sample_v2"; then
    echo "sample application, version 2"
  elif [ ! -s "$file" ]; then
    echo "empty"
  else
    head -c 60 "$file" | head -n 1
  fi
}

show_device() {
  local path
  (cd "$device" && find . -mindepth 1 | LC_ALL=C sort) | while IFS= read -r path; do
    path=${path#./}
    if [ -d "$device/$path" ]; then
      printf '   %s/\n' "$path"
    else
      printf '   %-56s %8s bytes  %s\n' "$path" "$(stat -c %s "$device/$path")" \
        "$(describe "$device/$path")"
    fi
  done
}

step "The device before the update"
show_device

# ---- Version 1 running -----------------------------------------------------------

display=""
if [ "${DEMO_NO_DISPLAY:-0}" != 1 ] && command -v Xvfb >/dev/null; then
  # Xvfb picks a free display number and writes it to fd 3 once it is ready.
  # -noreset, as the tests start theirs: without it the server resets when
  # its last client leaves, and a client that comes just then (version 2,
  # started as version 1 goes) finds no display.
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 640x480x24 3>"$work/xvfb.display" \
    </dev/null >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/xvfb.display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -s "$work/xvfb.display" ]; then
    display=":$(tr -d '[:space:]' <"$work/xvfb.display")"
  else
    note "Xvfb did not start; going on without a display."
    stop_pid "$xvfb_pid"
    xvfb_pid=""
  fi
fi

step "Starting version 1 of Corvantix"
if [ -n "$display" ]; then
  note "It shows its window \"Corvantix\" on a private X display ($display) and runs until"
  note "the window is asked to close."
  (cd "$install" && exec env DISPLAY="$display" ./Corvantix.exe) >"$work/v1.out" 2>&1 &
else
  note "No X display here: there is no window to close, so version 1 exits by itself"
  note "after $(scaled_s 4000), while bootstrap waits for it."
  (cd "$install" && exec env -u DISPLAY SAMPLE_EXIT_AFTER_MS="$v1_exit_ms" ./Corvantix.exe) \
    >"$work/v1.out" 2>&1 &
fi
v1_pid=$!
for _ in $(seq 100); do
  grep -q "started in .*(pid $v1_pid," "$log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "started in .*(pid $v1_pid," "$log" 2>/dev/null; then
  echo "demo: version 1 did not start" >&2
  cat "$work/v1.out" >&2
  exit 1
fi
note "$(grep "(pid $v1_pid," "$log")"

# ---- bootstrap -------------------------------------------------------------------

step "Running bootstrap on the device"
note "BOOTSTRAP_DEVICE_ROOT=$device"
note "BOOTSTRAP_TIME_SCALE=$scale"
note "BOOTSTRAP_RECORD=$work/record.jsonl (the record of the run, one JSON object a line)"
note "bootstrap waits for Corvantix to let go of its executable (probing every $(scaled_s 500) and,"
note "after $(scaled_s 2500), asking its window to close), lays the staged update over the"
note "installation, deletes the staging folder and starts Corvantix again."
started=$(date +%s%N)
set +e
(
  cd "$work"
  export BOOTSTRAP_DEVICE_ROOT="$device" BOOTSTRAP_TIME_SCALE="$scale"
  export BOOTSTRAP_RECORD="$work/record.jsonl"
  # Inherited by the version 2 that bootstrap starts: it quits after 2 s
  # (scaled).
  export SAMPLE_EXIT_AFTER_MS="$v2_exit_ms"
  if [ -n "$display" ]; then export DISPLAY="$display"; else unset DISPLAY; fi
  exec timeout 120 "$bootstrap"
) </dev/null >"$work/bootstrap.out" 2>"$work/bootstrap.err"
status=$?
set -e
ended=$(date +%s%N)
note "bootstrap ended with exit code $status after $(((ended - started) / 1000000)) ms."

step "bootstrap's message lines (standard error, \"<caption>: <text>\")"
if [ -s "$work/bootstrap.err" ]; then
  sed 's/^/   /' "$work/bootstrap.err"
else
  note "(none: nothing went wrong)"
fi

step "bootstrap's record of the run ($work/record.jsonl)"
if [ -s "$work/record.jsonl" ]; then
  sed 's/^/   /' "$work/record.jsonl"
else
  note "(none written)"
fi

# Version 2 reports its start in the log; give it a moment.
for _ in $(seq 100); do
  grep -q "^Corvantix version 2 started in " "$log" 2>/dev/null && break
  sleep 0.1
done
v2_line=$(grep -m1 "^Corvantix version 2 started in " "$log" 2>/dev/null || true)
v2_pid=$(printf '%s\n' "$v2_line" | sed -n 's/.*(pid \([0-9]*\),.*/\1/p')
# Let it run its 2 s (scaled) and exit by itself, so that the log tells the
# whole story.
if [ -n "$v2_pid" ]; then
  for _ in $(seq $((v2_exit_ms / 100 + 30))); do
    [ -d "/proc/$v2_pid" ] && [ "$(cut -d' ' -f3 "/proc/$v2_pid/stat" 2>/dev/null)" != Z ] || break
    sleep 0.1
  done
fi

step "What the sample application wrote (Program Files/Corvantix/Corvantix.log)"
sed 's/^/   /' "$log"

step "The device after the update"
show_device

# ---- Verdict ---------------------------------------------------------------------

v1_gone() { ! kill -0 "$v1_pid" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$v1_pid/stat" 2>/dev/null)" = Z ]; }
closed_on_request() { grep -qx "Corvantix version 1 close request received, closing" "$log"; }
v2_started_in_install() { [[ "$v2_line" == "Corvantix version 2 started in $install (pid "* ]]; }
exited_by_itself() { grep -qx "Corvantix version 1 exiting by itself after $v1_exit_ms ms" "$log"; }

step "Did it work?"
check "bootstrap exited with code 0" [ "$status" -eq 0 ]
check "bootstrap showed no message" [ ! -s "$work/bootstrap.err" ]
check "bootstrap's record ends with the outcome \"updated\"" \
  grep -q '"event":"end","outcome":"updated"' "$work/record.jsonl"
check "version 1 has ended" v1_gone
if [ -n "$display" ]; then
  check "version 1 closed its window on bootstrap's close request" closed_on_request
else
  check "version 1 exited by itself during the wait" exited_by_itself
fi
check "Corvantix.exe is now version 2" cmp -s "$install/Corvantix.exe" "$sample_v2"
check "the staged files are in place" \
  cmp -s "$install/data/maps/eu/region.map" <(printf 'map of Europe, version 2\n')
check "the user's own file is kept" cmp -s "$install/data/settings.ini" <(printf 'volume=3\n')
check "the staging folder is gone" [ ! -e "$staging" ]
check "version 2 was started in the installation folder" v2_started_in_install

if [ "$failures" -ne 0 ]; then
  printf '\ndemo: %d check(s) failed\n' "$failures" >&2
  exit 1
fi
printf '\nThe demo ended as expected: version 2 is installed and was started, the staging folder is gone.\n'
