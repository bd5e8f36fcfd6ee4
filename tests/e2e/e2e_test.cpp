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

// ---- Files in use ------------------------------------------------------------
// A file that another process holds open is in use, as a file opened without
// write sharing is on the device: a script that its interpreter reads, a
// staged file that a writer still has open.

// A script as Corvantix.exe, run by /bin/sh from the installation folder: it
// notes its start, waits about loops x 50 ms, then notes whether its own file
// is still the script it started as.
const char kScriptApp[] =
    "#!/bin/sh\n"
    "# Corvantix 1, as a script: its interpreter holds this file while it runs.\n"
    "echo started >> script.log\n"
    "i=0\n"
    "while [ $i -lt \"$SCRIPT_LOOPS\" ]; do sleep 0.05; i=$((i + 1)); done\n"
    "if [ \"$(head -c 2 \"$0\")\" = '#!' ]; then echo 'still myself' >> script.log\n"
    "else echo 'replaced while running' >> script.log; fi\n";

class ScriptAppRun : public BootstrapRun {
 protected:
  pid_t StartScript(int loops) {
    WriteFile(Executable(), kScriptApp, fs::perms(0755));
    Environment environment = BaseEnvironment();
    environment["SCRIPT_LOOPS"] = std::to_string(loops);
    const pid_t pid = Spawn({{Executable().string()}, environment, Install(), out_ / "script.out",
                             out_ / "script.err"});
    if (pid < 0) return pid;
    started_.push_back(pid);
    EXPECT_TRUE(WaitUntil([&] { return HasLine(Install() / "script.log", "started"); }, 10000))
        << "the script did not start";
    return pid;
  }
};

// The device waits for the application, asks it to close, and gives up after
// 21 s: so too for a script that never lets go, which stays as it is.
TEST_F(ScriptAppRun, AScriptThatStaysIsWaitedForAndGivenUpOn) {
  StageApp(2);
  ASSERT_GT(StartScript(600), 0);
  const Snapshot stagingBefore = TakeSnapshot(Staging());

  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages,
              ElementsAre("Error: Corvantix will not exit - Cannot update files."));
  EXPECT_EQ(Summarize(ReadFile(Executable())), Summarize(kScriptApp));
  EXPECT_EQ(DescribeChanges(stagingBefore, TakeSnapshot(Staging())), "");
  SleepMs(500);
  EXPECT_THAT(LaunchedStartLines(), IsEmpty());
}

// A script that ends during the wait is replaced only once it has ended, and
// the new version is started after it: never two at once.
TEST_F(ScriptAppRun, AScriptThatEndsDuringTheWaitIsReplacedAfterIt) {
  StageApp(2);
  const pid_t script = StartScript(10);
  ASSERT_GT(script, 0);

  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages, IsEmpty());
  EXPECT_TRUE(WaitForExit(script, 10000, nullptr));
  EXPECT_THAT(ReadLines(Install() / "script.log"), ElementsAre("started", "still myself"));
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  EXPECT_FALSE(fs::exists(Staging()));
  ExpectLaunched(2);
}

// A staged file that a writer holds open for writing is not copied while it
// does: each attempt fails and is tried again. What the writer writes: eight
// chunks of 1 MiB, each of its own letter, 60 ms apart, through one open;
// with "hold" it then keeps the file open until it is ended.
const char kStagedWriter[] =
    "exec 3>>\"$1\"\n"
    "for letter in a b c d e f g h; do\n"
    "  head -c 1048576 /dev/zero | tr '\\000' \"$letter\" >&3\n"
    "  sleep 0.06\n"
    "done\n"
    "if [ \"$2\" = hold ]; then i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; fi\n";

std::string WrittenByTheWriter() {
  std::string content;
  for (char letter = 'a'; letter <= 'h'; ++letter) content += std::string(1 << 20, letter);
  return content;
}

class StagedWriterRun : public BootstrapRun {
 protected:
  // Installs version 1 with an old data.bin, stages version 2 and starts the
  // writer of the staged data.bin; returns once its first chunk is there.
  pid_t StartWriter(const std::string& mode) {
    InstallApp(1);
    WriteFile(Install() / "data.bin", std::string(8 << 20, 'o'));
    StageApp(2);
    WriteFile(Staging() / "data.bin", "");
    const pid_t pid = Spawn({{"/bin/sh", "-c", kStagedWriter, "writer",
                              (Staging() / "data.bin").string(), mode},
                             BaseEnvironment(), out_, out_ / "writer.out", out_ / "writer.err"});
    if (pid < 0) return pid;
    started_.push_back(pid);
    EXPECT_TRUE(WaitUntil([&] { return fs::file_size(Staging() / "data.bin") >= (1u << 20); },
                          10000))
        << "the writer did not start writing";
    return pid;
  }
};

// The copy is taken once the writer has finished: the whole file, never a
// part of it, and the staging tree is deleted only then. (At the full time
// scale, so that the 50 retries outlast the writer on a loaded machine.)
TEST_F(StagedWriterRun, AStagedFileBeingWrittenIsCopiedOnceWholeAndNotBefore) {
  const pid_t writer = StartWriter("finish");
  ASSERT_GT(writer, 0);
  RunOptions options;
  options.timeScale = "1";

  const RunResult run = RunBootstrap(options);

  EXPECT_THAT(run.messages, IsEmpty());
  EXPECT_TRUE(WaitForExit(writer, 10000, nullptr));
  EXPECT_EQ(Summarize(ReadFile(Install() / "data.bin")), Summarize(WrittenByTheWriter()));
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  EXPECT_FALSE(fs::exists(Staging()));
  ExpectLaunched(2);
}

// A writer that does not let go: the file is reported after its attempts,
// the installed file stays whole and the staging tree is kept, so that the
// file is not lost.
TEST_F(StagedWriterRun, AStagedFileHeldOpenForWritingIsReportedAndTheStagingTreeKept) {
  ASSERT_GT(StartWriter("hold"), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::file_size(Staging() / "data.bin") == (8u << 20); },
                        10000));

  const RunResult run = RunBootstrap();

  EXPECT_THAT(run.messages,
              ElementsAre(std::string(kStagingDevicePath) + "\\data.bin: Error copying"));
  EXPECT_EQ(Summarize(ReadFile(Install() / "data.bin")), Summarize(std::string(8 << 20, 'o')));
  EXPECT_EQ(Summarize(ReadFile(Staging() / "data.bin")), Summarize(WrittenByTheWriter()));
  EXPECT_EQ(Identify(Executable()), "sample version 2");
  ExpectLaunched(2);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) { return e2e::RunTests(argc, argv); }
