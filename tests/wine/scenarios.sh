# The Wine suite's own scenarios: what is about Wine itself and not a
# situation of the scenario corpus (tests/scenarios, run under Wine by
# tests/wine/corpus_runner.py): the box helper that the runs rely on,
# Wine's own way of failing a launch, with the texts that FormatMessageW
# gives at run time, and two runs at once on one device, which the corpus,
# one run a scenario, cannot express.
#
# Sourced by scripts/test-wine.sh into one group's shell, after WINEPREFIX
# names a private prefix whose wineserver is running. Runs in one prefix are
# serial: the prefix is one desktop, and window titles are shared in it.
#
# Needs: WINEPREFIX, WIN32_BUILD (host folder of the cross-built programs),
# RESULTS (file that receives one "PASS <name> <ms>" or "FAIL <name>" line
# per scenario).
#
# Every run of a Wine program here has its working folder in the prefix's
# drive_c, checked before the run both on the host side and by asking the
# program's own side (win_tool cwd): the bootstrapper's root-relative paths
# resolve on the drive of the working folder.

DRIVE_C="$WINEPREFIX/drive_c"
SUITE="$DRIVE_C/suite"
BIN="$SUITE/bin"
WORK="$SUITE/work"
INST="$DRIVE_C/Program Files/Corvantix"
LOG="$INST/sample_app.log"
W_WORK='C:\suite\work'
W_INST='C:\Program Files\Corvantix'

WINE_TIMEOUT=90     # any single Wine program; the longest run takes 21 s
HELPER_TIMEOUT=150  # the box helper outlives the program it watches
# How long a Wine program may take to show that it has started (in steps of
# 50 ms): four prefixes run side by side, and a start has been seen to take
# over 10 s on a busy machine. Each wait ends as soon as the program shows.
START_WAIT_STEPS=1200

SCENARIO_FAILED=0
fail() {
  echo "    FAIL: $*"
  SCENARIO_FAILED=1
}
expect_eq() {  # actual expected what
  [[ "$1" == "$2" ]] || fail "$3: expected [$2], got [$1]"
}

# Stops the whole group: something is wrong with the prefix itself.
refuse() {
  echo "REFUSED: $*"
  echo "FAIL refused" >>"$RESULTS"
  exit 1
}

# The working folder must lie inside the private prefix's drive_c, and C:
# must be that drive_c.
check_working_folder() {
  local here drive
  here=$(pwd -P)
  drive=$(cd "$DRIVE_C" && pwd -P)
  [[ "$(readlink -f "$WINEPREFIX/dosdevices/c:")" == "$drive" ]] \
    || refuse "drive C: of $WINEPREFIX is not its drive_c"
  [[ "$here" == "$drive" || "$here" == "$drive"/* ]] \
    || refuse "working folder $here is outside $drive"
}

# Runs a Wine program of the suite in the work folder, bounded in time.
wine_in_work() {
  cd "$WORK" || refuse "no work folder"
  check_working_folder
  timeout "$WINE_TIMEOUT" wine "$@"
}

# A Wine program's own view of the working folder must be C:\suite\work.
check_wine_working_folder() {
  local seen
  seen=$(wine_in_work "$BIN/win_tool.exe" cwd | tr -d '\r')
  [[ "$seen" == "$W_WORK" ]] \
    || refuse "Wine sees the working folder as [$seen], not [$W_WORK]"
}

# Runs a Wine program with the box helper watching: RUN_RC is the exit code
# as this shell sees it, RUN_MS the time taken, BOXES the boxes shown
# ("<caption><TAB><text>", in order), RUN_OUT the file with its output.
run_watched() {
  check_wine_working_folder
  rm -f "$WORK/boxes.txt" "$WORK/stop"
  RUN_OUT="$WORK/run.out"
  cd "$WORK" && check_working_folder
  timeout "$HELPER_TIMEOUT" wine "$BIN/box_helper.exe" \
    "$W_WORK\\boxes.txt" "$W_WORK\\stop" >"$WORK/helper.out" 2>&1 &
  local helper=$! waited=0
  while [[ ! -e "$WORK/boxes.txt" ]] && ((waited < START_WAIT_STEPS)) \
    && kill -0 "$helper" 2>/dev/null; do
    sleep 0.05
    waited=$((waited + 1))
  done
  if [[ ! -e "$WORK/boxes.txt" ]]; then
    # Without the helper a box would wait for a person: the program is not
    # run.
    if kill -0 "$helper" 2>/dev/null; then
      fail "the box helper did not start in $((START_WAIT_STEPS / 20)) s"
      kill "$helper" 2>/dev/null
      wait "$helper"
    else
      wait "$helper"
      fail "the box helper ended with $? before it started: $(tr -d '\r' <"$WORK/helper.out")"
    fi
    RUN_RC=255 RUN_MS=0 BOXES=()
    return 1
  fi

  local start end
  start=$(date +%s%N)
  wine_in_work "$@" >"$RUN_OUT" 2>&1
  RUN_RC=$?
  end=$(date +%s%N)
  RUN_MS=$(((end - start) / 1000000))

  : >"$WORK/stop"
  wait "$helper"
  local helper_rc=$?
  [[ $helper_rc -eq 0 ]] || fail "box helper ended with $helper_rc: $(cat "$WORK/helper.out")"
  BOXES=()
  [[ -e "$WORK/boxes.txt" ]] && mapfile -t BOXES <"$WORK/boxes.txt"
}

run_bootstrap() {
  run_watched "$BIN/bootstrap.exe" "$@"
  expect_eq "$RUN_RC" 0 "exit code of bootstrap.exe"
}

expect_boxes() {  # expected box lines, in order
  local IFS=$'\n'
  expect_eq "${BOXES[*]}" "$*" "message boxes"
}

# A fresh device: an empty installation folder and a clean work folder.
reset_device() {
  rm -rf "$DRIVE_C/Program Files/Corvantix" "$WORK"
  mkdir -p "$INST" "$WORK"
}

# ---- Scenarios -------------------------------------------------------------

# The box helper, which every run relies on, sees each box once, in the
# order shown, caption and text on one line with line breaks and tabs
# escaped, an empty text as empty.
scenario_box_helper() {
  run_watched "$BIN/win_tool.exe" show-boxes
  expect_eq "$RUN_RC" 0 "exit code of win_tool show-boxes"
  expect_boxes $'first\tone line' $'second\ttwo\\r\\nlines\\tand a tab' $'third\t'
}

# Nothing to start: the probe creates the missing executable empty, the
# shell cannot start it. Wine shows its own box first, then the program's,
# with the system's text for the code the shell left.
scenario_launch_failure() {
  run_bootstrap
  [[ -f "$INST/Corvantix.exe" && ! -s "$INST/Corvantix.exe" ]] \
    || fail "the probe did not leave an empty executable"
  local -a program_boxes=()
  local box
  for box in "${BOXES[@]}"; do
    [[ "$box" == $'Error attempting to Bootstrap Corvantix\t'* ]] && program_boxes+=("$box")
  done
  expect_eq "${#program_boxes[@]}" 1 "boxes of the program"
  local last=""
  ((${#BOXES[@]} > 0)) && last=${BOXES[${#BOXES[@]}-1]}
  expect_eq "$last" "${program_boxes[0]:-}" "the program's box, shown last"

  # What the system gives for the same launch, here and now.
  local code text
  run_watched "$BIN/win_tool.exe" launch-error "$W_INST\\Corvantix.exe" "$W_INST"
  IFS=$'\t' read -r code text < <(tr -d '\r' <"$RUN_OUT")
  if [[ "$text" == "<none>" || "$code" == 0 ]]; then
    text="Corvantix could not be started: error $code"
  fi
  expect_eq "${program_boxes[0]:-}" $'Error attempting to Bootstrap Corvantix\t'"$text" \
    "the program's launch-failure box"
  [[ ! -e "$LOG" ]] || fail "something was started: $(cat "$LOG")"
}

# Two runs on one device (the prefix): the second, started while the first
# waits for Corvantix, finds the run's named mutex taken and ends at once,
# touching and starting nothing and showing no box; the first then updates
# the device and starts Corvantix, once.
scenario_two_runs() {
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  mkdir -p "$INST/UpdateTmp"
  cp "$BIN/sample_app_v2.exe" "$INST/UpdateTmp/Corvantix.exe"
  printf 'version 2\n' >"$INST/UpdateTmp/Readme.txt"
  check_wine_working_folder
  # Corvantix ignores the close request and exits by itself after 8 s, so
  # that the first run waits that long.
  (cd "$INST" && timeout "$WINE_TIMEOUT" wine "$INST/Corvantix.exe" --ignore-close --exit-after 8000) \
    >"$WORK/app.out" 2>&1 &
  local app=$! waited=0
  while ! grep -q '^start version=1 ' "$LOG" 2>/dev/null && ((waited < START_WAIT_STEPS)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  grep -q '^start version=1 ' "$LOG" 2>/dev/null || fail "Corvantix did not start"
  wine_in_work "$BIN/bootstrap.exe" >"$WORK/first.out" 2>&1 &
  local first=$!
  # The first run has passed its close request, 2.5 s into its wait, once
  # Corvantix logs that it ignored it: it holds the mutex then.
  waited=0
  while ! grep -q '^ignored-close version=1 ' "$LOG" 2>/dev/null && ((waited < START_WAIT_STEPS)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  grep -q '^ignored-close version=1 ' "$LOG" || fail "the first run made no close request"

  run_bootstrap
  expect_boxes
  kill -0 "$first" 2>/dev/null || fail "the first run had ended before the second did"
  cmp -s "$INST/Corvantix.exe" "$BIN/sample_app_v1.exe" || fail "the second run changed Corvantix.exe"
  expect_eq "$(cat "$INST/UpdateTmp/Readme.txt" 2>/dev/null)" "version 2" "the staged file after the second run"
  cmp -s "$INST/UpdateTmp/Corvantix.exe" "$BIN/sample_app_v2.exe" || fail "the second run changed the staging tree"
  expect_eq "$(grep -c '^start version=2 ' "$LOG")" 0 "starts of version 2 after the second run"

  wait "$first"
  expect_eq "$?" 0 "exit code of the first bootstrap.exe"
  wait "$app"
  cmp -s "$INST/Corvantix.exe" "$BIN/sample_app_v2.exe" || fail "the first run did not install version 2"
  [[ ! -e "$INST/UpdateTmp" ]] || fail "the staging folder is still there"
  waited=0
  while ! grep -q '^start version=2 ' "$LOG" 2>/dev/null && ((waited < START_WAIT_STEPS)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  expect_eq "$(grep -c '^start version=2 ' "$LOG")" 1 "starts of version 2"
  wine_in_work "$BIN/win_tool.exe" close Corvantix >/dev/null 2>&1
}

# ---- Group -----------------------------------------------------------------

# Installs the suite's programs in the prefix and runs the named scenarios
# one after another.
run_scenarios() {
  mkdir -p "$BIN" "$WORK" || refuse "cannot create $SUITE"
  cp "$WIN32_BUILD"/{bootstrap,box_helper,win_tool,sample_app_v1,sample_app_v2}.exe "$BIN/" \
    || refuse "the cross-built programs are missing in $WIN32_BUILD"
  local name start end
  for name in "$@"; do
    reset_device
    SCENARIO_FAILED=0
    echo "  $name"
    start=$(date +%s%N)
    "scenario_$name"
    end=$(date +%s%N)
    if [[ $SCENARIO_FAILED -eq 0 ]]; then
      echo "PASS $name $(((end - start) / 1000000))" >>"$RESULTS"
    else
      echo "FAIL $name" >>"$RESULTS"
    fi
  done
}
