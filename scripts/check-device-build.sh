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
# can fail at all. Exit code 0 when everything held, 1 otherwise.
set -uo pipefail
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

sources=(
  bootstrap/win_main.cpp
  filetree/copy_directory_tree.cpp
  filetree/create_directory_path.cpp
  filetree/remove_directory_tree.cpp
  platform/framework/cstring.cpp
  platform/framework/afx_message_box.cpp
  platform/device/launch_record_check.cpp
)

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

if ((failed > 0)); then
  echo "device build: FAILED - $failed of ${#sources[@]} compiles or checks"
  exit 1
fi
echo "device build: ${#sources[@]} files compiled for $target (compile only, nothing linked); launch record 60 bytes"
