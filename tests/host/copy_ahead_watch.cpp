// The copy-ahead seen through the system call table (see copy_ahead_watch.h).
#include "tests/host/copy_ahead_watch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/support/system_calls.h"
#include "tests/host/allocation_faults.h"

namespace watch {

// Puts replacements into the system call table so that a test can hold, fail and count what the
// copy-ahead's worker threads do. Install saves the old table and resets the shared state.
// CreateThread then starts each worker through Trampoline, which sets this thread-local flag, and
// the other replacements use it to tell workers from other threads before they pass the call to
// the saved table. Uninstall has to come last, as it waits for the workers before it restores the
// table.
thread_local bool t_worker = false;
std::atomic<bool> g_failWorkerAllocations{false};
std::atomic<int> g_threadsAsked{0};
std::atomic<int> g_refuseThreadsFrom{0};
std::atomic<int> g_threadsRunning{0};
std::atomic<int> g_copyError{0};
std::atomic<int> g_copyFailures{0};
std::atomic<bool> g_sourcesNew{false};
std::atomic<int> g_sourcesLookedAt{0};
std::function<void(int)> g_beforeDuplicate;

namespace {

host::SystemCalls g_saved;  // the table before: what the replacements call

std::mutex g_gateLock;
std::condition_variable g_gateOpened;
bool g_gateClosed = false;
int g_waiting = 0;

std::mutex g_madeLock;
std::set<std::string> g_made;       // the copies the workers made
std::set<std::string> g_unflushed;  // those of them not flushed since
size_t g_ownFlushes = 0;            // the workers' flushes of their copies
size_t g_fileSystemFlushes = 0;     // syncfs calls that succeeded
size_t g_workerFileSystemFlushes = 0;  // those of them made on a worker
size_t g_linkedUnflushed = 0;       // names given to copies not flushed

// The identity of the open file fd, which no later file shares: its file
// handle (the inode's number and generation), else its numbers and time.
std::string Identity(int fd) {
  alignas(struct file_handle) char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  struct file_handle* handle = reinterpret_cast<struct file_handle*>(buffer);
  // On entry this is the room in the buffer; on success the call sets it to the size really used,
  // which the next return relies on.
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (name_to_handle_at(fd, "", handle, &mount, AT_EMPTY_PATH) == 0) {
    // Takes the header as well as the handle, by length since the bytes may hold zeros: an 8-byte
    // handle after the 8-byte header gives a 16-byte string.
    return std::string(buffer, sizeof(struct file_handle) + handle->handle_bytes);
  }
  struct stat status;
  if (fstat(fd, &status) != 0) return std::string();
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
         std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

struct Start {
  void* (*start)(void*);
  void* argument;
};

void* Run(const Start& start) {
  if (!g_failWorkerAllocations) return start.start(start.argument);
  FailedAllocation failing(1, true);
  return start.start(start.argument);
}

void* Trampoline(void* argument) {
  // Copied to the stack so that the heap object, owned by this thread, is freed before the
  // worker's own code runs.
  const Start start = *static_cast<Start*>(argument);
  delete static_cast<Start*>(argument);
  t_worker = true;
  void* result = Run(start);
  t_worker = false;
  // Comes after the worker's function has returned, so a count of zero means that none is still
  // inside it.
  --g_threadsRunning;
  return result;
}

int CreateThread(pthread_t* thread, void* (*start)(void*), void* argument, const char* name) {
  // Other threads (those that flush and close in the background, say) are
  // not the copy-ahead's.
  if (strcmp(name, host::copy_ahead::kWorkerName) != 0) {
    return g_saved.create_thread(thread, start, argument, name);
  }
  const int asked = ++g_threadsAsked;
  if (g_refuseThreadsFrom != 0 && asked >= g_refuseThreadsFrom) return EAGAIN;
  ++g_threadsRunning;
  const int error = g_saved.create_thread(thread, Trampoline, new Start{start, argument}, name);
  if (error != 0) --g_threadsRunning;
  return error;
}

// A worker's read of a source waits while the gate is closed.
void PassGate() {
  std::unique_lock<std::mutex> hold(g_gateLock);
  if (!g_gateClosed) return;
  ++g_waiting;
  // Waiting releases the lock, so further workers can queue and OpenGate can get in; the condition
  // guards against spurious wakeups.
  g_gateOpened.wait(hold, [] { return !g_gateClosed; });
  --g_waiting;
}

// The workers' data copies fail with g_copyError.
bool CopyFails() {
  const int error = g_copyError.load();
  if (error == 0) return false;
  ++g_copyFailures;
  errno = error;
  return true;
}

ssize_t CopyFileRange(int from, off_t* fromOffset, int to, off_t* toOffset, size_t size,
                      unsigned flags) {
  if (t_worker) {
    // The gate comes before the error check, so an error set while a worker is held here applies
    // once it is let go.
    PassGate();
    if (CopyFails()) return -1;
  }
  return g_saved.copy_file_range(from, fromOffset, to, toOffset, size, flags);
}

ssize_t Read(int fd, void* buffer, size_t size) {
  if (t_worker) PassGate();
  return g_saved.read(fd, buffer, size);
}

ssize_t Write(int fd, const void* buffer, size_t size) {
  if (t_worker && CopyFails()) return -1;
  return g_saved.write(fd, buffer, size);
}

// The unnamed file that this worker opened last, while its copy is not
// counted as made yet.
thread_local int t_unnamed = -1;

// Counts the worker's copy open at fd as made; one not flushed by itself
// yet is unflushed.
void NoteMade(int fd, bool flushed) {
  SparedAllocations spared;
  const std::string identity = Identity(fd);
  std::lock_guard<std::mutex> hold(g_madeLock);
  g_made.insert(identity);
  if (!flushed) g_unflushed.insert(identity);
  if (fd == t_unnamed) t_unnamed = -1;
}

int OpenAt2(int dir, const char* path, const struct open_how* how, size_t size) {
  const int result = g_saved.openat2(dir, path, how, size);
  if (t_worker && result >= 0 && (how->flags & O_TMPFILE) == O_TMPFILE) t_unnamed = result;
  return result;
}
int OpenAt(int dir, const char* path, int flags, mode_t mode) {
  const int result = g_saved.openat(dir, path, flags, mode);
  if (t_worker && result >= 0 && (flags & O_TMPFILE) == O_TMPFILE) t_unnamed = result;
  return result;
}

// A worker's copy is made once its data is written and it has its
// permission bits: when it is given them, or, where it was made with them,
// when it is flushed by itself or its source is looked at again after the
// copy, whichever comes first.
int Fchmod(int fd, mode_t mode) {
  const int result = g_saved.fchmod(fd, mode);
  if (t_worker && result == 0) NoteMade(fd, false);
  return result;
}

int Fsync(int fd) {
  const int result = g_saved.fsync(fd);
  if (t_worker && result == 0 && fd == t_unnamed) NoteMade(fd, true);
  if (result == 0) {
    SparedAllocations spared;
    const std::string identity = Identity(fd);
    std::lock_guard<std::mutex> hold(g_madeLock);
    if (g_made.count(identity) != 0 && t_worker) ++g_ownFlushes;
    g_unflushed.erase(identity);
  }
  return result;
}

// A flush of the whole file system puts every copy made before it on disk
// (the tests' files all lie on one).
int Syncfs(int fd) {
  std::set<std::string> before;
  {
    SparedAllocations spared;
    std::lock_guard<std::mutex> hold(g_madeLock);
    before = g_unflushed;
  }
  const int result = g_saved.syncfs(fd);
  if (result == 0) {
    SparedAllocations spared;
    std::lock_guard<std::mutex> hold(g_madeLock);
    ++g_fileSystemFlushes;
    if (t_worker) ++g_workerFileSystemFlushes;
    for (const std::string& identity : before) g_unflushed.erase(identity);
  }
  return result;
}

// A name given to an unnamed file (AT_EMPTY_PATH, or its /proc path).
int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  int fd = -1;
  const char kProc[] = "/proc/self/fd/";
  if ((flags & AT_EMPTY_PATH) != 0 && from[0] == '\0') {
    fd = fromDir;
  } else if (strncmp(from, kProc, sizeof kProc - 1) == 0) {
    fd = atoi(from + sizeof kProc - 1);
  }
  if (fd >= 0) {
    SparedAllocations spared;
    const std::string identity = Identity(fd);
    std::lock_guard<std::mutex> hold(g_madeLock);
    if (g_unflushed.count(identity) != 0) ++g_linkedUnflushed;
  }
  return g_saved.linkat(fromDir, from, toDir, to, flags);
}

int Fstat(int fd, struct stat* status) {
  const int result = g_saved.fstat(fd, status);
  if (t_worker && result == 0 && S_ISREG(status->st_mode) && t_unnamed >= 0 && fd != t_unnamed) {
    NoteMade(t_unnamed, false);
  }
  if (t_worker && result == 0 && S_ISREG(status->st_mode)) {
    if (g_sourcesNew) clock_gettime(CLOCK_REALTIME, &status->st_ctim);
    ++g_sourcesLookedAt;
  }
  return result;
}

// A worker's look at a file by name, before it opens it.
int Statx(int dir, const char* path, int flags, unsigned mask, struct statx* status) {
  const int result = g_saved.statx(dir, path, flags, mask, status);
  if (t_worker && result == 0 && S_ISREG(status->stx_mode)) {
    if (g_sourcesNew) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      status->stx_ctime.tv_sec = now.tv_sec;
      status->stx_ctime.tv_nsec = static_cast<uint32_t>(now.tv_nsec);
    }
    ++g_sourcesLookedAt;
  }
  return result;
}

int Fcntl(int fd, int command, long argument) {
  // Runs on the calling thread just before the real duplication. The hook is read without a lock,
  // so set it while no other thread can be duplicating.
  if (!t_worker && command == F_DUPFD_CLOEXEC && g_beforeDuplicate) g_beforeDuplicate(fd);
  return g_saved.fcntl(fd, command, argument);
}

}  // namespace

void Install() {
  g_saved = host::g_system;
  g_threadsAsked = 0;
  g_refuseThreadsFrom = 0;
  g_threadsRunning = 0;
  g_copyError = 0;
  g_copyFailures = 0;
  g_sourcesNew = false;
  g_sourcesLookedAt = 0;
  g_failWorkerAllocations = false;
  g_beforeDuplicate = nullptr;
  g_gateClosed = false;
  g_waiting = 0;
  {
    std::lock_guard<std::mutex> hold(g_madeLock);
    g_made.clear();
    g_unflushed.clear();
    g_ownFlushes = 0;
    g_fileSystemFlushes = 0;
    g_workerFileSystemFlushes = 0;
    g_linkedUnflushed = 0;
  }
  host::g_system.create_thread = CreateThread;
  host::g_system.copy_file_range = CopyFileRange;
  host::g_system.read = Read;
  host::g_system.write = Write;
  host::g_system.fsync = Fsync;
  host::g_system.fchmod = Fchmod;
  host::g_system.openat2 = OpenAt2;
  host::g_system.openat = OpenAt;
  host::g_system.syncfs = Syncfs;
  host::g_system.linkat = Linkat;
  host::g_system.fstat = Fstat;
  host::g_system.statx = Statx;
  host::g_system.fcntl = Fcntl;
}

bool Uninstall() {
  host::DropPreparedCopies();
  // Must precede the wait, or a worker held at the gate would keep it going for the full 30
  // seconds.
  OpenGate();
  const bool ended = WorkersEnded();
  // Restored even if the wait timed out; the false result tells the caller that a worker was still
  // counted.
  host::g_system = g_saved;
  return ended;
}

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WorkersEnded() {
  return Eventually([] { return g_threadsRunning.load() == 0; });
}

size_t Made() {
  std::lock_guard<std::mutex> hold(g_madeLock);
  return g_made.size();
}

size_t OwnFlushes() {
  std::lock_guard<std::mutex> hold(g_madeLock);
  return g_ownFlushes;
}

size_t FileSystemFlushes() {
  std::lock_guard<std::mutex> hold(g_madeLock);
  return g_fileSystemFlushes;
}

size_t WorkerFileSystemFlushes() {
  std::lock_guard<std::mutex> hold(g_madeLock);
  return g_workerFileSystemFlushes;
}

size_t LinkedUnflushed() {
  std::lock_guard<std::mutex> hold(g_madeLock);
  return g_linkedUnflushed;
}

bool Prepared(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const std::string identity = Identity(file);
  close(file);
  std::lock_guard<std::mutex> hold(g_madeLock);
  return g_made.count(identity) != 0;
}

void CloseGate() {
  std::lock_guard<std::mutex> hold(g_gateLock);
  g_gateClosed = true;
}

void OpenGate() {
  std::lock_guard<std::mutex> hold(g_gateLock);
  g_gateClosed = false;
  g_gateOpened.notify_all();
}

int Waiting() {
  std::lock_guard<std::mutex> hold(g_gateLock);
  return g_waiting;
}

int UnnamedFilesOpen() {
  int open = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (struct dirent* entry = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // Leaves a byte for the terminator, which readlink does not write. Entries that are not links,
    // such as "." and "..", fail here and are skipped.
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    target[size] = '\0';
    // Linux shows a file made without a name as a path like "/dir/#123 (deleted)"; both marks are
    // required, so an ordinary deleted file is not normally counted.
    if (strstr(target, "/#") != nullptr && strstr(target, "(deleted)") != nullptr) ++open;
  }
  closedir(fds);
  return open;
}

}  // namespace watch
