#!/usr/bin/env bash
# The Win32 build under Wine: cross-builds bootstrap.exe and the suite's Win32
# programs with mingw-w64, then runs every scenario of the corpus
# (tests/scenarios, by tests/wine/corpus_runner.py, which writes the observed
# runs to $BOOTSTRAP_SCENARIO_RUNS/wine) and the Wine suite's own scenarios
# (tests/wine/scenarios.sh) in private Wine prefixes in a temporary folder.
# Groups of scenarios run in parallel, one prefix each; within a prefix the
# runs are serial. Nothing outside the temporary folder is used by Wine.
#
# Without Wine the suite is skipped, and says so; with CI=true it fails.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd -P)
suite_start=$(date +%s)

runs=$(realpath -m "${BOOTSTRAP_SCENARIO_RUNS:-$repo/build/scenario-runs}/wine")
rm -rf "$runs"
mkdir -p "$runs"

not_available() {
  if [[ "${CI:-}" == "true" ]]; then
    echo "wine suite: FAILED - $1; CI must run it"
    exit 1
  fi
  # The comparison shows the Wine column as skipped, with this reason.
  echo "$1" >"$runs/.skipped"
  echo "wine suite: SKIPPED - $1; nothing was tested"
  exit 0
}

scripts/install-deps.sh || not_available "the packages it needs could not be installed"
for tool in wine wineserver x86_64-w64-mingw32-g++ timeout python3; do
  command -v "$tool" >/dev/null || not_available "$tool is not installed"
done

# ---- Cross build -------------------------------------------------------------

build="$repo/build-win32"
cmake --no-warn-unused-cli -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" >/dev/null \
  && cmake --build "$build" -j "$(nproc)" >"$build/cross-build.log" 2>&1 \
  || { cat "$build/cross-build.log"; echo "wine suite: FAILED - the cross build failed"; exit 1; }
echo "cross build: $(cd "$build" && ls *.exe | tr '\n' ' ')"

# ---- Private prefixes --------------------------------------------------------

root=$(mktemp -d "${TMPDIR:-/tmp}/bootstrap-wine.XXXXXX")
# Wine keeps everything of its own under the temporary folder.
export HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config"
export XDG_DATA_HOME="$root/home/.local/share" XDG_CACHE_HOME="$root/home/.cache"
export WINEDEBUG=-all WIN32_BUILD="$build" BOOTSTRAP_SCENARIO_RUNS="${runs%/wine}"
unset DISPLAY WAYLAND_DISPLAY WINESERVER WINELOADER
mkdir -p "$HOME"

groups=()
group_jobs=()
scenario_count=0
cleanup() {
  local job group
  for job in "${group_jobs[@]}"; do kill "$job" 2>/dev/null; done
  for group in "${groups[@]}"; do
    [[ -d "$root/$group" ]] && WINEPREFIX="$root/$group" wineserver -k 2>/dev/null
  done
  for job in "${group_jobs[@]}"; do wait "$job" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A new prefix with the null graphics driver, no drive for the host's root,
# and its one persistent wineserver running.
make_prefix() {
  export WINEPREFIX="$1"
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" timeout 180 wineboot -i \
    && timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
    && timeout 60 wineserver -w \
    || return 1
  # Root-relative paths must never reach the host's own root through Z:.
  rm -f "$WINEPREFIX/dosdevices/z:"
  [[ -d "$WINEPREFIX/drive_c" && "$(readlink -f "$WINEPREFIX/dosdevices/c:")" == "$(cd "$WINEPREFIX/drive_c" && pwd -P)" ]] \
    || return 1
  wineserver -p
}

# One prefix: corpus scenarios (by name), then after "--" the Wine suite's
# own scenarios of tests/wine/scenarios.sh.
run_group() {  # group [corpus-scenario...] [-- wine-scenario...]
  local group=$1
  shift
  local -a corpus=() own=()
  while (($# > 0)) && [[ $1 != -- ]]; do
    corpus+=("$repo/tests/scenarios/$1.scenario")
    shift
  done
  (($# > 0)) && shift
  own=("$@")
  (
    export RESULTS="$root/$group.results"
    : >"$RESULTS"
    echo "[$group] prefix $root/$group"
    # Making a prefix is Wine's own start-up, not the program under test:
    # one that fails is wiped and made again, twice at most, and what each
    # attempt printed is kept for the summary.
    local attempt
    for attempt in 1 2 3; do
      make_prefix "$root/$group" >"$root/$group.boot.log" 2>&1 && break
      echo "  prefix attempt $attempt failed:"
      sed 's/^/    /' "$root/$group.boot.log"
      cat "$root/$group.boot.log" >>"$root/$group.boot-failures"
      WINEPREFIX="$root/$group" wineserver -k 2>/dev/null
      rm -rf "${root:?}/$group"
      if ((attempt == 3)); then
        echo "FAIL prefix-$group" >>"$RESULTS"
        exit 1
      fi
    done
    if ((${#corpus[@]} > 0)); then
      python3 "$repo/tests/wine/corpus_runner.py" run "${corpus[@]}" || exit 1
    fi
    if ((${#own[@]} > 0)); then
      # shellcheck source=../tests/wine/scenarios.sh
      source "$repo/tests/wine/scenarios.sh"
      run_scenarios "${own[@]}"
    fi
  ) >"$root/$group.log" 2>&1 &
  groups+=("$group")
  group_jobs+=($!)
  scenario_count=$((scenario_count + ${#corpus[@]} + ${#own[@]}))
}

# A host path that a stray root-relative path would create through Z:.
host_trap="/Program Files"
host_trap_before=no
[[ -e "$host_trap" ]] && host_trap_before=yes

# The corpus spread over four prefixes by the time its scenarios take (the
# 21 s waits and the 10 s of copy retries apart); the suite's own scenarios
# join the quickest group.
corpus_groups=4
mapfile -t plan < <(python3 tests/wine/corpus_runner.py plan "$corpus_groups" \
  tests/scenarios/*.scenario)
((${#plan[@]} > 0)) || { echo "wine suite: FAILED - no corpus scenarios to run"; exit 1; }
for i in "${!plan[@]}"; do
  # shellcheck disable=SC2206  # scenario names are single words
  names=(${plan[$i]})
  if ((i == ${#plan[@]} - 1)); then
    run_group "corpus-$((i + 1))" "${names[@]}" -- box_helper launch_failure two_runs
  else
    run_group "corpus-$((i + 1))" "${names[@]}"
  fi
done

for job in "${group_jobs[@]}"; do wait "$job"; done
group_jobs=()

for group in "${groups[@]}"; do cat "$root/$group.log"; done

passed=$(cat "$root"/*.results | grep -c '^PASS ')
failed=$(cat "$root"/*.results | grep -c '^FAIL ')
skipped=$(cat "$root"/*.results | grep -c '^SKIP ')
echo
cat "$root"/*.results | awk '
  $1 == "SKIP" { name = $2; $1 = ""; $2 = ""; sub(/^  /, ""); printf "  SKIP %-26s %s\n", name, $0; next }
  { printf "  %s %-26s %s\n", $1, $2, ($3 == "" ? "" : $3 " ms") }'
for failures in "$root"/*.boot-failures; do
  [[ -e $failures ]] || continue
  echo "  Wine prefix $(basename "$failures" .boot-failures) failed to start at least once; its last lines:"
  tail -n 8 "$failures" | sed 's/^/    /'
done
missing=$((scenario_count - passed - failed - skipped))
if ((missing > 0)); then
  echo "  FAIL: $missing scenarios did not report"
  failed=$((failed + missing))
fi
if [[ $host_trap_before == no && -e "$host_trap" ]]; then
  echo "  FAIL: $host_trap appeared on the host"
  failed=$((failed + 1))
fi

elapsed=$(($(date +%s) - suite_start))
corpus_ran=$(grep -L '^skipped ' "$runs"/* 2>/dev/null | wc -l)
echo "wine corpus: $corpus_ran ran, $skipped skipped (observed runs in $runs)"
echo "wine: $passed passed, $failed failed"
if ((failed == 0 && passed + skipped == scenario_count)); then
  echo "wine suite: PASSED - $passed scenarios in ${elapsed} s"
  exit 0
fi
echo "wine suite: FAILED - $failed failed, $passed passed, in ${elapsed} s"
exit 1
