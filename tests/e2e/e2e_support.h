// Helpers of the end-to-end tests: files and folder snapshots, child
// processes with deadlines, a private X server, a look at its windows.
#ifndef BOOTSTRAP_TESTS_E2E_E2E_SUPPORT_H
#define BOOTSTRAP_TESTS_E2E_E2E_SUPPORT_H

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// The main of an end-to-end test program: programs that bootstrap launches
// detached end up as its children (a subreaper), so that the tests can wait
// for them and reap them; SIGPIPE ignored; then every test.
int RunTests(int argc, char** argv);

// ---- Files -----------------------------------------------------------------

std::string ReadFile(const fs::path& path);
// Writes content to path, creating missing parent folders, then sets mode.
void WriteFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644));
void CopyExecutable(const fs::path& from, const fs::path& to);
// The lines of a file; none when it does not exist.
std::vector<std::string> ReadLines(const fs::path& path);
// A new empty folder <TMPDIR, else /tmp>/<name>-XXXXXX, by its canonical
// path; empty when none could be made.
fs::path MakeTemporaryFolder(const std::string& name);

// What stands beneath a folder, by relative path ("a/b"): for a folder
// "folder <mode>", for a file "file <mode> <size> <hash of content>", for a
// link "link -> <target>", for anything else "other <type>". Entries whose
// relative path is in skip are left out with everything below them.
using Snapshot = std::map<std::string, std::string>;
Snapshot TakeSnapshot(const fs::path& folder, const std::vector<std::string>& skip = {});
// The differences of two snapshots, one line each; empty when equal.
std::string DescribeChanges(const Snapshot& before, const Snapshot& after);

// The content itself when it is short text; else "<n bytes, hash h>", so that
// a failed comparison of binaries stays readable.
std::string Summarize(const std::string& content);

// Relative path -> summarized content for every regular file beneath folder
// and "<folder>" for every folder; skip as for TakeSnapshot.
std::map<std::string, std::string> Contents(const fs::path& folder,
                                            const std::vector<std::string>& skip = {});

// ---- Processes ---------------------------------------------------------------

using Environment = std::map<std::string, std::string>;

// The test's own environment without the variables that the tests control.
Environment BaseEnvironment();

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  Environment environment;
  fs::path workingFolder;
  fs::path stdoutPath;  // appended; /dev/null when empty
  fs::path stderrPath;
};

// Starts a child process, with the standard descriptors in closed left
// closed and its standard input read from stdinPath (/dev/null when
// empty); fails the current test and returns -1 when it cannot be started.
pid_t Spawn(const SpawnOptions& options, const std::vector<int>& closed = {},
            const fs::path& stdinPath = {});

// Waits for a child of this process (or a process reparented to it) to end.
// True with its wait status when it ended within timeoutMs.
bool WaitForExit(pid_t pid, int timeoutMs, int* status);
// True while pid names a live process (a zombie counts as ended).
bool IsRunning(pid_t pid);
// Ends pid: SIGTERM, then SIGKILL after a grace period; reaps it when it is
// our child.
void Stop(pid_t pid);
// Reaps every ended child (processes reparented to this one included).
void ReapEndedChildren();

// The folder a process runs in, or empty when it cannot be read.
fs::path WorkingFolderOf(pid_t pid);

void SleepMs(int milliseconds);

// Polls until condition() holds or timeoutMs has passed; the final result.
template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  for (int waited = 0;; waited += 10) {
    if (condition()) return true;
    if (waited >= timeoutMs) return false;
    SleepMs(10);
  }
}

// ---- The sample application ----------------------------------------------------

// One start line of the sample's log.
struct StartLine {
  int version = 0;
  std::string folder;
  pid_t pid = -1;
  std::string rest;  // after the pid
};

// Parses "Corvantix version <v> started in <folder> (pid <pid>, <rest>)".
bool ParseStartLine(const std::string& line, StartLine* parsed);

// The start lines of the sample's log at log (none when there is no log).
std::vector<StartLine> StartLinesOf(const fs::path& log);

// Every start line of every Corvantix.log below root (none when root is
// absent).
std::vector<StartLine> StartLinesBelow(const fs::path& root);

// The start lines below root of processes not in started: those that the
// program under test launched.
std::vector<StartLine> LaunchedStartLinesBelow(const fs::path& root,
                                               const std::vector<pid_t>& started);

// Waits until the sample's log holds the start line of pid; false when it
// did not come within timeoutMs.
bool WaitForStartLine(const fs::path& log, pid_t pid, int timeoutMs);

// ---- X -----------------------------------------------------------------------

// A private Xvfb on a display number it picks itself; stopped by pid.
class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();

  // Starts the server; false with the reason in *error.
  bool Start(std::string* error);
  void Stop();
  // ":<n>", valid after Start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Whether the tests were built with X11 (for the window checks).
bool HaveX11();

struct TopLevelWindow {
  unsigned long id = 0;
  std::string wmName;        // WM_NAME
  std::string netWmName;     // _NET_WM_NAME
  bool takesDeleteWindow = false;  // WM_DELETE_WINDOW in WM_PROTOCOLS
};

// The top-level windows of display; false with the reason in *error.
bool ListTopLevelWindows(const std::string& display, std::vector<TopLevelWindow>* windows,
                         std::string* error);
// Sends the window manager's close request (WM_DELETE_WINDOW) to window.
bool SendCloseRequest(const std::string& display, unsigned long window, std::string* error);

}  // namespace e2e

#endif  // BOOTSTRAP_TESTS_E2E_E2E_SUPPORT_H
