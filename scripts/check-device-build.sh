#!/usr/bin/env bash
# The device build, checked here as far as this machine allows: compiles the
# program (bootstrap/, filetree/) and the framework (platform/framework/) for
# 32-bit ARM Windows with clang against the mingw-w64 Win32 headers, warnings
# as errors, together with platform/device/launch_record_check.cpp, whose
# compile-time checks hold the launch record to the device's 60 bytes.
#
# Compile only: there is no C library for ARM Windows here to link against,
# so nothing is linked or run. Objects go to build-device/.
#
# The record check is also compiled for 64-bit Windows, where the record is
# larger; that compile must fail on the record check, which shows the check
# can fail at all.
#
# Then the same files are compiled against a Windows CE SDK's own
# declarations (its Win32 and C library headers, _WIN32_WCE set), and every
# symbol that the program's objects need from outside must be an export of
# COREDLL.dll (the SDK's lib/coredll.def), the framework's, the program's own
# or the C++ run-time's. A copy of a core file that also calls MoveFileExW,
# which COREDLL.dll does not export, must fail that check. The SDK is the
# folder that BOOTSTRAP_CE_SDK names, else ../shared/ce-sdk beside the
# repository (or beside its main worktree); without one this part is skipped
# and says so (with BOOTSTRAP_REQUIRE_CE_SDK=1 that is a failure: a CI
# that has the SDK sets it, one that may not have it stays green and says
# what it did not check). Objects go to
# build-device/ce/.
#
# Exit code 0 when everything held, 1 otherwise.
set -uo pipefail
# A relative BOOTSTRAP_CE_SDK is taken from where the script was started.
ce_sdk=${BOOTSTRAP_CE_SDK:+$(realpath -m -- "$BOOTSTRAP_CE_SDK")}
cd "$(dirname "$0")/.."
repo=$(pwd -P)
out="$repo/build-device"
mkdir -p "$out"

target=armv7-w64-windows-gnu
headers=/usr/share/mingw-w64/include  # mingw-w64-common: headers for every target
for tool in clang++; do
  command -v "$tool" >/dev/null || { echo "device build: FAILED - $tool is not installed"; exit 1; }
done
[[ -f "$headers/windows.h" ]] || { echo "device build: FAILED - no Win32 headers in $headers"; exit 1; }

# The system's headers only, none of the host's: -nostdlibinc keeps the
# compiler's own (stddef.h, stdarg.h) and drops /usr/include.
flags=(-std=c++17 -nostdlibinc -isystem "$headers" -I "$repo"
  -DUNICODE -D_UNICODE
  -Wall -Wextra -Wpedantic -Wshadow -Werror)

# Every file of the program and of the framework, and the record check.
sources=(bootstrap/*.cpp filetree/*.cpp platform/framework/*.cpp
  platform/device/launch_record_check.cpp)

failed=0
for source in "${sources[@]}"; do
  object="$out/$(basename "${source%.cpp}").o"
  if ! clang++ --target="$target" "${flags[@]}" -c "$source" -o "$object"; then
    echo "device build: $source does not compile for $target"
    failed=$((failed + 1))
  fi
done

# A record of another size must be refused by the check.
record_check=platform/device/launch_record_check.cpp
if errors=$(clang++ --target=x86_64-w64-windows-gnu "${flags[@]}" -fsyntax-only \
  "$record_check" 2>&1); then
  echo "device build: the record check accepts the 64-bit record"
  failed=$((failed + 1))
elif ! grep -q "60-byte SHELLEXECUTEINFO" <<<"$errors"; then
  printf '%s\n' "$errors"
  echo "device build: the 64-bit compile failed, but not on the record check"
  failed=$((failed + 1))
fi

if ((failed == 0)); then
  echo "device build: ${#sources[@]} files compiled for $target against the mingw-w64 headers; launch record 60 bytes"
fi

# ---- Against a Windows CE SDK ------------------------------------------------

# The default places: beside the repository, and beside its main worktree
# when this is another worktree of it.
searched="BOOTSTRAP_CE_SDK unset, no ../shared/ce-sdk beside the repository or its main worktree"
if [[ -z "$ce_sdk" ]]; then
  common=$(git -C "$repo" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) \
    || common="$repo/.git"
  for candidate in "$repo/../shared/ce-sdk" "$(dirname "$common")/../shared/ce-sdk"; do
    if [[ -d "$candidate" ]]; then
      ce_sdk=$(realpath -- "$candidate")
      break
    fi
  done
fi

ce_out="$out/ce"
ce_result=""  # what the CE part proved, for the last line

# The C++ run-time kept as small as the device allows: no exceptions (no
# unwinder, no personality routine), no RTTI, no stack protector, no guarded
# local statics. What may still be needed of it is the allocation operators
# (operator new and delete, 32-bit sizes), which the compiler's run-time
# supplies over COREDLL.dll's malloc and free.
cxx_runtime=(_Znwj _Znaj _ZdlPv _ZdaPv _ZdlPvj _ZdaPvj)

# The framework's symbols that MFC supplies on the device: those of CString
# and AfxMessageBox that platform/framework defines.
framework_names='^(CString::|AfxMessageBox\(|operator[^(]*\(CString const&)'

# Prints each argument on a line of its own, indented; nothing for none.
indented() {
  if (($# > 0)); then printf '  %s\n' "$@"; fi
}

# Prints, one a line, the global symbols that the objects define (defined)
# or need (undefined).
object_symbols() {
  local which=$1 object
  shift
  for object in "$@"; do
    if [[ "$which" == defined ]]; then
      "$nm" -g --defined-only -j "$object"
    else
      "$nm" -u -j "$object"
    fi
  done | sort -u
}

# check_symbols LABEL OBJECT...: every symbol that the program's objects need
# from outside must be an export of COREDLL.dll, the framework's, the
# program's own (defined by another of the objects) or the C++ run-time's;
# and the objects must define WinMain, the entry that CE's start-up calls.
# Prints where each comes from, and every symbol that has no source on the
# device on a line "device build: not on the device: NAME". Non-zero when
# any has none.
check_symbols() {
  local label=$1
  shift
  local own needed symbol plain shown
  local -a coredll=() framework=() program=() runtime=() missing=()
  own=$(object_symbols defined "$@")
  needed=$(object_symbols undefined "$@")
  while IFS= read -r symbol; do
    [[ -n "$symbol" ]] || continue
    plain=${symbol#__imp_}  # a call through the import table
    shown=$("$cxxfilt" "$symbol")
    if grep -qxF -- "$plain" "$ce_out/coredll.exports"; then
      coredll+=("$plain")
    elif grep -qxF -- "$symbol" "$ce_out/framework.symbols"; then
      framework+=("$shown")
    elif grep -qxF -- "$symbol" <<<"$own"; then
      program+=("$shown")
    elif [[ " ${cxx_runtime[*]} " == *" $symbol "* ]]; then
      runtime+=("$shown")
    else
      missing+=("$shown")
    fi
  done <<<"$needed"
  if ! grep -qxF WinMain <<<"$own"; then
    missing+=("WinMain (defined: the entry that CE's start-up calls)")
  fi

  echo "device build: $label needs ${#coredll[@]} exports of COREDLL.dll: ${coredll[*]}"
  echo "device build: $label needs ${#framework[@]} symbols of the framework (MFC on the device):"
  indented "${framework[@]}"
  echo "device build: $label needs ${#runtime[@]} symbols of the C++ run-time${runtime[*]:+:}"
  indented "${runtime[@]}"
  echo "device build: $label links ${#program[@]} of its own symbols across its files:"
  indented "${program[@]}"
  if ((${#missing[@]} > 0)); then
    printf 'device build: not on the device: %s\n' "${missing[@]}"
  fi
  ((${#missing[@]} == 0))
}

check_against_ce_sdk() {
  local file source object
  for file in include/w32api/windows.h include/crt/stdio.h lib/coredll.def; do
    if [[ ! -f "$ce_sdk/$file" ]]; then
      echo "device build: $ce_sdk is not a Windows CE SDK (no $file)"
      return 1
    fi
  done

  local major
  major=$(clang++ -dumpversion | cut -d. -f1)
  nm=""
  # The compiler's own version first: it reads the objects that compiler wrote.
  for candidate in "llvm-nm-$major" "/usr/lib/llvm-$major/bin/llvm-nm" llvm-nm; do
    if command -v "$candidate" >/dev/null; then
      nm=$(command -v "$candidate")
      break
    fi
  done
  cxxfilt=${nm/llvm-nm/llvm-cxxfilt}
  if [[ -z "$nm" || ! -x "$cxxfilt" ]]; then
    echo "device build: llvm-nm and llvm-cxxfilt are not installed (Debian's llvm)"
    return 1
  fi

  rm -rf "$ce_out"
  mkdir -p "$ce_out/with-move"
  # The SDK's Win32 and C library headers with their CE branches, and the
  # compiler's own; COREDLL.dll is the C library, not the desktop's msvcrt.
  # gnu++17: CE's stdio.h declares _wfopen only without __STRICT_ANSI__.
  ce_flags=(--target="$target" -std=gnu++17 -nostdinc -nostdinc++
    -isystem "$ce_sdk/include/w32api" -isystem "$ce_sdk/include/crt"
    -isystem "$(clang++ -print-resource-dir)/include" -I "$repo"
    -D_WIN32_WCE=0x500 -DUNDER_CE -DARM -D_ARM_ -U__MSVCRT__ -D__COREDLL__
    -DUNICODE -D_UNICODE
    -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics
    -Wall -Wextra -Wpedantic -Wshadow -Werror)

  local compiled=0
  for source in "${sources[@]}"; do
    object="$ce_out/$(basename "${source%.cpp}").o"
    if clang++ "${ce_flags[@]}" -c "$source" -o "$object"; then
      compiled=$((compiled + 1))
    else
      echo "device build: $source does not compile against the CE SDK"
    fi
  done
  ((compiled == ${#sources[@]})) || return 1

  # One exported name a line after EXPORTS; ";" starts a comment, and a name
  # may carry "@ordinal" or "=internal name".
  awk '/^[[:space:]]*EXPORTS/ { exports = 1; next }
       exports { sub(/;.*/, ""); if (NF == 0) next
                 name = $1; sub(/[@=].*/, "", name); if (name != "") print name }' \
    "$ce_sdk/lib/coredll.def" | sort -u >"$ce_out/coredll.exports"
  if [[ ! -s "$ce_out/coredll.exports" ]]; then
    echo "device build: $ce_sdk/lib/coredll.def lists no exports"
    return 1
  fi
  object_symbols defined "$ce_out/cstring.o" "$ce_out/afx_message_box.o" \
    | while IFS= read -r symbol; do
        if "$cxxfilt" "$symbol" | grep -qE "$framework_names"; then echo "$symbol"; fi
      done >"$ce_out/framework.symbols"

  local -a core=()
  for source in "${sources[@]}"; do
    case "$source" in
      bootstrap/* | filetree/*) core+=("$ce_out/$(basename "${source%.cpp}").o") ;;
    esac
  done
  check_symbols "the program" "${core[@]}" || return 1

  # The same program with a call that COREDLL.dll does not export must be
  # refused, and on that call alone.
  local copy="$ce_out/with-move/create_directory_path.cpp"
  {
    cat filetree/create_directory_path.cpp
    printf '\n%s\n' 'BOOL MoveForTheCheck(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, 0); }'
  } >"$copy"
  if ! clang++ "${ce_flags[@]}" -c "$copy" -o "${copy%.cpp}.o"; then
    echo "device build: the copy that calls MoveFileExW does not compile against the CE SDK"
    return 1
  fi
  local refused
  if refused=$(check_symbols "the copy with MoveFileExW" \
    "${core[@]/%create_directory_path.o/with-move/create_directory_path.o}"); then
    printf '%s\n' "$refused"
    echo "device build: the symbol check accepts a call of MoveFileExW"
    return 1
  elif [[ "$(sed -n 's/^device build: not on the device: //p' <<<"$refused")" != MoveFileExW ]]; then
    printf '%s\n' "$refused"
    echo "device build: the copy with MoveFileExW was refused, but not on MoveFileExW alone"
    return 1
  fi
  echo "device build: refused as it must be, a copy of filetree/create_directory_path.cpp that calls MoveFileExW: not on the device: MoveFileExW"
  ce_result="; against the CE SDK in $ce_sdk: ${#sources[@]} files compiled, every symbol the program needs is COREDLL.dll's, the framework's or its own, and a call of MoveFileExW is refused"
}

if [[ -n "$ce_sdk" ]]; then
  check_against_ce_sdk || failed=$((failed + 1))
elif [[ "${BOOTSTRAP_REQUIRE_CE_SDK:-}" == "1" ]]; then
  echo "device build: no Windows CE SDK ($searched), and BOOTSTRAP_REQUIRE_CE_SDK=1 asks for one"
  failed=$((failed + 1))
else
  echo "device build: SKIPPED the Windows CE SDK part - no SDK ($searched); CE's declarations and COREDLL.dll's exports not checked"
  ce_result="; the CE SDK part skipped"
fi

if ((failed > 0)); then
  echo "device build: FAILED - $failed compiles or checks"
  exit 1
fi
echo "device build: passed (compile only, nothing linked)$ce_result"
