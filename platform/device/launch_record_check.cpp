// Compile-time facts of the device build, checked where the program is
// compiled for a 32-bit ARM Windows target (scripts/check-device-build.sh).
// Nothing here is linked into the program: the file holds no code.
//
// The launch record is what the program hands the shell; the device's shell
// reads cbSize to learn which layout it was given, so the record as the
// program fills it must be the device's 60-byte record.
#include "platform/platform.h"

#include <stddef.h>

static_assert(sizeof(void*) == 4, "the device is a 32-bit target");
static_assert(sizeof(WCHAR) == 2, "device texts are UTF-16 code units");
static_assert(sizeof(SHELLEXECUTEINFO) == 60,
              "the launch record is the device's 60-byte SHELLEXECUTEINFO");
static_assert(offsetof(SHELLEXECUTEINFO, lpDirectory) == 24 &&
                  offsetof(SHELLEXECUTEINFO, nShow) == 28,
              "the fields the program fills sit where the device reads them");
