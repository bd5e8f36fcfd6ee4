// The real program started with some of its standard descriptors closed, as
// an invoker may leave them: each is opened on /dev/null at the start, so
// that nothing the run opens (the X display's connection, for one) becomes
// standard error and takes the message lines.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* out) { *out << c.name; }

class ClosedStandardDescriptors : public ::testing::TestWithParam<ClosedCase> {
 protected:
  void SetUp() override {
    top_ = MakeTemporaryFolder("bootstrap-fds");
    ASSERT_FALSE(top_.empty());
    install_ = top_ / "device" / "Program Files" / "Corvantix";
  }
  void TearDown() override {
    Stop(app_);
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  fs::path top_, install_;
  pid_t app_ = -1;
};

// Every target that /proc shows for the program's descriptors 0 to 2 while
// it runs, until it ends; true when it ended with exit code 0 within 30 s.
bool WatchStandardDescriptors(pid_t pid, std::vector<std::set<std::string>>* seen) {
  seen->assign(3, {});
  for (int waited = 0; waited < 30000; waited += 2) {
    for (int fd = 0; fd < 3; ++fd) {
      std::error_code error;
      const fs::path target =
          fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
      if (!error) (*seen)[fd].insert(target.string());
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    SleepMs(2);
  }
  Stop(pid);
  return false;
}

// Corvantix holds its executable for the whole wait, so the program looks
// up its window on the display after 250 ms and keeps that connection until
// it gives up.
TEST_P(ClosedStandardDescriptors, AreOpenedOnDevNullAndTheDisplayNeverTakesOne) {
  ASSERT_TRUE(HaveX11()) << "the tests were built without X11 (install libx11-dev)";
  Xvfb server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  CopyExecutable(E2E_SAMPLE_V1, install_ / "Corvantix.exe");
  Environment appEnvironment = BaseEnvironment();
  app_ = Spawn({{(install_ / "Corvantix.exe").string()}, appEnvironment, install_,
                top_ / "app.out", top_ / "app.err"});
  ASSERT_GT(app_, 0);
  ASSERT_TRUE(WaitUntil([&] { return !ReadLines(install_ / "Corvantix.log").empty(); }, 10000));

  Environment environment = BaseEnvironment();
  environment["BOOTSTRAP_DEVICE_ROOT"] = (top_ / "device").string();
  environment["BOOTSTRAP_TIME_SCALE"] = "0.1";
  environment["DISPLAY"] = server.display();
  const pid_t bootstrap = Spawn(
      {{E2E_BOOTSTRAP}, environment, top_, top_ / "bootstrap.out", top_ / "bootstrap.err"},
      GetParam().closed);
  ASSERT_GT(bootstrap, 0);
  std::vector<std::set<std::string>> seen;
  EXPECT_TRUE(WatchStandardDescriptors(bootstrap, &seen)) << "no clean end within 30 s";

  for (int fd = 0; fd < 3; ++fd) {
    for (const std::string& target : seen[fd]) {
      EXPECT_NE(target.rfind("socket:", 0), 0u) << "descriptor " << fd << " was " << target;
    }
  }
  for (const int fd : GetParam().closed) {
    EXPECT_EQ(seen[fd].count("/dev/null"), 1u) << "descriptor " << fd << " never was /dev/null";
  }
}

INSTANTIATE_TEST_SUITE_P(, ClosedStandardDescriptors,
                         ::testing::Values(ClosedCase{"StandardError", {2}},
                                           ClosedCase{"AllThree", {0, 1, 2}}),
                         [](const ::testing::TestParamInfo<ClosedCase>& parameter) {
                           return std::string(parameter.param.name);
                         });

// The started program's standard input is /dev/null whatever the
// program's own is (here a file of the invoker's), so that it never reads
// what was meant for the bootstrapper.
TEST(StartedProgram, ReadsNothingOfTheInvokersStandardInput) {
  const fs::path top = MakeTemporaryFolder("bootstrap-stdin");
  ASSERT_FALSE(top.empty());
  const fs::path install = top / "device" / "Program Files" / "Corvantix";
  WriteFile(install / "Corvantix.exe",
            "#!/bin/sh\nreadlink /proc/self/fd/0 > stdin.seen\ncat > stdin.read\n", fs::perms(0755));
  WriteFile(top / "input.txt", "meant for the bootstrapper\n");
  Environment environment = BaseEnvironment();
  environment["BOOTSTRAP_DEVICE_ROOT"] = (top / "device").string();
  environment["BOOTSTRAP_TIME_SCALE"] = "0.01";
  const pid_t bootstrap =
      Spawn({{E2E_BOOTSTRAP}, environment, top, top / "bootstrap.out", top / "bootstrap.err"}, {},
            top / "input.txt");
  ASSERT_GT(bootstrap, 0);
  int status = 0;
  EXPECT_TRUE(WaitForExit(bootstrap, 30000, &status));
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(install / "stdin.read"); }, 10000));
  SleepMs(100);
  EXPECT_EQ(ReadFile(install / "stdin.seen"), "/dev/null\n");
  EXPECT_EQ(ReadFile(install / "stdin.read"), "");
  std::error_code ignored;
  fs::remove_all(top, ignored);
}

}  // namespace
}  // namespace e2e
