// File copy: regular files only, into a temporary file beside the
// destination that is flushed to disk and then renamed over it, so that the
// old destination stays whole until the new one is complete. The temporary
// file has no name (O_TMPFILE) while it is written, where the file system
// allows, so that a process that dies meanwhile leaves nothing behind; it is
// named only for the rename, or linked straight to the destination's name
// where nothing stands there. The folder's new entries are flushed to disk
// before anything is deleted, started, or the process ends, and so are the
// entries of the folders that CreateDirectoryW created. A call whose copy
// was prepared ahead (copy_ahead.cpp) only puts that file in place.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/posix/copy_ahead.h"
#include "platform/posix/fault_injection.h"
#include "platform/posix/host.h"

using host::Fail;
using host::FailErrno;
using host::Operation;
using host::testing::CopyStep;

namespace {

// Bytes per copy call: large enough for disk speed, small enough that a
// fault can hit a copy half way.
const size_t kChunk = 1 << 20;
// Temporary files are named "<prefix><pid>.<n>". The prefix holds a "\",
// which no device path component can: the listing never yields such a name
// and no device path can name one, so neither the program nor the sweep of
// dead copies' temporaries below can ever take a device file for one.
const char kTemporaryPrefix[] = ".bootstrap-copy\\";

struct Fault {
  int error = 0;
  int callsToGo = 0;  // calls that pass before the first failure
  bool persistent = false;
  bool armed = false;
  int fired = 0;
};

std::atomic<bool> g_noKernelCopy{false};

std::mutex g_faultLock;
Fault g_faults[3];

// True (with errno set) when a fault makes this call of step fail.
bool FaultHits(CopyStep step) {
  std::lock_guard<std::mutex> hold(g_faultLock);
  Fault& fault = g_faults[static_cast<int>(step)];
  if (!fault.armed) return false;
  if (fault.callsToGo > 0) {
    --fault.callsToGo;
    return false;
  }
  ++fault.fired;
  if (!fault.persistent) fault.armed = false;
  // Error 0: the process dies here, as by kill -9 or a power cut.
  if (fault.error == 0) kill(getpid(), SIGKILL);
  errno = fault.error;
  return true;
}

std::atomic<bool> g_noUnnamed{false};

// The new file beside the destination: its name stays empty while it has
// none.
struct Temporary {
  host::Fd file;
  std::string name;
};

// The kernel's id of this boot (its hexadecimal digits), empty where the
// kernel does not tell it. A temporary's name holds it beside the process
// id: after a power cut or a restart the same process id may belong to
// another program, and the boot tells the two apart.
const std::string& BootId() {
  static const std::string id = [] {
    std::string digits;
    host::Fd file(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[64];
    const ssize_t got = file.valid() ? read(file.get(), text, sizeof text) : -1;
    for (ssize_t i = 0; i < got; ++i) {
      if (isxdigit(static_cast<unsigned char>(text[i]))) digits.push_back(text[i]);
    }
    return digits;
  }();
  return id;
}

// <prefix><boot id>.<pid>.<n>
std::string NextTemporaryName() {
  static std::atomic<unsigned> counter{0};
  return kTemporaryPrefix + BootId() + "." + std::to_string(getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

// True when name is a temporary's name whose copy can no longer rename it:
// made in an earlier boot, or by a process of this boot that is gone.
bool IsStaleTemporary(const std::string& name) {
  const size_t prefix = sizeof kTemporaryPrefix - 1;
  if (name.compare(0, prefix, kTemporaryPrefix) != 0) return false;
  const size_t dot = name.find('.', prefix);
  if (dot == std::string::npos) return false;
  const std::string boot = name.substr(prefix, dot - prefix);
  if (boot.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(name.c_str() + dot + 1, &end, 10);
  if (errno != 0 || pid <= 0 || end == name.c_str() + dot + 1 || *end != '.') return false;
  const char* counter = end + 1;
  if (*counter == '\0' || strspn(counter, "0123456789") != strlen(counter)) return false;
  if (boot != BootId()) return true;
  if (pid == getpid()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Deletes, once per folder and process, the temporary files that a copy
// killed between naming its file and the rename left in folder dir: those
// of processes that are gone, and those of an earlier boot.
std::mutex g_sweptLock;
std::set<std::pair<dev_t, ino_t>> g_swept;

void SweepStaleTemporaries(int dir, const struct stat& folder) {
  {
    std::lock_guard<std::mutex> hold(g_sweptLock);
    if (!g_swept.insert({folder.st_dev, folder.st_ino}).second) return;
  }
  host::Fd listing(host::OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY));
  if (!listing.valid()) return;
  DIR* stream = fdopendir(listing.get());
  if (stream == nullptr) return;
  listing.Release();
  while (struct dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (!IsStaleTemporary(name)) continue;
    struct stat status;
    if (fstatat(dirfd(stream), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      unlinkat(dirfd(stream), name.c_str(), 0);
    }
  }
  closedir(stream);
}

// Creates an empty temporary file in folder dir, unnamed where it can.
// False with errno set.
bool CreateTemporary(int dir, bool unnamed, Temporary* temporary) {
  if (unnamed) {
    temporary->file = host::Fd(host::OpenBeneath(dir, ".", O_WRONLY | O_TMPFILE, 0600));
    if (temporary->file.valid()) return true;
    // EOPNOTSUPP, EISDIR: a file system (or kernel) without unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NextTemporaryName();
    temporary->file =
        host::Fd(host::OpenBeneath(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (temporary->file.valid()) {
      temporary->name = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Links the unnamed file to name in dir. False with errno set (EEXIST when
// something stands there).
bool LinkUnnamed(int file, int dir, const std::string& name) {
  if (linkat(file, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc serves everyone.
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  return linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives an unnamed temporary file a name in dir. False with errno set.
bool NameTemporary(int dir, Temporary* temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = NextTemporaryName();
    if (!LinkUnnamed(temporary->file.get(), dir, name)) {
      if (errno == EEXIST) continue;
      return false;
    }
    temporary->name = name;
    return true;
  }
  return false;
}

// Writes all of data; false with errno set.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written;
    if (FaultHits(CopyStep::kWrite)) {
      written = -1;
    } else {
      written = write(fd, data, size);
    }
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Starts writing out the size bytes just written at *offset of the file
// fd, without waiting, so that the disk works while the next ones are
// copied and the final flush has little left to do. Only a full chunk: a
// shorter one is the file's last, and the flush follows at once. Failures
// are left to that flush to report.
void StartWriteOut(int fd, off_t* offset, size_t size, size_t chunk) {
  if (size == chunk) {
    sync_file_range(fd, *offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  }
  *offset += static_cast<off_t>(size);
}

// Copies what is left of from, of size bytes in all, into to (empty), in
// the kernel where it can; it stops at size or at the end of from, whichever
// comes first. False with the Win32 code in *code.
bool CopyData(int from, int to, off_t size, DWORD* code) {
  bool kernel = !g_noKernelCopy.load(std::memory_order_relaxed);
  off_t written = 0;
  std::unique_ptr<char[]> buffer;  // the fallback's chunk, made when needed
  const size_t bufferSize = 1 << 17;
  for (;;) {
    if (kernel) {
      ssize_t copied;
      if (FaultHits(CopyStep::kWrite)) {
        copied = -1;
      } else {
        copied = copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
      }
      if (copied > 0) {
        StartWriteOut(to, &written, static_cast<size_t>(copied), kChunk);
        if (written >= size) return true;
        continue;
      }
      if (copied == 0) return true;
      if (errno == EINTR) continue;
      // Not between these two files, or not on this kernel: the file
      // offsets stand where the kernel stopped, so read and write go on.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EINVAL) {
        kernel = false;
        continue;
      }
      *code = host::Win32Error(errno, Operation::kWrite);
      return false;
    }
    if (!buffer) buffer.reset(new char[bufferSize]);
    const ssize_t got = read(from, buffer.get(), bufferSize);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      *code = host::Win32Error(errno, Operation::kRead);
      return false;
    }
    if (!WriteAll(to, buffer.get(), static_cast<size_t>(got))) {
      *code = host::Win32Error(errno, Operation::kWrite);
      return false;
    }
    StartWriteOut(to, &written, static_cast<size_t>(got), bufferSize);
    if (written >= size) return true;
  }
}

// Why a file standing at name in dir may not be replaced; ERROR_SUCCESS
// when it may.
DWORD ReplaceRefusal(int dir, const std::string& name, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (S_ISREG(status.st_mode)) {
    if (!host::Writable(status)) return ERROR_ACCESS_DENIED;
    if (host::MayBeRunning(status) && host::RunningExecutable(dir, name)) {
      return ERROR_SHARING_VIOLATION;
    }
  }
  // Anything else (a link, a FIFO) is replaced as itself, never opened.
  return ERROR_SUCCESS;
}

enum class Outcome { kDone, kFailed, kCannotName };

// Puts the temporary file in dir, its data on disk, in place at to: an
// unnamed one straight at the name where nothing stood there at the call,
// else named and renamed over what stands there, which is checked once
// more. kCannotName when an unnamed file could not be given a name, with
// nothing left behind; kFailed with the Win32 code in *code, the
// destination untouched and the temporary file gone.
Outcome Install(int dir, Temporary* temporary, const host::Resolved& to, BOOL failIfExists,
                DWORD* code) {
  auto fail = [&](DWORD failure) {
    if (!temporary->name.empty()) unlinkat(dir, temporary->name.c_str(), 0);
    *code = failure;
    return Outcome::kFailed;
  };
  if (FaultHits(CopyStep::kRename)) return fail(host::Win32Error(errno, Operation::kWrite));
  auto lost = [](int error) { return error == ENOSPC || error == EDQUOT || error == EIO; };
  if (temporary->name.empty() && !to.exists) {
    if (LinkUnnamed(temporary->file.get(), dir, to.name)) return Outcome::kDone;
    // Taken up meanwhile: replaced below, as any destination.
    if (errno == EEXIST && failIfExists) return fail(ERROR_FILE_EXISTS);
    if (lost(errno)) return fail(host::Win32Error(errno, Operation::kWrite));
    if (errno != EEXIST) return Outcome::kCannotName;
  }
  if (temporary->name.empty() && !NameTemporary(dir, temporary)) {
    if (lost(errno)) return fail(host::Win32Error(errno, Operation::kWrite));
    return Outcome::kCannotName;
  }
  if (close(temporary->file.Release()) != 0) {
    return fail(host::Win32Error(errno, Operation::kWrite));
  }
  // The destination may have been taken up meanwhile.
  struct stat now;
  if (fstatat(dir, to.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (failIfExists) return fail(ERROR_FILE_EXISTS);
    const DWORD refusal = ReplaceRefusal(dir, to.name, now);
    if (refusal != ERROR_SUCCESS) return fail(refusal);
  }
  const int renamed =
      failIfExists
          ? renameat2(dir, temporary->name.c_str(), dir, to.name.c_str(), RENAME_NOREPLACE)
          : renameat(dir, temporary->name.c_str(), dir, to.name.c_str());
  if (renamed != 0) return fail(host::Win32Error(errno, Operation::kWrite));
  return Outcome::kDone;
}

// One attempt at the copy of source into the place to, through a temporary
// file (unnamed if asked and possible). kCannotName when an unnamed file
// could not be given a name, with nothing left behind; kFailed with the
// Win32 code in *code, the destination untouched.
Outcome CopyInto(int source, const struct stat& sourceStatus, const host::Resolved& to,
                 BOOL failIfExists, bool unnamed, DWORD* code) {
  const int dir = to.parent.get();
  Temporary temporary;
  if (!CreateTemporary(dir, unnamed, &temporary)) {
    *code = host::Win32Error(errno, Operation::kCreateFile);
    return Outcome::kFailed;
  }
  // Whatever goes wrong from here on, the temporary file goes with it.
  auto fail = [&](DWORD failure) {
    if (!temporary.name.empty()) unlinkat(dir, temporary.name.c_str(), 0);
    *code = failure;
    return Outcome::kFailed;
  };
  if (!CopyData(source, temporary.file.get(), sourceStatus.st_size, code)) return fail(*code);
  if (fchmod(temporary.file.get(), host::CopiedMode(sourceStatus)) != 0) {
    return fail(host::Win32Error(errno, Operation::kWrite));
  }
  if (FaultHits(CopyStep::kSync) || fsync(temporary.file.get()) != 0) {
    return fail(host::Win32Error(errno, Operation::kWrite));
  }
  return Install(dir, &temporary, to, failIfExists, code);
}

// The folder that files were last renamed into, its renames perhaps not yet
// on disk. It is flushed once, when the copies move on to another folder or
// before anything is deleted or started (FlushPendingFolder), rather than
// after every rename: the renames of one folder reach the disk together.
struct PendingFolder {
  host::Fd folder;  // open for reading, as fsync needs
  dev_t device = 0;
  ino_t inode = 0;
};

// The folders that new folders were created in, their new entries perhaps
// not yet on disk: each is flushed once, together with the pending folder of
// the renames. Bounded, so that a tree of many new folders holds few
// descriptors: past the bound the set is flushed early.
using FolderKey = std::pair<dev_t, ino_t>;
const size_t kCreatedBound = 64;

std::mutex g_pendingLock;
PendingFolder g_pending;
std::map<FolderKey, host::Fd> g_created;
void (*g_flushHook)(int folder) = nullptr;

void FlushFolder(int folder) {
  if (g_flushHook != nullptr) g_flushHook(folder);
  fsync(folder);
}

// Flushes the folders that were created in.
void FlushCreatedLocked() {
  for (auto& created : g_created) FlushFolder(created.second.get());
  g_created.clear();
}

// Flushes the pending folder of the renames; it leaves the set of the
// folders created in, should it be there, as one flush serves both.
void FlushRenamedLocked() {
  if (!g_pending.folder.valid()) return;
  g_created.erase({g_pending.device, g_pending.inode});
  FlushFolder(g_pending.folder.get());
  g_pending = PendingFolder();
}

void FlushLocked() {
  FlushRenamedLocked();
  FlushCreatedLocked();
}

// A file was renamed into the folder dir, of status status.
void NoteRenameIn(int dir, const struct stat& status) {
  std::lock_guard<std::mutex> hold(g_pendingLock);
  if (g_pending.folder.valid() && g_pending.device == status.st_dev &&
      g_pending.inode == status.st_ino) {
    return;
  }
  FlushRenamedLocked();
  host::Fd folder(host::OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return;
  g_pending.folder = std::move(folder);
  g_pending.device = status.st_dev;
  g_pending.inode = status.st_ino;
}

}  // namespace

namespace host {

// The permission bits travel with the file, but for those that would let
// others change it: the copy belongs to whoever runs it (root, perhaps), so
// set-user-ID, set-group-ID and sticky bits stay behind, and so do
// group-write and other-write, lest anyone may rewrite a program that is
// later started as root.
mode_t CopiedMode(const struct stat& source) { return source.st_mode & 0755; }

void NoteFolderCreatedIn(int dir) {
  std::lock_guard<std::mutex> hold(g_pendingLock);
  struct stat status;
  const bool known = fstat(dir, &status) == 0;
  if (known && g_created.count({status.st_dev, status.st_ino}) != 0) return;
  host::Fd folder(OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return;
  if (!known) {
    // Nothing to tell it from the next folder by: flushed at once.
    FlushFolder(folder.get());
    return;
  }
  if (g_created.size() >= kCreatedBound) FlushCreatedLocked();
  g_created.emplace(FolderKey(status.st_dev, status.st_ino), std::move(folder));
}

void FlushPendingFolder() {
  // Nothing prepared ahead outlives the copies.
  DropPreparedCopies();
  std::lock_guard<std::mutex> hold(g_pendingLock);
  FlushLocked();
}

namespace testing {

void SetFolderFlushHook(void (*hook)(int folder)) {
  std::lock_guard<std::mutex> hold(g_pendingLock);
  g_flushHook = hook;
}

void InjectCopyFault(CopyStep step, int error, int attempt, bool persistent) {
  std::lock_guard<std::mutex> hold(g_faultLock);
  Fault& fault = g_faults[static_cast<int>(step)];
  fault = Fault();
  fault.error = error;
  fault.callsToGo = attempt > 1 ? attempt - 1 : 0;
  fault.persistent = persistent;
  fault.armed = true;
}

int CopyFaultsFired(CopyStep step) {
  std::lock_guard<std::mutex> hold(g_faultLock);
  return g_faults[static_cast<int>(step)].fired;
}

void DisableKernelCopy() { g_noKernelCopy.store(true); }

void ClearCopyFaults() {
  std::lock_guard<std::mutex> hold(g_faultLock);
  for (Fault& fault : g_faults) fault = Fault();
}

void ForgetSweptFolders() {
  std::lock_guard<std::mutex> hold(g_sweptLock);
  g_swept.clear();
}

}  // namespace testing
}  // namespace host

BOOL CopyFileW(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists) {
  host::Resolved from;
  if (!host::ResolveDevicePath(existing, &from)) return FALSE;
  if (!from.exists) return Fail(ERROR_FILE_NOT_FOUND);
  // Regular files only; a FIFO or a device is never opened for reading.
  if (from.name.empty() || !S_ISREG(from.status.st_mode)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  host::Fd source;
  struct stat sourceStatus;
  auto openSource = [&]() -> DWORD {
    source = host::Fd(host::OpenBeneath(from.parent.get(), from.name,
                                        O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!source.valid()) return host::Win32Error(errno, Operation::kOpen);
    if (fstat(source.get(), &sourceStatus) != 0) return host::Win32Error(errno, Operation::kRead);
    if (!S_ISREG(sourceStatus.st_mode)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  };
  // A prepared copy needs the source only if it cannot be used.
  const bool prepared = !failIfExists && host::HasPreparedCopy(existing);
  if (!prepared) {
    const DWORD opened = openSource();
    if (opened != ERROR_SUCCESS) return Fail(opened);
  }

  host::Resolved to;
  if (!host::ResolveDevicePath(replacement, &to)) return FALSE;
  if (to.name.empty()) return Fail(ERROR_ACCESS_DENIED);
  if (to.exists) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    const DWORD refusal = ReplaceRefusal(to.parent.get(), to.name, to.status);
    if (refusal != ERROR_SUCCESS) return Fail(refusal);
  }
  struct stat folder;
  if (fstat(to.parent.get(), &folder) != 0 || !host::Writable(folder)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  const int dir = to.parent.get();
  SweepStaleTemporaries(dir, folder);

  DWORD code = ERROR_SUCCESS;
  Outcome outcome = Outcome::kFailed;
  Temporary ready;
  if (prepared && host::TakePreparedCopy(existing, from.status, folder, &ready.file)) {
    outcome = Install(dir, &ready, to, failIfExists, &code);
  }
  if (outcome != Outcome::kDone) {
    // Nothing prepared, or it could not be put in place: the call copies
    // by itself, and answers as that copy does.
    if (!source.valid()) {
      const DWORD opened = openSource();
      if (opened != ERROR_SUCCESS) return Fail(opened);
    }
    // Every attempt after the first reads the source from its start again.
    bool again = false;
    auto copy = [&](bool unnamed) {
      if (again && lseek(source.get(), 0, SEEK_SET) != 0) {
        code = host::Win32Error(errno, Operation::kRead);
        return Outcome::kFailed;
      }
      again = true;
      return CopyInto(source.get(), sourceStatus, to, failIfExists, unnamed, &code);
    };
    outcome = copy(!g_noUnnamed.load(std::memory_order_relaxed));
    if (outcome == Outcome::kCannotName) {
      // Unnamed files cannot be named here: named ones from now on, and
      // none prepared, as they could not be put in place.
      g_noUnnamed.store(true, std::memory_order_relaxed);
      host::DropPreparedCopies();
      outcome = copy(false);
    }
    // The disk is full, perhaps of copies prepared ahead: without them,
    // as it would be without preparing.
    if (outcome == Outcome::kFailed && code == ERROR_DISK_FULL && host::DropPreparedCopies()) {
      outcome = copy(!g_noUnnamed.load(std::memory_order_relaxed));
    }
  }
  if (outcome != Outcome::kDone) return Fail(code);
  NoteRenameIn(dir, folder);
  host::NoteCopied(existing, replacement);
  return TRUE;
}
