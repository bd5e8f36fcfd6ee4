// The host layer's tests. With HOST_TEST_NO_OPENAT2 set, the layer resolves
// paths without openat2, by its component walk alone, as on a kernel that
// lacks it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/posix/fault_injection.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (getenv("HOST_TEST_NO_OPENAT2") != nullptr) host::testing::DisableOpenat2();
  return RUN_ALL_TESTS();
}
