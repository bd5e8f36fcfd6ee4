#include "e2e_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#ifdef E2E_WITH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace e2e {

int RunTests(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // An ignored signal stays ignored across fork and exec, which is why Spawn sets SIGPIPE back to
  // its default in the child.
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// ---- Files -----------------------------------------------------------------

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, just as an empty file does. ProcessState
  // relies on this for a pid whose /proc entry is gone.
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  // The mode is set after the stream has closed, so a mode without write permission does not
  // hinder the writing. Setting it explicitly also makes the result independent of the umask.
  fs::permissions(path, mode);
}

void CopyExecutable(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  // No error_code is passed, so a failed copy throws and ends the test there instead of letting it
  // go on with a missing program.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

fs::path MakeTemporaryFolder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and pattern
  // holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return fs::path();
  // The kernel reports working folders with links resolved. Resolving them here too lets the
  // fixture compare this path with the result of WorkingFolderOf by prefix.
  return fs::canonical(pattern);
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// Two equal contents give the same text, and the arithmetic wraps at 64 bits by design. The value
// only serves to compare contents hashed by this same function.
std::string HashOf(const std::string& data) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // 64 bits make 16 hexadecimal digits, plus the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Matches whole path components: with "out" in skip, "out" and "out/app-0.out" are skipped, while
// "outside" is not, because the character after the prefix has to be a slash.
bool Skipped(const std::string& relative, const std::vector<std::string>& skip) {
  for (const std::string& prefix : skip) {
    if (relative == prefix ||
        (relative.size() > prefix.size() && relative.compare(0, prefix.size(), prefix) == 0 &&
         relative[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Calls visit with the relative and the full path of each entry that is not skipped. A folder that
// does not exist counts as empty, so snapshots of it can be taken without failing the test.
template <typename Visit>
void Walk(const fs::path& folder, const std::vector<std::string>& skip, Visit visit) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder))) return;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) {
      ADD_FAILURE() << "cannot walk " << folder << ": " << error.message();
      return;
    }
    const std::string relative = fs::relative(it->path(), folder).generic_string();
    if (Skipped(relative, skip)) {
      // Has to come before the iterator moves on; otherwise the continue would step into the
      // skipped folder and visit what lies in it.
      it.disable_recursion_pending();
      continue;
    }
    visit(relative, it->path());
  }
}

std::string ModeText(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "?";
  char text[8];
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
  // 0100644 becomes "0644". These four digits and the null fit in the buffer.
  std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
  return text;
}

}  // namespace

Snapshot TakeSnapshot(const fs::path& folder, const std::vector<std::string>& skip) {
  Snapshot snapshot;
  Walk(folder, skip, [&](const std::string& relative, const fs::path& path) {
    // symlink_status does not follow links, so a link is described by its target and its content
    // is never read through it. The link test comes first for the same reason.
    const fs::file_status status = fs::symlink_status(path);
    std::string description;
    if (fs::is_symlink(status)) {
      description = "link -> " + fs::read_symlink(path).string();
    } else if (fs::is_directory(status)) {
      description = "folder " + ModeText(path);
    } else if (fs::is_regular_file(status)) {
      const std::string content = ReadFile(path);
      // Times are not recorded, so rewriting a file with the same bytes and mode does not show up
      // as a change.
      description = "file " + ModeText(path) + " " + std::to_string(content.size()) + " " +
                    HashOf(content);
    } else {
      description = "other " + std::to_string(static_cast<int>(status.type()));
    }
    snapshot[relative] = description;
  });
  return snapshot;
}

// The first pass finds removed and changed entries, the second those that exist only in after. A
// renamed file therefore appears as one removed and one added line.
std::string DescribeChanges(const Snapshot& before, const Snapshot& after) {
  std::string changes;
  for (const auto& [path, description] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      changes += "  removed: " + path + " (" + description + ")\n";
    } else if (found->second != description) {
      changes += "  changed: " + path + " (" + description + " -> " + found->second + ")\n";
    }
  }
  for (const auto& [path, description] : after) {
    if (before.count(path) == 0) changes += "  added:   " + path + " (" + description + ")\n";
  }
  return changes;
}

std::string Summarize(const std::string& content) {
  bool text = content.size() <= 200;
  for (unsigned char c : content) {
    // Newline and tab are the only control characters allowed in text; a carriage return or a null
    // byte already leads to the hash form, as does a length of 201. Bytes from 0x80 up pass, so
    // UTF-8 stays readable.
    if (c < 0x20 && c != '\n' && c != '\t') text = false;
  }
  if (text) return content;
  return "<" + std::to_string(content.size()) + " bytes, hash " + HashOf(content) + ">";
}

std::map<std::string, std::string> Contents(const fs::path& folder,
                                            const std::vector<std::string>& skip) {
  std::map<std::string, std::string> contents;
  Walk(folder, skip, [&](const std::string& relative, const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      contents[relative] = "<link>";
    } else if (fs::is_directory(status)) {
      contents[relative] = "<folder>";
    } else if (fs::is_regular_file(status)) {
      contents[relative] = Summarize(ReadFile(path));
    } else {
      contents[relative] = "<other>";
    }
  });
  return contents;
}

// ---- Processes ---------------------------------------------------------------

Environment BaseEnvironment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string name(*entry, static_cast<size_t>(equals - *entry));
    // Dropping these keeps the shell that runs the tests from influencing them: a child sees a
    // display or a BOOTSTRAP_ or SAMPLE_ setting only when a test adds it.
    if (name == "DISPLAY" || name == "XAUTHORITY" || name.rfind("BOOTSTRAP_", 0) == 0 ||
        name.rfind("SAMPLE_", 0) == 0) {
      continue;
    }
    environment[name] = equals + 1;
  }
  return environment;
}

pid_t Spawn(const SpawnOptions& options, const std::vector<int>& closed, const fs::path& stdinPath) {
  std::vector<std::string> environmentText;
  for (const auto& [name, value] : options.environment) environmentText.push_back(name + "=" + value);
  std::vector<char*> argv;
  for (const std::string& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environmentText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The child reports a failed exec through this pipe, closed on exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    auto fail = [&](const char* what) {
      const int code = errno;
      (void)!write(report[1], &code, sizeof code);
      (void)!write(report[1], what, std::strlen(what));
      _exit(127);
    };
    const int input = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0) fail("stdin");
    auto redirect = [&](const fs::path& path, int target) {
      const int fd = open(path.empty() ? "/dev/null" : path.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, target) < 0) fail("output");
      close(fd);
    };
    redirect(options.stdoutPath, STDOUT_FILENO);
    redirect(options.stderrPath, STDERR_FILENO);
    if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) fail("chdir");
    for (const int fd : closed) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    fail("exec");
  }
  close(report[1]);
  int code = 0;
  char what[64] = {};
  const ssize_t got = read(report[0], &code, sizeof code);
  if (got == static_cast<ssize_t>(sizeof code)) (void)!read(report[0], what, sizeof what - 1);
  close(report[0]);
  if (got > 0) {
    ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << what << ": "
                  << std::strerror(code);
    int status = 0;
    waitpid(pid, &status, 0);
    return -1;
  }
  return pid;
}

void SleepMs(int milliseconds) {
  timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep stores the remaining time in pause, so the loop
  // sleeps just the rest.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

namespace {

// 'R', 'S', 'Z', ... from /proc/<pid>/stat; 0 when there is no such process.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // search is for the last one. In "42 (a) b) S 1" the state S is two characters after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool WaitForExit(pid_t pid, int timeoutMs, int* status) {
  // The time is counted in sleeps of 5 ms, not read from a clock, so the real wait can be somewhat
  // longer. The check comes before the timeout test, so a timeout of 0 still polls once, which
  // Stop uses.
  for (int waited = 0;; waited += 5) {
    int local = 0;
    const pid_t result = waitpid(pid, &local, WNOHANG);
    if (result == pid) {
      if (status != nullptr) *status = local;
      return true;
    }
    if (result < 0 && errno == ECHILD && !IsRunning(pid)) {
      // Not ours (any more): all we can tell is that it is gone.
      if (status != nullptr) *status = 0;
      return true;
    }
    if (waited >= timeoutMs) return false;
    SleepMs(5);
  }
}

bool IsRunning(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. Any error other than ESRCH, such as missing permission,
  // still means that the process exists.
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

void Stop(pid_t pid) {
  // kill with 0 or a negative pid addresses whole groups of processes, so the -1 of a failed Spawn
  // must not get through.
  if (pid <= 0) return;
  int status = 0;
  // Reaps a child that has already ended, so that no signal is sent to a pid that is no longer in
  // use.
  if (WaitForExit(pid, 0, &status)) return;
  kill(pid, SIGTERM);
  if (WaitForExit(pid, 3000, &status)) return;
  kill(pid, SIGKILL);
  WaitForExit(pid, 3000, &status);
}

void ReapEndedChildren() {
  int status = 0;
  // Ends at 0, when the remaining children are still running, or at -1, when there are none. A
  // status taken here is lost: a later WaitForExit for that pid reports 0.
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

fs::path WorkingFolderOf(pid_t pid) {
  std::error_code error;
  const fs::path folder = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
  return error ? fs::path() : folder;
}

// ---- X -----------------------------------------------------------------------

bool ParseStartLine(const std::string& line, StartLine* parsed) {
  const std::string head = "Corvantix version ";
  const std::string started = " started in ";
  const std::string pidMark = " (pid ";
  if (line.rfind(head, 0) != 0) return false;
  const size_t startedAt = line.find(started);
  // The start mark is searched from the left and the pid mark from the right, so a folder name
  // that contains " (pid " is still read whole.
  const size_t pidAt = line.rfind(pidMark);
  if (startedAt == std::string::npos || pidAt == std::string::npos || pidAt < startedAt) {
    return false;
  }
  parsed->version = std::atoi(line.c_str() + head.size());
  parsed->folder = line.substr(startedAt + started.size(), pidAt - startedAt - started.size());
  const std::string tail = line.substr(pidAt + pidMark.size());
  parsed->pid = static_cast<pid_t>(std::atol(tail.c_str()));
  const size_t comma = tail.find(", ");
  // For "Corvantix version 2 started in /d/app (pid 417, 0 arguments)" the results are version 2,
  // folder "/d/app", pid 417 and rest "0 arguments)". The closing parenthesis stays in rest, so
  // callers compare its beginning.
  parsed->rest = comma == std::string::npos ? "" : tail.substr(comma + 2);
  return parsed->pid > 0;
}

std::vector<StartLine> StartLinesOf(const fs::path& log) {
  std::vector<StartLine> lines;
  for (const std::string& text : ReadLines(log)) {
    StartLine line;
    if (ParseStartLine(text, &line)) lines.push_back(line);
  }
  return lines;
}

std::vector<StartLine> StartLinesBelow(const fs::path& root) {
  std::vector<StartLine> lines;
  std::error_code error;
  if (!fs::exists(root, error)) return lines;
  // The order of folder entries is not defined, so lines keep their order within one log but not
  // between logs.
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename() != "Corvantix.log" || !it->is_regular_file()) continue;
    for (const StartLine& line : StartLinesOf(it->path())) lines.push_back(line);
  }
  return lines;
}

std::vector<StartLine> LaunchedStartLinesBelow(const fs::path& root,
                                               const std::vector<pid_t>& started) {
  std::vector<StartLine> launched;
  for (const StartLine& line : StartLinesBelow(root)) {
    // Only the pid tells the two kinds apart, so a process started by the test has to be in
    // started before this is called, or it counts as launched by the program.
    if (std::find(started.begin(), started.end(), line.pid) == started.end()) {
      launched.push_back(line);
    }
  }
  return launched;
}

bool WaitForStartLine(const fs::path& log, pid_t pid, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const StartLine& line : StartLinesOf(log)) {
          // Comparing the pid keeps lines left in the same log by earlier starts from ending the
          // wait.
          if (line.pid == pid) return true;
        }
        return false;
      },
      timeoutMs);
}

Xvfb::~Xvfb() { Stop(); }

// Looks for the program in PATH, starts it and waits for its display number. On failure after the
// fork the server is stopped again, so the object can be started anew.
bool Xvfb::Start(std::string* error) {
  std::string program;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (program.empty()) {
    *error = "Xvfb not found (scripts/install-deps.sh installs it)";
    return false;
  }

  // Xvfb writes the display number it took to this pipe once it accepts
  // connections.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid == 0) {
    // dup clears the close-on-exec flag, so the server inherits this copy, while the original pipe
    // ends close at the exec.
    const int fd = dup(ready[1]);  // without close-on-exec
    const std::string fdText = std::to_string(fd);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // -noreset: the server stays as it is when its last client leaves, so
    // that a test's next client finds it serving.
    execl(program.c_str(), "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-noreset",
          "-screen", "0", "320x240x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a server that dies or cannot be executed produces end of file,
  // and the loop below ends without waiting for the full time.
  close(ready[1]);
  // Stored before the wait, so that Stop can end the server when no number arrives.
  pid_ = pid;

  std::string number;
  for (int waited = 0; waited < 20000;) {
    pollfd readable{ready[0], POLLIN, 0};
    const int polled = poll(&readable, 1, 100);
    // Each round counts as 100 ms even when poll returns early, which limits the loop to 200
    // rounds and at most about 20 s. One round reads one character, so "99" and its newline take
    // three.
    waited += 100;
    if (polled <= 0) continue;
    char c = 0;
    const ssize_t got = read(ready[0], &c, 1);
    if (got <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  close(ready[0]);
  if (number.empty()) {
    *error = "Xvfb did not report a display";
    Stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void Xvfb::Stop() {
  // The qualifier selects the free function; a plain Stop would name this member.
  if (pid_ > 0) e2e::Stop(pid_);
  // Makes a second call do nothing, as when the destructor runs after an explicit Stop.
  pid_ = -1;
}

#ifdef E2E_WITH_X11

bool HaveX11() { return true; }

namespace {

std::string TextProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length is given in units of 32 bits, so up to 4096 bytes of the property are read.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Text comes in 8-bit units. A property that is absent or has another format gives an empty
    // string, and bytes are passed on without converting their encoding.
    if (format == 8) text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

}  // namespace

bool ListTopLevelWindows(const std::string& name, std::vector<TopLevelWindow>* windows,
                         std::string* error) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    *error = "cannot open display " + name;
    return false;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  windows->clear();
  // Only direct children of the root window are listed. A window that a window manager has placed
  // inside a frame would not appear itself.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (unsigned int i = 0; i < count; ++i) {
      TopLevelWindow window;
      window.id = children[i];
      window.wmName = TextProperty(display, children[i], XA_WM_NAME);
      window.netWmName = TextProperty(display, children[i], netName);
      Atom* protocols = nullptr;
      int protocolCount = 0;
      if (XGetWMProtocols(display, children[i], &protocols, &protocolCount)) {
        for (int p = 0; p < protocolCount; ++p) {
          // This protocol is voluntary: a window that does not announce it has not promised to
          // react to the message of SendCloseRequest.
          if (protocols[p] == deleteWindow) window.takesDeleteWindow = true;
        }
        XFree(protocols);
      }
      windows->push_back(window);
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return true;
}

bool SendCloseRequest(const std::string& name, unsigned long window, std::string* error) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    *error = "cannot open display " + name;
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // The result says only that the request could be sent, not that the application closed.
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  // Waits until the server has processed the request before the connection is closed.
  XSync(display, False);
  XCloseDisplay(display);
  if (!sent) *error = "XSendEvent failed";
  return sent != 0;
}

#else

// Without X11 the functions still exist and fail with a reason, so the tests link unchanged and
// can ask here before looking at windows.
bool HaveX11() { return false; }

bool ListTopLevelWindows(const std::string&, std::vector<TopLevelWindow>*, std::string* error) {
  *error = "the tests were built without X11";
  return false;
}

bool SendCloseRequest(const std::string&, unsigned long, std::string* error) {
  *error = "the tests were built without X11";
  return false;
}

#endif

}  // namespace e2e
