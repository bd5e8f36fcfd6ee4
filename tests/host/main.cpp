// The host layer's tests. With HOST_TEST_FALLBACKS set, the layer takes its
// fallback paths: it resolves paths without openat2, by its component walk
// alone, copies data with read and write instead of copy_file_range, and
// reads a folder for every name matched without regard to case, as on a
// kernel that lacks openat2, copy_file_range and folder notifications
// (inotify's and fanotify's).
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "platform/posix/support/system_calls.h"

namespace {

template <typename Result>
Result Missing() {
  errno = ENOSYS;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // As the program does: a lease's break signals SIGIO (file_rules.h).
  signal(SIGIO, SIG_IGN);
  if (getenv("HOST_TEST_FALLBACKS") != nullptr) {
    host::g_system.openat2 = [](int, const char*, const struct open_how*, size_t) {
      return Missing<int>();
    };
    host::g_system.copy_file_range = [](int, off_t*, int, off_t*, size_t, unsigned) {
      return Missing<ssize_t>();
    };
    host::g_system.inotify_init1 = [](int) { return Missing<int>(); };
    host::g_system.fanotify_init = [](unsigned, unsigned) { return Missing<int>(); };
  }
  return RUN_ALL_TESTS();
}
