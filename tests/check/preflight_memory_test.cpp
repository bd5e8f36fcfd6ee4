// The preflight short of memory: whichever allocation of its run fails, the
// run is given up with "out of memory" and nothing else, and a run that no
// failure reached gives the full result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "check/preflight.h"
#include "tests/check/scratch_folder.h"
#include "tests/host/allocation_faults.h"

namespace {

namespace fs = std::filesystem;

class PreflightMemory : public ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* file : {"staged/Corvantix.exe", "staged/data/a:b.txt", "staged/data/c.txt",
                             "staged/data/C.TXT", "installed/Corvantix.exe",
                             "installed/data/c.txt"}) {
      fs::create_directories((work_ / file).parent_path());
      std::ofstream(work_ / file) << "MZ content";
    }
    request_.staged = (work_ / "staged").string();
    request_.installed = (work_ / "installed").string();
  }
  check::Request request_;
};

std::string Summary(const check::Result& result) {
  std::string text = result.outcome + " " + std::to_string(result.status);
  for (const check::Box& box : result.boxes) text += " box " + std::to_string(box.text.size());
  for (const check::Finding& finding : result.findings) text += " " + finding.rule;
  return text + " " + std::to_string(result.replaced.count) + "/" +
         std::to_string(result.added.count) + "/" + std::to_string(result.kept.count);
}

TEST_F(PreflightMemory, EveryFailedAllocationGivesTheRunUpWithItsReason) {
  check::Result reference;
  std::string error;
  ASSERT_TRUE(check::Run(request_, &reference, &error)) << error;
  ASSERT_EQ(reference.boxes.size(), 1u);
  int failures = 0;
  for (long nth = 1;; ++nth) {
    check::Result result;
    error.clear();
    error.reserve(32);
    bool ran = false, failed = false;
    {
      FailedAllocation fault(nth, nth % 2 == 0);  // alone, or with every one after it
      ran = check::Run(request_, &result, &error);
      failed = fault.failed();
    }
    if (!failed) {
      ASSERT_TRUE(ran) << error;
      EXPECT_EQ(Summary(result), Summary(reference));
      break;
    }
    ++failures;
    ASSERT_FALSE(ran) << "allocation " << nth << " failed, yet the run went on";
    ASSERT_EQ(error, "out of memory") << "allocation " << nth;
  }
  EXPECT_GT(failures, 100) << "the run makes fewer allocations than it should";
}

}  // namespace
