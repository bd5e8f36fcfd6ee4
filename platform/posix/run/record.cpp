// The record of a run (see record.h): one JSON object per line, appended to
// the host file in BOOTSTRAP_RECORD, each line in one write so that lines
// of runs appending at the same time never mix. Every line holds the run's
// id, the time and the event; what only the end of a phase tells (the
// copies into a destination folder, told when the walk leaves the folder)
// is held until then, so that the record has a line per folder and per
// failure, never a line per file.
//
// Locking: g_recordLock guards the record's state, g_state; every hook takes it
// for its whole work, so that the hooks may be called from any thread, in
// which case their lines follow the order in which they took it. g_on is
// read without it, to pass over the hooks cheaply when there is no record.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "platform/posix/files/device_path.h"
#include "platform/posix/run/notes.h"
#include "platform/posix/run/program.h"
#include "platform/posix/run/progress.h"
#include "platform/posix/run/record.h"
#include "platform/posix/run/time_scale.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"
#include "platform/posix/support/thread_annotations.h"

#ifndef BOOTSTRAP_VERSION
#define BOOTSTRAP_VERSION "unknown"
#endif

namespace host {

namespace record {

namespace {

using program::kCopyFailure;
using program::kExecutable;
using program::kInstallation;
using program::kStaging;

// The copies into one destination folder.
struct FolderCopies {
  std::wstring folder;
  bool created = false;
  int64_t files = 0;
  int64_t bytes = 0;
};

enum class Wait { kNotBegun, kWaiting, kOver };
// The run's lock: not asked for yet, taken, found taken by another run, or
// not to be had.
enum class RunLock { kNotAsked, kTaken, kOtherRun, kFailed };

struct State {
  Fd file;                  // the record, open for appending
  std::string path;         // BOOTSTRAP_RECORD, for the note
  std::string run;          // the run's id
  std::string torn;         // written before the first line: "\n" when the
                            // record's last line has no end
  struct timespec started = {};

  bool noDeviceRoot = false;  // the root is no folder: no run
  RunLock runLock = RunLock::kNotAsked;
  Wait wait = Wait::kNotBegun;
  struct timespec firstProbe = {};
  int64_t probes = 0;
  DWORD lastProbeCode = ERROR_SUCCESS;  // of the last probe that failed
  const char* closeRequest = "none";
  bool gaveUp = false;

  bool stagedFolder = false;
  // The copies of the destination folders that the walk is in, outermost
  // first, each folder within the one before it; the last is the folder of
  // the latest copy or creation. The walk goes depth first and never comes
  // back to a folder it has left, so a folder's line is written as soon as
  // a copy or a creation lands outside it, and the record holds no more
  // folders than the tree is deep, however many it has.
  std::vector<FolderCopies> openFolders;
  bool copiesWritten = false;
  // The source whose copy failed last, its failed attempts in a row and the
  // code of the last.
  std::wstring failing;
  int64_t attempts = 0;
  DWORD failingCode = ERROR_SUCCESS;

  int64_t filesCopied = 0, bytesCopied = 0, copyFailures = 0, foldersNotCopied = 0;
  bool removalBegun = false;
  int64_t left = 0;  // files and folders the removal left
  bool launchTried = false, launchedOk = false;
  pid_t pid = -1;
};

Mutex g_recordLock;
State g_state GUARDED_BY(g_recordLock);
std::atomic<bool> g_on{false};

// What the wait and the update decision met, for the notes that tell a
// cause the boxes do not: kept whether or not there is a record. The
// program makes these calls on its one thread; being atomic, they need no
// lock from any other.
std::atomic<DWORD> g_lastProbeCode{ERROR_SUCCESS};  // of the last failed probe
std::atomic<bool> g_probeFailed{false};             // a probe failed, none succeeded
std::atomic<bool> g_stagingFolder{false};           // the staging folder is a folder

// Keeps the thread's last error and errno across a hook, and ends the
// record rather than the process when memory runs short.
class Preserved {
 public:
  Preserved() : lastError_(GetLastError()), errno_(errno) {}
  ~Preserved() {
    SetLastError(lastError_);
    errno = errno_;
  }
  Preserved(const Preserved&) = delete;
  Preserved& operator=(const Preserved&) = delete;

 private:
  DWORD lastError_;
  int errno_;
};

void GiveUpRecordLocked(int error) REQUIRES(g_recordLock);

template <typename Body>
void Hook(Body body) EXCLUDES(g_recordLock) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  Preserved preserved;
  MutexLock hold(&g_recordLock);
  if (!g_state.file.valid()) return;
  try {
    body();
  } catch (const std::bad_alloc&) {
    GiveUpRecordLocked(ENOMEM);
  }
}

int64_t MsBetween(const struct timespec& from, const struct timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
         (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec) / 1000000;
}

struct timespec Now() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// "2024-05-01T12:00:00.123Z"
std::string UtcTime() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc = {};
  gmtime_r(&now.tv_sec, &utc);
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           now.tv_nsec / 1000000);
  return text;
}

// Sixteen hexadecimal digits, random where the kernel gives randomness.
std::string RunId() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    const struct timespec now = Now();
    value = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(now.tv_sec) << 20 ^
            static_cast<uint64_t>(now.tv_nsec);
  }
  char text[20];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The system's text for code, as FormatMessageW gives it; empty when it
// has none.
std::wstring SystemText(DWORD code) {
  WCHAR text[512] = {};
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, 512, nullptr) == 0) {
    return L"";
  }
  return text;
}

// One line of the record, its fields in the order added.
class Line {
 public:
  Line(const State& state, const char* event) {
    text_ = "{\"run\":\"" + state.run + "\",\"time\":\"" + UtcTime() + "\",\"event\":\"" + event +
            "\"";
  }
  Line& Text(const char* key, const std::wstring& value) {
    return Raw(key, JsonString(value));
  }
  Line& Word(const char* key, const char* value) {
    return Raw(key, std::string("\"") + value + "\"");
  }
  Line& Number(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }
  Line& Flag(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  Line& Real(const char* key, double value) {
    char text[40];
    snprintf(text, sizeof text, "%.15g", value);
    return Raw(key, text);
  }
  // The code and its system text.
  Line& Failure(DWORD code) {
    return Number("code", static_cast<int64_t>(code)).Text("text", SystemText(code));
  }
  std::string Done() const { return text_ + "}\n"; }

 private:
  Line& Raw(const char* key, const std::string& value) {
    text_ += std::string(",\"") + key + "\":" + value;
    return *this;
  }
  std::string text_;
};

void NoteRecordUnwritable(const std::string& path, const std::wstring& reason) {
  WriteNote(L"the record " + HostText(path.c_str()) + L" cannot be written (" + reason +
            L"); the run goes on without it");
}
void NoteRecordUnwritable(const std::string& path, int error) {
  NoteRecordUnwritable(path, HostText(strerror(error)));
}

// Says once that the record cannot be written, and stops writing it.
void GiveUpRecordLocked(int error) REQUIRES(g_recordLock) {
  NoteRecordUnwritable(g_state.path, error);
  g_state.file = Fd();
  g_on.store(false, std::memory_order_relaxed);
}

void WriteLocked(const Line& line) REQUIRES(g_recordLock) {
  if (!g_state.file.valid()) return;
  const std::string text = g_state.torn + line.Done();
  const int error = WriteAll(g_state.file.get(), text.data(), text.size());
  if (error != 0) {
    GiveUpRecordLocked(error);
    return;
  }
  g_state.torn.clear();
}

// Whether the regular file at path, open as fd, ends in the middle of a
// line: a run that ran out of disk space left it so.
bool EndsTorn(const std::string& path, int fd) {
  struct stat status, again;
  if (g_system.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    return false;
  }
  Fd reader(RetryAfterSignal([&] {
    return g_system.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
  }));
  char last = '\n';
  if (!reader.valid() || g_system.fstat(reader.get(), &again) != 0 ||
      again.st_ino != status.st_ino || again.st_dev != status.st_dev ||
      g_system.lseek(reader.get(), -1, SEEK_END) < 0 ||
      RetryAfterSignal([&] { return g_system.read(reader.get(), &last, 1); }) != 1) {
    return false;
  }
  return last != '\n';
}

// Why the record open at fd may not be written, or an empty text when it
// may: only a regular file of a single name that belongs to the account
// running the program (or that the open created) takes its lines. The
// record may be named in a folder that others can write (a world-writable
// sticky folder): whatever another account planted under its name there,
// a link to a file of its choice, a file of its own whose lines it may
// later rewrite, a FIFO that is never read, is left alone.
std::wstring RefusalOf(int fd) {
  struct stat status;
  if (g_system.fstat(fd, &status) != 0) return HostText(strerror(errno));
  if (!S_ISREG(status.st_mode)) return L"it is no regular file";
  if (status.st_uid != geteuid()) return L"it belongs to another account";
  if (status.st_nlink != 1) return L"it has other names (hard links)";
  return std::wstring();
}

// Opens the record at path for appending: never through a symbolic link,
// never waiting for a reader of a FIFO or on any other kind of file, never
// becoming a terminal's controlling process. The file it creates takes mode
// 0644, whatever the umask.
void OpenLocked(const std::string& path) REQUIRES(g_recordLock) {
  g_state.path = path;
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int fd = RetryAfterSignal(
      [&] { return g_system.open(path.c_str(), flags | O_CREAT | O_EXCL, 0644); });
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) {
    fd = RetryAfterSignal([&] { return g_system.open(path.c_str(), flags, 0); });
  }
  if (fd < 0) {
    if (errno == ELOOP) {
      NoteRecordUnwritable(path, L"it is a symbolic link, which is not followed");
    } else {
      NoteRecordUnwritable(path, errno);
    }
    return;
  }
  Fd file(fd);
  const std::wstring refusal = RefusalOf(fd);
  if (!refusal.empty()) {
    NoteRecordUnwritable(path, refusal);
    return;
  }
  if (created) g_system.fchmod(fd, 0644);
  g_state.file = std::move(file);
  const int now = g_system.fcntl(fd, F_GETFL, 0);
  if (now >= 0) g_system.fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  if (EndsTorn(path, fd)) g_state.torn = "\n";
  g_on.store(true, std::memory_order_relaxed);
}

// The device root as named: BOOTSTRAP_DEVICE_ROOT, else the current folder.
std::wstring DeviceRootName() {
  const char* root = getenv("BOOTSTRAP_DEVICE_ROOT");
  if (root != nullptr && root[0] != '\0') return HostText(root);
  char folder[4096];
  return getcwd(folder, sizeof folder) != nullptr ? HostText(folder) : L".";
}

// The device root as the lines about it name it: its path, and how it was
// chosen when BOOTSTRAP_DEVICE_ROOT does not name it.
std::wstring DeviceRootWhich(const std::wstring& root) {
  const char* named = getenv("BOOTSTRAP_DEVICE_ROOT");
  if (named != nullptr && named[0] != '\0') return L"the device root " + root;
  return std::wstring(L"the device root (the current folder, BOOTSTRAP_DEVICE_ROOT being ") +
         (named == nullptr ? L"unset" : L"empty") + L") " + root;
}

// Why the device root is no folder that a run can use, as a text; empty
// when it is one.
std::wstring RootProblem() {
  const char* named = getenv("BOOTSTRAP_DEVICE_ROOT");
  const char* path = named != nullptr && named[0] != '\0' ? named : ".";
  struct stat status;
  if (stat(path, &status) != 0) {
    const int error = errno;
    if (error == ENOENT) return L"does not exist";
    return L"cannot be reached (" + HostText(strerror(error)) + L")";
  }
  if (!S_ISDIR(status.st_mode)) return L"is no folder";
  Resolved place;
  if (!ResolveDevicePath(L"\\", &place)) return L"is a folder that cannot be opened";
  return L"";
}

// Whether the device root holds the installation folder; says in a note
// when it does not, naming a link that stands in its way as such.
bool CheckInstallation(const std::wstring& which) {
  const std::wstring after =
      L"; the run goes on as on a device without Corvantix: it waits for Corvantix to exit and "
      L"then gives up";
  for (const wchar_t* folder : {L"\\Program Files", kInstallation}) {
    Resolved place;
    if (ResolveDevicePath(folder, &place) && place.exists && S_ISLNK(place.status.st_mode)) {
      WriteNote(which + L" holds " + (folder == kInstallation ? L"Program Files/Corvantix" : L"Program Files") +
                L" as a symbolic link, which is not followed" + after);
      return false;
    }
  }
  Resolved place;
  if (!ResolveDevicePath(kInstallation, &place) || !place.exists ||
      !S_ISDIR(place.status.st_mode)) {
    WriteNote(which + L" holds no Program Files/Corvantix folder" + after);
    return false;
  }
  return true;
}

void WriteFolderLocked(const FolderCopies& copies) REQUIRES(g_recordLock) {
  WriteLocked(Line(g_state, "copied")
                  .Text("folder", copies.folder)
                  .Flag("created", copies.created)
                  .Number("files", copies.files)
                  .Number("bytes", copies.bytes));
}

// Whether the device path of length characters at path is folder or lies
// within it.
bool Holds(const std::wstring& folder, const wchar_t* path, size_t length) {
  return folder.size() <= length && folder.compare(0, folder.size(), path, folder.size()) == 0 &&
         (folder.size() == length || path[folder.size()] == L'\\');
}

// The copies of the folder of destination (its first length characters);
// the line of each folder that the walk has left on its way there is
// written.
FolderCopies& FolderOfLocked(const wchar_t* destination, size_t length) REQUIRES(g_recordLock) {
  std::vector<FolderCopies>& open = g_state.openFolders;
  while (!open.empty() && !Holds(open.back().folder, destination, length)) {
    WriteFolderLocked(open.back());
    open.pop_back();
  }
  if (open.empty() || open.back().folder.size() != length) {
    open.push_back(FolderCopies());
    open.back().folder.assign(destination, length);
  }
  return open.back();
}

// The copy is over: a line for each destination folder still open,
// innermost first, as the walk left them.
void WriteCopiesLocked() REQUIRES(g_recordLock) {
  if (g_state.copiesWritten) return;
  g_state.copiesWritten = true;
  std::vector<FolderCopies>& open = g_state.openFolders;
  for (; !open.empty(); open.pop_back()) WriteFolderLocked(open.back());
}

void EndWaitLocked(bool released) REQUIRES(g_recordLock) {
  if (g_state.wait != Wait::kWaiting) return;
  g_state.wait = Wait::kOver;
  g_state.gaveUp = !released;
  Line line(g_state, "wait");
  line.Number("probes", g_state.probes)
      .Word("close_request", g_state.closeRequest)
      .Number(released ? "released_after_ms" : "gave_up_after_ms",
              MsBetween(g_state.firstProbe, Now()));
  // Why the last probe failed: a program holding the executable, or
  // something that no wait can end.
  if (!released && g_state.probes > 0) line.Failure(g_state.lastProbeCode);
  WriteLocked(line);
}

const char* OutcomeLocked() REQUIRES(g_recordLock) {
  if (g_state.noDeviceRoot) return "no-device-root";
  if (g_state.runLock == RunLock::kOtherRun) return "already-running";
  if (g_state.runLock == RunLock::kFailed) return "lock-failed";
  if (g_state.wait != Wait::kOver || g_state.gaveUp) return "gave-up";
  if (g_state.stagedFolder && !g_state.removalBegun) return "update-kept";
  if (g_state.left > 0) return "staging-left";
  if (g_state.launchTried && !g_state.launchedOk) return "launch-failed";
  if (!g_state.stagedFolder) return "nothing-staged";
  return "updated";
}

bool SameText(const wchar_t* a, const wchar_t* b) {
  return a != nullptr && b != nullptr && wcscmp(a, b) == 0;
}

}  // namespace

std::string JsonString(const std::wstring& text) {
  return "\"" + ShownText(text, ShownForm::kJson) + "\"";
}

bool Start() {
  Preserved preserved;
  try {
    const std::wstring root = DeviceRootName();
    const std::wstring which = DeviceRootWhich(root);
    const std::wstring problem = RootProblem();
    if (!problem.empty()) {
      WriteError(which + L" " + problem + L"; no run: point BOOTSTRAP_DEVICE_ROOT at the "
                 L"folder that stands for the device");
    }
    const bool installation = problem.empty() && CheckInstallation(which);
    const char* path = getenv("BOOTSTRAP_RECORD");
    if (path == nullptr || path[0] == '\0') return problem.empty();
    MutexLock hold(&g_recordLock);
    g_state = State();
    g_state.run = RunId();
    g_state.started = Now();
    OpenLocked(path);
    WriteLocked(Line(g_state, "start")
                    .Word("version", BOOTSTRAP_VERSION)
                    .Number("pid", getpid())
                    .Text("device_root", root)
                    .Real("time_scale", TimeScale())
                    .Flag("installation", installation));
    if (!problem.empty()) {
      g_state.noDeviceRoot = true;
      WriteLocked(Line(g_state, "no-device-root").Text("problem", problem));
    }
    return problem.empty();
  } catch (const std::bad_alloc&) {
    WriteNote(L"the record cannot be begun (out of memory); the run goes on without it");
    return true;
  }
}

void End() {
  Hook([]() REQUIRES(g_recordLock) {
    EndWaitLocked(false);
    WriteCopiesLocked();
    WriteLocked(Line(g_state, "end")
                    .Word("outcome", OutcomeLocked())
                    .Number("duration_ms", MsBetween(g_state.started, Now()))
                    .Number("files_copied", g_state.filesCopied)
                    .Number("bytes_copied", g_state.bytesCopied)
                    .Number("copy_failures", g_state.copyFailures)
                    .Number("folders_not_copied", g_state.foldersNotCopied)
                    .Number("left", g_state.left));
    g_state.file = Fd();
    g_on.store(false, std::memory_order_relaxed);
  });
}

HANDLE MutexOpened(HANDLE mutex) {
  const DWORD code = GetLastError();
  const RunLock found = mutex == nullptr                ? RunLock::kFailed
                        : code == ERROR_ALREADY_EXISTS ? RunLock::kOtherRun
                                                        : RunLock::kTaken;
  {
    Preserved preserved;
    try {
      if (found == RunLock::kOtherRun) {
        WriteNote(L"another run is going on the device root " + DeviceRootName() +
                  L"; this one ends at once, touching and starting nothing");
      } else if (found == RunLock::kFailed) {
        WriteNote(L"the run's lock on the device root " + DeviceRootName() +
                  L" cannot be taken (" + SystemText(code) + L"); the run ends at once, "
                  L"touching and starting nothing");
      }
    } catch (const std::bad_alloc&) {
      // No memory for the note: the record still says it.
    }
  }
  Hook([&]() REQUIRES(g_recordLock) {
    g_state.runLock = found;
    if (found == RunLock::kOtherRun) WriteLocked(Line(g_state, "already-running"));
    if (found == RunLock::kFailed) WriteLocked(Line(g_state, "lock-failed").Failure(code));
  });
  return mutex;
}

FILE* Probed(const wchar_t* path, FILE* opened) {
  if (!SameText(path, kExecutable)) return opened;
  const DWORD code = GetLastError();
  if (opened == nullptr) {
    g_lastProbeCode.store(code, std::memory_order_relaxed);
    g_probeFailed.store(true, std::memory_order_relaxed);
  } else {
    g_probeFailed.store(false, std::memory_order_relaxed);
  }
  progress::Probed(opened != nullptr);
  Hook([&]() REQUIRES(g_recordLock) {
    if (g_state.wait == Wait::kOver) return;
    if (g_state.wait == Wait::kNotBegun) {
      g_state.wait = Wait::kWaiting;
      g_state.firstProbe = Now();
    }
    ++g_state.probes;
    if (opened == nullptr) g_state.lastProbeCode = code;
    if (opened != nullptr) EndWaitLocked(true);
  });
  return opened;
}

DWORD Looked(const wchar_t* path, DWORD attributes) {
  if (SameText(path, kStaging)) {
    g_stagingFolder.store(attributes != INVALID_FILE_ATTRIBUTES &&
                              (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                          std::memory_order_relaxed);
  }
  Hook([&]() REQUIRES(g_recordLock) {
    if (!SameText(path, kStaging)) return;
    const char* found = attributes == INVALID_FILE_ATTRIBUTES             ? "none"
                        : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "folder"
                                                                        : "not-a-folder";
    g_state.stagedFolder = found[0] == 'f';
    WriteLocked(Line(g_state, "staging").Text("folder", kStaging).Word("found", found));
  });
  return attributes;
}

HWND WindowLookedUp(HWND window) {
  Hook([&]() REQUIRES(g_recordLock) {
    if (g_state.wait == Wait::kWaiting) g_state.closeRequest = window ? "not-delivered" : "no-window";
  });
  return window;
}

BOOL CloseRequested(BOOL posted) {
  Hook([&]() REQUIRES(g_recordLock) {
    if (g_state.wait == Wait::kWaiting) g_state.closeRequest = posted ? "posted" : "not-delivered";
  });
  return posted;
}

BOOL FolderCreated(const wchar_t* path, BOOL created) {
  Hook([&]() REQUIRES(g_recordLock) {
    if (created && path != nullptr) FolderOfLocked(path, wcslen(path)).created = true;
  });
  return created;
}

BOOL CopyEnded(const wchar_t* source, BOOL copied) {
  const DWORD code = GetLastError();
  progress::CopyEnded(source, copied != FALSE);
  Hook([&]() REQUIRES(g_recordLock) {
    if (copied || source == nullptr) return;
    if (g_state.failing != source) {
      g_state.failing = source;
      g_state.attempts = 0;
    }
    ++g_state.attempts;
    g_state.failingCode = code;
  });
  return copied;
}

void Copied(const wchar_t* source, const wchar_t* destination, int64_t bytes) {
  Hook([&]() REQUIRES(g_recordLock) {
    if (!g_state.failing.empty() && SameText(source, g_state.failing.c_str())) g_state.failing.clear();
    const size_t cut = LastSeparator(destination);
    FolderCopies& copies = FolderOfLocked(destination, cut == std::wstring::npos ? 0 : cut);
    ++copies.files;
    copies.bytes += bytes;
    ++g_state.filesCopied;
    g_state.bytesCopied += bytes;
  });
}

namespace {

// A deletion of the removal: the copy is over; what it left gets a line
// of event, its path under key.
BOOL Removal(const char* event, const char* key, const wchar_t* path, BOOL done) {
  const DWORD code = GetLastError();
  Hook([&]() REQUIRES(g_recordLock) {
    WriteCopiesLocked();
    g_state.removalBegun = true;
    if (done) return;
    ++g_state.left;
    WriteLocked(Line(g_state, event).Text(key, path ? path : L"").Failure(code));
  });
  return done;
}

}  // namespace

BOOL FileDeleted(const wchar_t* path, BOOL deleted) {
  return Removal("file-left", "file", path, deleted);
}

BOOL FolderRemoved(const wchar_t* path, BOOL removed) {
  return Removal("folder-left", "folder", path, removed);
}

void Started(pid_t pid) {
  Hook([&]() REQUIRES(g_recordLock) { g_state.pid = pid; });
}

BOOL Launched(BOOL launched) {
  const DWORD code = GetLastError();
  Hook([&]() REQUIRES(g_recordLock) {
    WriteCopiesLocked();
    g_state.launchTried = true;
    g_state.launchedOk = launched != FALSE;
    Line line(g_state, "launch");
    if (launched) {
      line.Number("pid", g_state.pid);
    } else {
      line.Failure(code);
    }
    WriteLocked(line);
  });
  return launched;
}

HANDLE Listed(const wchar_t* pattern, HANDLE listing) {
  const DWORD code = GetLastError();
  // Only the staging folder's own listing: a subfolder's failure has its
  // box, and a staging folder that is none was said as not found.
  if (listing != INVALID_HANDLE_VALUE || pattern == nullptr ||
      !g_stagingFolder.load(std::memory_order_relaxed) ||
      !SameText(pattern, (std::wstring(kStaging) + L"\\*.*").c_str()) ||
      code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) {
    return listing;
  }
  {
    Preserved preserved;
    try {
      WriteNote(std::wstring(L"the staging folder ") + kStaging + L" cannot be listed: " +
                SystemText(code) + L" (code " + std::to_wstring(code) +
                L"); nothing was copied, and it is kept");
    } catch (const std::bad_alloc&) {
      // The note is lost; the record below may still say it.
    }
  }
  Hook([&]() REQUIRES(g_recordLock) {
    ++g_state.foldersNotCopied;
    WriteLocked(Line(g_state, "staging-not-listed").Text("folder", kStaging).Failure(code));
  });
  return listing;
}

void BeforeBox(const wchar_t* caption, const wchar_t* text) {
  const DWORD code = GetLastError();
  // The give-up: every probe failed. Where the last did not fail for a
  // program holding the executable, no wait could have ended it. A missing
  // installation folder was said at the start.
  if (g_probeFailed.exchange(false, std::memory_order_relaxed)) {
    const DWORD probe = g_lastProbeCode.load(std::memory_order_relaxed);
    if (probe != ERROR_SHARING_VIOLATION && probe != ERROR_PATH_NOT_FOUND) {
      Preserved preserved;
      try {
        WriteNote(L"no program holds " + std::wstring(kExecutable) +
                  L", but it cannot be opened for writing: " + SystemText(probe) + L" (code " +
                  std::to_wstring(probe) + L"); nothing was copied or started");
      } catch (const std::bad_alloc&) {
        // The note is lost; the record's wait line still says it.
      }
    }
  }
  Hook([&]() REQUIRES(g_recordLock) {
    if (g_state.wait == Wait::kWaiting) {
      EndWaitLocked(false);
      return;
    }
    if (!SameText(text, kCopyFailure) || caption == nullptr) return;
    if (!g_state.failing.empty() && g_state.failing == caption) {
      ++g_state.copyFailures;
      WriteLocked(Line(g_state, "copy-failed")
                      .Text("file", caption)
                      .Number("attempts", g_state.attempts)
                      .Failure(g_state.failingCode));
      g_state.failing.clear();
    } else {
      // A folder whose listing failed: the last error is the listing's.
      ++g_state.foldersNotCopied;
      WriteLocked(Line(g_state, "folder-not-copied").Text("folder", caption).Failure(code));
    }
  });
}

}  // namespace record
}  // namespace host
