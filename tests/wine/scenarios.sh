# End-to-end scenarios of bootstrap.exe under Wine, on the real Win32 API.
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
STAGE="$INST/UpdateTmp"
LOG="$INST/sample_app.log"
W_WORK='C:\suite\work'
W_INST='C:\Program Files\Corvantix'

WINE_TIMEOUT=90     # any single Wine program; the longest run takes 21 s
HELPER_TIMEOUT=150  # the box helper outlives the program it watches

SCENARIO_FAILED=0
fail() {
  echo "    FAIL: $*"
  SCENARIO_FAILED=1
}
expect_eq() {  # actual expected what
  [[ "$1" == "$2" ]] || fail "$3: expected [$2], got [$1]"
}
expect_ge() {  # actual least what
  (( $1 >= $2 )) || fail "$3: expected at least $2, got $1"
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
  while [[ ! -e "$WORK/boxes.txt" ]] && (( waited < 200 )); do
    sleep 0.05
    waited=$((waited + 1))
  done
  [[ -e "$WORK/boxes.txt" ]] || fail "the box helper did not start"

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

# Waits until the sample log has a line matching the extended regex.
wait_log() {  # regex seconds
  local tries=$(($2 * 20))
  while ((tries-- > 0)); do
    grep -Eq -- "$1" "$LOG" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
count_log() {  # regex
  if [[ -e "$LOG" ]]; then
    grep -Ec -- "$1" "$LOG"
  else
    echo 0
  fi
}

# Starts a sample application, in the background, with the given working
# folder and window title; SAMPLE is the process of its Wine call. Waits
# until its log (next to its executable) shows it started there.
start_sample() {  # executable folder title [options...]
  local executable=$1 folder=$2 title=$3
  shift 3
  cd "$folder" || refuse "no folder $folder"
  check_working_folder
  timeout 120 wine "$executable" --title "$title" "$@" >/dev/null 2>&1 &
  SAMPLE=$!
  cd "$WORK" || refuse "no work folder"
  local log="${executable%/*}/sample_app.log" tries=300
  until (($(count_starts "$log" 1 "$(wine_path "$folder")") > 0)); do
    if ((tries-- <= 0)); then
      fail "$title did not start (log: $(cat "$log" 2>/dev/null))"
      return 1
    fi
    sleep 0.05
  done
  SAMPLE_PID=$(grep "^start version=1 " "$log" | tail -n 1 | sed -E 's/.* pid=([0-9]+).*/\1/')
}

# The Wine path of a host path in drive_c.
wine_path() {
  local relative
  relative=$(cd "$1" && pwd -P)
  relative=${relative#"$(cd "$DRIVE_C" && pwd -P)"}
  printf 'C:%s' "${relative//\//\\}"
}

# How many starts of that version in exactly that working folder the log has.
count_starts() {  # log version wine-folder
  VERSION=$2 FOLDER=$3 awk '
    index($0, "start version=" ENVIRON["VERSION"] " pid=") == 1 &&
    substr($0, index($0, " folder=") + 8) == ENVIRON["FOLDER"] { n++ }
    END { print n + 0 }' "$1" 2>/dev/null || echo 0
}

# Waits for the Wine call of a sample to return: the program has exited.
reap_sample() {  # process title
  local tries=200
  while kill -0 "$1" 2>/dev/null && ((tries-- > 0)); do sleep 0.05; done
  if kill -0 "$1" 2>/dev/null; then
    fail "$2 is still running"
    wine_in_work "$BIN/win_tool.exe" end "$2" >/dev/null
  fi
  wait "$1" 2>/dev/null
}

# Starts the installed version 1 as the holder of its own executable.
start_holder() {  # options of sample_app
  start_sample "$INST/Corvantix.exe" "$WORK" Corvantix "$@"
  HOLDER=$SAMPLE
  HOLDER_PID=$SAMPLE_PID
}
reap_holder() {
  reap_sample "$HOLDER" Corvantix
}

# The launched version 2 must have started in the installation folder; it is
# closed in any case.
expect_launched_and_close() {
  if wait_log '^start version=2 ' 15; then
    expect_eq "$(count_starts "$LOG" 2 "$W_INST")" 1 \
      "version 2 started in $W_INST (log: $(cat "$LOG"))"
    local closed
    closed=$(wine_in_work "$BIN/win_tool.exe" close Corvantix | tr -d '\r')
    expect_eq "$closed" "closed" "closing the launched application"
  else
    fail "version 2 was not started (log: $(cat "$LOG" 2>/dev/null))"
  fi
  expect_eq "$(count_log '^start version=2 ')" 1 "launches of version 2"
}

expect_no_launch() {
  sleep 1  # a launch would have logged its start by now
  expect_eq "$(count_log '^start version=2 ')" 0 "launches of version 2"
}

# Every folder, file and file digest under a folder, one per line.
tree_state() {
  (cd "$1" && find . -mindepth 1 ! -name sample_app.log -printf '%y %p\n' | LC_ALL=C sort &&
    find . -type f ! -name sample_app.log -exec sha256sum {} + | LC_ALL=C sort -k 2)
}

same_file() {  # a b what
  cmp -s "$1" "$2" || fail "$3: $1 differs from $2"
}

# A fresh device: an empty installation folder and a clean work folder.
reset_device() {
  rm -rf "$DRIVE_C/Program Files/Corvantix" "$WORK"
  mkdir -p "$INST" "$WORK"
}

# ---- Scenarios -------------------------------------------------------------

# The application holds its executable and exits by itself during the wait.
scenario_exit_during_wait() {
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  mkdir -p "$STAGE/data"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Corvantix.exe"
  echo "release notes 2" >"$STAGE/data/notes.txt"
  start_holder --exit-after 2000
  run_bootstrap
  expect_boxes
  expect_ge "$RUN_MS" 500 "time waited (ms)"
  expect_eq "$(count_log "^exit version=1 pid=$HOLDER_PID reason=timer$")" 1 "holder exiting by itself"
  expect_eq "$(count_log '^ignored-close ')" 0 "close requests"
  same_file "$INST/Corvantix.exe" "$BIN/sample_app_v2.exe" "installed executable"
  same_file "$INST/data/notes.txt" <(echo "release notes 2") "installed notes"
  [[ ! -e "$STAGE" ]] || fail "the staging folder is still there"
  expect_launched_and_close
  reap_holder
}

# The application stays until the bootstrapper's close request ends it.
scenario_close_request() {
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  mkdir -p "$STAGE"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Corvantix.exe"
  start_holder
  run_bootstrap
  expect_boxes
  expect_ge "$RUN_MS" 2500 "time waited before the close request (ms)"
  expect_eq "$(count_log "^exit version=1 pid=$HOLDER_PID reason=close$")" 1 "holder closed by WM_CLOSE"
  same_file "$INST/Corvantix.exe" "$BIN/sample_app_v2.exe" "installed executable"
  [[ ! -e "$STAGE" ]] || fail "the staging folder is still there"
  expect_launched_and_close
  reap_holder
}

# The application ignores the close request and never lets go: the give-up
# box after the full 21 s; nothing updated, nothing started.
scenario_never_exits() {
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  mkdir -p "$STAGE/data"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Corvantix.exe"
  echo "staged" >"$STAGE/data/file.txt"
  local before
  before=$(tree_state "$INST")
  start_holder --ignore-close
  run_bootstrap
  expect_boxes $'Error\tCorvantix will not exit - Cannot update files.'
  expect_ge "$RUN_MS" 21000 "time waited before giving up (ms)"
  expect_eq "$(count_log "^ignored-close version=1 pid=$HOLDER_PID$")" 1 "close requests"
  expect_eq "$(tree_state "$INST")" "$before" "installation and staging tree"
  expect_no_launch
  local ended
  ended=$(wine_in_work "$BIN/win_tool.exe" end Corvantix | tr -d '\r')
  expect_eq "$ended" "ended" "ending the holder"
  reap_holder
}

# A staged tree with nested folders over an installation that has files of
# its own: staged files replace, new folders appear, the rest stays. The
# command line given to the bootstrapper changes nothing.
scenario_nested_tree() {
  mkdir -p "$INST/data/lang" "$INST/docs/old"
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  echo "extra" >"$INST/readme.txt"
  echo "keep" >"$INST/data/keep.txt"
  echo "english 1" >"$INST/data/lang/en.txt"
  echo "manual" >"$INST/docs/old/manual.txt"
  mkdir -p "$STAGE/data/lang" "$STAGE/data/maps/europe/north/fjords" "$STAGE/.hidden"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Corvantix.exe"
  echo "english 2" >"$STAGE/data/lang/en.txt"
  echo "deutsch 2" >"$STAGE/data/lang/de.txt"
  echo "fjords" >"$STAGE/data/maps/europe/north/fjords/bergen.map"
  echo "dot" >"$STAGE/.hidden/.settings"
  mkdir -p "$STAGE/empty"

  local expected
  expected=$(mktemp -d "$SUITE/expected.XXXXXX")
  cp -a "$INST/." "$expected/"
  rm -rf "$expected/UpdateTmp"
  cp -a "$STAGE/." "$expected/"

  run_bootstrap /quiet extra "arguments"
  expect_boxes
  [[ ! -e "$STAGE" ]] || fail "the staging folder is still there"
  expect_eq "$(tree_state "$INST")" "$(tree_state "$expected")" "installation after the update"
  rm -rf "$expected"
  expect_launched_and_close
}

# Destination files that a running program holds (its own executable, and a
# file it keeps open): each is tried for 10 s and reported with "Error
# copying" under its source path; the staging tree stays; the launch follows.
scenario_held_destination() {
  mkdir -p "$INST/Tools" "$INST/data"
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  cp "$BIN/sample_app_v1.exe" "$INST/Tools/Viewer.exe"
  echo "held 1" >"$INST/data/held.dat"
  mkdir -p "$STAGE/Tools" "$STAGE/data"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Corvantix.exe"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Tools/Viewer.exe"
  echo "held 2" >"$STAGE/data/held.dat"
  echo "fresh 2" >"$STAGE/data/fresh.txt"
  local staged
  staged=$(tree_state "$STAGE")

  start_sample "$INST/Tools/Viewer.exe" "$WORK" "Corvantix Viewer" \
    --hold "$W_INST\\data\\held.dat"
  local viewer=$SAMPLE

  run_bootstrap
  expect_eq "$(printf '%s\n' "${BOXES[@]}" | LC_ALL=C sort)" \
    "$(printf '%s\n' $'\\Program Files\\Corvantix\\UpdateTmp\\Tools\\Viewer.exe\tError copying' \
      $'\\Program Files\\Corvantix\\UpdateTmp\\data\\held.dat\tError copying' | LC_ALL=C sort)" \
    "boxes, one per file left uncopied"
  expect_ge "$RUN_MS" 20000 "time spent retrying two files (ms)"
  expect_eq "$(tree_state "$STAGE")" "$staged" "staging tree, kept"
  same_file "$INST/Tools/Viewer.exe" "$BIN/sample_app_v1.exe" "held executable"
  same_file "$INST/data/held.dat" <(echo "held 1") "held file"
  same_file "$INST/data/fresh.txt" <(echo "fresh 2") "file copied beside them"
  same_file "$INST/Corvantix.exe" "$BIN/sample_app_v2.exe" "installed executable"
  expect_launched_and_close

  local closed
  closed=$(wine_in_work "$BIN/win_tool.exe" close "Corvantix Viewer" | tr -d '\r')
  expect_eq "$closed" "closed" "closing the viewer"
  reap_sample "$viewer" "Corvantix Viewer"
}

# Staged entries that cannot be deleted: a read-only file three folders
# down, and the folder above it, which a running program has as its working
# folder. Every folder that stays is reported, innermost first, with the
# system's text for its failed removal under the framework's caption (the
# held folder's text differs from the others', which fixes the order); the
# rest of the tree is deleted.
scenario_undeletable_staged_file() {
  cp "$BIN/sample_app_v1.exe" "$INST/Corvantix.exe"
  mkdir -p "$STAGE/lib/fonts/bold" "$STAGE/other"
  cp "$BIN/sample_app_v2.exe" "$STAGE/Corvantix.exe"
  echo "locked" >"$STAGE/lib/fonts/bold/locked.ttf"
  echo "regular" >"$STAGE/lib/fonts/bold/regular.ttf"
  echo "plain" >"$STAGE/lib/fonts/plain.ttf"
  echo "lib" >"$STAGE/lib/lib.txt"
  echo "other" >"$STAGE/other/other.txt"
  wine_in_work "$BIN/win_tool.exe" read-only "$W_INST\\UpdateTmp\\lib\\fonts\\bold\\locked.ttf" \
    || fail "could not make the staged file read-only"
  start_sample "$BIN/sample_app_v1.exe" "$STAGE/lib/fonts" "Corvantix Fonts"
  local fonts=$SAMPLE

  run_bootstrap

  # What the system says now about removing each folder that is left.
  local -a expected=()
  local folder line
  for folder in 'UpdateTmp\lib\fonts\bold' 'UpdateTmp\lib\fonts' 'UpdateTmp\lib' 'UpdateTmp'; do
    line=$(wine_in_work "$BIN/win_tool.exe" remove-error "$W_INST\\$folder" | tr -d '\r')
    [[ "$line" != removed ]] || fail "$folder could be removed after the run"
    expected+=("bootstrap"$'\t'"${line#*$'\t'}")
  done
  [[ "${expected[0]}" != "${expected[1]}" ]] \
    || fail "the held folder fails like the others; the order of the boxes is not shown"
  expect_boxes "${expected[@]}"
  expect_eq "$(cd "$STAGE" && find . | LC_ALL=C sort | tr '\n' ' ')" \
    ". ./lib ./lib/fonts ./lib/fonts/bold ./lib/fonts/bold/locked.ttf " \
    "what is left of the staging tree"
  same_file "$INST/lib/fonts/bold/locked.ttf" <(echo "locked") "copied read-only file"
  same_file "$INST/lib/fonts/plain.ttf" <(echo "plain") "copied file"
  same_file "$INST/other/other.txt" <(echo "other") "copied file"
  same_file "$INST/Corvantix.exe" "$BIN/sample_app_v2.exe" "installed executable"
  expect_launched_and_close

  local closed
  closed=$(wine_in_work "$BIN/win_tool.exe" close "Corvantix Fonts" | tr -d '\r')
  expect_eq "$closed" "closed" "closing the program in the staged folder"
  reap_sample "$fonts" "Corvantix Fonts"
}

# Nothing to start: the probe creates the missing executable empty, the
# shell cannot start it. Wine shows its own box first, then the program's,
# with the system's text for the code the shell left.
scenario_failed_launch() {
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
