// The host layer's tests. With HOST_TEST_FALLBACKS set, the layer takes its
// fallback paths: it resolves paths without openat2, by its component walk
// alone, and copies data with read and write instead of copy_file_range, as
// on a kernel that lacks them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/posix/fault_injection.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (getenv("HOST_TEST_FALLBACKS") != nullptr) {
    host::testing::DisableOpenat2();
    host::testing::DisableKernelCopy();
  }
  return RUN_ALL_TESTS();
}
