// End-to-end tests: the real bootstrap program, driven only through the host
// contract (BOOTSTRAP_DEVICE_ROOT, BOOTSTRAP_TIME_SCALE, message lines on
// standard error), on a temporary device folder with the sample application
// really running as Corvantix.
//
// Every run also checks that the program exits with 0 and that nothing beside
// the device root changed: a sentinel folder next to it, which is also the
// program's working folder and holds a decoy installation, is compared before
// and after.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootstrap_run.h"
#include "e2e_support.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// ---- The sample application itself -------------------------------------------
// The runs below rely on these properties of the stand-in.

TEST_F(BootstrapRun, SampleHoldsItsExecutableWhileRunning) {
  InstallApp(1);
  const pid_t app = StartApp(Executable(), kNeverExits);
  ASSERT_GT(app, 0);
  const int fd = open(Executable().c_str(), O_WRONLY | O_APPEND);
  const int error = errno;
  if (fd >= 0) close(fd);
  EXPECT_LT(fd, 0) << "a running sample's executable could be opened for writing";
  EXPECT_EQ(error, ETXTBSY);
}

TEST_F(BootstrapRun, SampleShowsTitledWindowAndClosesOnCloseRequest) {
  ASSERT_TRUE(HaveX11()) << "the tests were built without X11 (install libx11-dev)";
  Xvfb server;
  ASSERT_TRUE(StartDisplay(&server));
  InstallApp(1);
  const pid_t app = StartApp(Executable(), kStaysUntilClosed, server.display());
  ASSERT_GT(app, 0);
  ASSERT_THAT(ReadFile(Log()), HasSubstr("window \"Corvantix\" shown"));

  const std::vector<TopLevelWindow> windows = CorvantixWindows(server.display());
  ASSERT_THAT(windows, SizeIs(1));
  EXPECT_EQ(windows[0].wmName, "Corvantix");
  EXPECT_EQ(windows[0].netWmName, "Corvantix");
  EXPECT_TRUE(windows[0].takesDeleteWindow);

  std::string error;
  ASSERT_TRUE(SendCloseRequest(server.display(), windows[0].id, &error)) << error;
  int status = -1;
  ASSERT_TRUE(WaitForExit(app, 5000, &status)) << "the sample did not close";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(HasLine(Log(), "Corvantix version 1 close request received, closing"));
  EXPECT_THAT(CorvantixWindows(server.display()), IsEmpty());
}

// ---- The host's own file system ---------------------------------------------------
// The runs of the situations that every platform shares are the scenario
// corpus (tests/scenarios); here stand those that only the host has: links,
// FIFOs, names differing only in case, paths too long for the device.

TEST_F(BootstrapRun, StagedLinksAndFifoAreNotFollowedAndReported) {
  InstallApp(1);
  StageApp(2);
  WriteFile(Staging() / "ok.dat", "ok\n");
  fs::create_symlink(sentinel_, Staging() / "outside-folder");
  fs::create_symlink(sentinel_ / "notes.txt", Staging() / "outside-file");
  fs::create_directories(Staging() / "sub");
  ASSERT_EQ(mkfifo((Staging() / "sub/pipe").c_str(), 0644), 0);
  const Snapshot stagingBefore = TakeSnapshot(Staging());

  const pid_t app = StartApp(Executable(), kExitsSoon);
  ASSERT_GT(app, 0);
  const RunResult run = RunBootstrap();

  const std::string staging = kStagingDevicePath;
  EXPECT_THAT(run.messages,
              UnorderedElementsAre(staging + "\\outside-folder: Error copying",
                                   staging + "\\outside-file: Error copying",
                                   staging + "\\sub\\pipe: Error copying"));
  EXPECT_EQ(ReadFile(Install() / "ok.dat"), "ok\n");
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  for (const char* name : {"outside-folder", "outside-file", "sub/pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(Install() / name))) << name << " was copied";
  }
  EXPECT_EQ(DescribeChanges(stagingBefore, TakeSnapshot(Staging())), "");
  ExpectLaunched(2);
}

// Names match as on the device, without regard to case: a staged name that
// differs from the installed one only in case replaces the installed file,
// which keeps its name, and fills the installed folder.
TEST_F(BootstrapRun, StagedNamesDifferingOnlyInCaseReplaceTheInstalledOnes) {
  InstallApp(1);
  WriteFile(Install() / "Readme.txt", "Corvantix 1\n");
  WriteFile(Install() / "Data/old.dat", "old\n");
  StageApp(2);
  WriteFile(Staging() / "README.TXT", "Corvantix 2\n");
  WriteFile(Staging() / "data/new.dat", "new\n");

  const pid_t app = StartApp(Executable(), kExitsSoon);
  ASSERT_GT(app, 0);
  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages, IsEmpty());
  const std::map<std::string, std::string> expected{
      {"Corvantix.exe", Summarize(ReadFile(kSample[2]))},
      {"Data", "<folder>"},
      {"Data/new.dat", "new\n"},
      {"Data/old.dat", "old\n"},
      {"Readme.txt", "Corvantix 2\n"}};
  EXPECT_EQ(Contents(Install(), {"Corvantix.log"}), expected);
  ExpectLaunched(2);
}

// A staged folder whose path is too long for the device (260 characters or
// more) cannot be listed: it is reported by its path, the rest of the update
// is made, and the staging tree stays whole, so that what it holds is kept.
TEST_F(BootstrapRun, StagedFolderWithTooLongAPathIsReportedAndKeepsTheStagingTree) {
  InstallApp(1);
  StageApp(2);
  const std::string longName(240, 'a');  // "\Program Files\Corvantix\UpdateTmp\" + 240 > 259
  WriteFile(Staging() / longName / "file.txt", "deep\n");
  WriteFile(Staging() / "short.txt", "short\n");
  const Snapshot stagingBefore = TakeSnapshot(Staging());

  const pid_t app = StartApp(Executable(), kExitsSoon);
  ASSERT_GT(app, 0);
  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages,
              ElementsAre(std::string(kStagingDevicePath) + "\\" + longName + ": Error copying"));
  EXPECT_EQ(ReadFile(Install() / "short.txt"), "short\n");
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Install() / longName)));
  EXPECT_EQ(DescribeChanges(stagingBefore, TakeSnapshot(Staging())), "");
  ExpectLaunched(2);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::RunTests(argc, argv); }
