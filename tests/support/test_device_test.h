// A fixture for tests on the test device: a fresh device for every test, and
// after it a check that the program released every listing, stream and text
// buffer it was given.
#ifndef BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_TEST_H
#define BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_device.h"

class TestDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { test_device::Reset(); }
  void TearDown() override { ExpectAllReleased(); }

  // That the program released every listing, stream and text buffer it was
  // given, and nothing else.
  static void ExpectAllReleased() {
    EXPECT_EQ(test_device::OpenListings(), 0) << "listings left open";
    EXPECT_EQ(test_device::OpenStreams(), 0) << "streams left open";
    EXPECT_EQ(test_device::UnreleasedTexts(), 0) << "text buffers not released";
    EXPECT_EQ(test_device::BadReleases(), 0) << "released what was not given";
  }

  // The device's Reset, after checking what the run before it released.
  static void Reset() {
    ExpectAllReleased();
    test_device::Reset();
  }

  // Runs body on a fresh device in each listing style; what one style's run
  // leaves unreleased is checked before the next Reset drops it.
  template <typename Body>
  static void InEachListingStyle(Body body) {
    for (test_device::Listing style : {test_device::Listing::Device,
                                       test_device::Listing::Desktop}) {
      SCOPED_TRACE(style == test_device::Listing::Device ? "device listing"
                                                         : "desktop listing");
      test_device::Reset();
      test_device::SetListing(style);
      body();
      ExpectAllReleased();
    }
  }

  // The calls of the functions named in only, in order.
  static std::vector<std::string> Trace(const std::vector<std::string>& only) {
    std::vector<std::string> trace;
    for (const test_device::Call& call : test_device::Calls()) {
      for (const std::string& name : only) {
        if (call.function == name) trace.push_back(call.function);
      }
    }
    return trace;
  }

  // The arguments of every call of function, in order.
  static std::vector<std::wstring> Arguments(const std::string& function) {
    std::vector<std::wstring> arguments;
    for (const test_device::Call& call : test_device::CallsOf(function)) {
      arguments.push_back(call.argument);
    }
    return arguments;
  }
};

#endif  // BOOTSTRAP_TESTS_SUPPORT_TEST_DEVICE_TEST_H
