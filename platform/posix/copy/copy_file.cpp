// File copy: regular files only, into a temporary file beside the
// destination that is flushed to disk and then renamed over it, so that the
// old destination stays whole until the new one is complete. The temporary
// file has no name (O_TMPFILE) while it is written, where the file system
// allows, so that a process that dies meanwhile leaves nothing behind; it is
// named only for the rename, or linked straight to the destination's name
// where nothing stands there. The folder's new entries are flushed to disk
// before anything is deleted, started, or the process ends, and so are the
// entries of the folders that CreateDirectoryW created (folder_flush.cpp).
// A call whose copy was prepared ahead (copy_ahead.cpp) only puts that
// file in place.
#include "platform/posix/copy/copy_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/copy/copy_data.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/file_rules.h"
#include "platform/posix/files/folder_reader.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/process_id.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/thread_annotations.h"

using host::Fail;
using host::FailErrno;
using host::Fd;
using host::g_system;
using host::Operation;

namespace {

// Temporary files are named "<prefix><boot id>.<pid>.<n>". The prefix holds
// a "\", which no device path component can: the listing never yields such
// a name and no device path can name one, so neither the program nor the
// sweep of dead copies' temporaries below can ever take a device file for
// one.
const char kTemporaryPrefix[] = ".bootstrap-copy\\";

// How many names a temporary file tries before the copy gives up. A name
// is taken only by a temporary that an earlier process of this boot with
// this process's id left, and the counter moves on at every try: far fewer
// tries get past any such leftovers, and the bound ends the call where
// something else keeps taking the names.
const int kNameAttempts = 100;

// Learnt once: unnamed files cannot be given a name here.
std::atomic<bool> g_noUnnamed{false};

// The new file beside the destination in the folder dir: its name stays
// empty while it has none. Whatever ends the call before the file is put
// in place, a named one goes with it.
struct Temporary {
  explicit Temporary(int folder) : dir(folder) {}
  ~Temporary() {
    if (!name.empty()) g_system.unlinkat(dir, name.c_str(), 0);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  const int dir;
  Fd file;
  std::string name;
};

// The kernel's id of this boot (its hexadecimal digits), empty where the
// kernel does not tell it. A temporary's name holds it beside the process
// id: after a power cut or a restart the same process id may belong to
// another program, and the boot tells the two apart.
const std::string& BootId() {
  static const std::string id = [] {
    std::string digits;
    Fd file(g_system.open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC, 0));
    char text[64];
    const ssize_t got = file.valid() ? host::RetryAfterSignal([&] {
      return g_system.read(file.get(), text, sizeof text);
    })
                                     : -1;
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
  return kTemporaryPrefix + BootId() + "." + std::to_string(host::ProcessId()) + "." +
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
  if (pid == host::ProcessId()) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

using host::FolderKey;
using host::KeyOf;

// The folders whose stale temporaries this process has cleared. A child
// made by fork starts with none: what its parent cleared tells nothing of
// the folders that stand under those identities now. g_sweptLock guards
// them, for calls made on several threads at once.
struct Swept {
  pid_t owner = 0;
  std::set<FolderKey> folders;
};
host::Mutex g_sweptLock;
Swept g_swept GUARDED_BY(g_sweptLock);

// True the first time this process asks for the folder key.
bool FirstSweepOf(const FolderKey& key) EXCLUDES(g_sweptLock) {
  host::MutexLock hold(&g_sweptLock);
  if (host::TakeOwnership(&g_swept.owner)) g_swept.folders.clear();
  return g_swept.folders.insert(key).second;
}

// Deletes, once per folder and process, the temporary files that a copy
// killed between naming its file and the rename left in folder dir: those
// of processes that are gone, and those of an earlier boot. Best effort: a
// folder that cannot be read keeps them, and is tried again by its next
// copy. flush, when valid, is a descriptor of the folder opened for its
// flush (OpenForRenameFlush), which the listing reads through rather than
// open the folder again: the flush does not depend on where it stands.
void SweepStaleTemporaries(int dir, const struct stat& folder, int flush) {
  if (!FirstSweepOf(KeyOf(folder))) return;
  Fd own;
  if (flush < 0) own = Fd(host::OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY));
  const int listed = flush >= 0 ? flush : own.get();
  host::FolderReader reader(listed);
  const char* entry;
  unsigned char type;
  while (listed >= 0 && reader.Next(&entry, &type)) {
    const std::string name = entry;
    if (!IsStaleTemporary(name)) continue;
    struct stat status;
    if (g_system.fstatat(listed, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      g_system.unlinkat(listed, name.c_str(), 0);
    }
  }
  if (listed < 0 || reader.error() != 0) {
    host::MutexLock hold(&g_sweptLock);
    g_swept.folders.erase(KeyOf(folder));
  }
}

// Creates an empty temporary file in its folder, unnamed where it can.
// False with errno set.
bool CreateTemporary(bool unnamed, Temporary* temporary) {
  if (unnamed) {
    temporary->file = Fd(host::OpenUnnamed(temporary->dir));
    if (temporary->file.valid()) return true;
    // EOPNOTSUPP, EISDIR: a file system (or kernel) without unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Named before it is made, so that nothing can leave it behind.
    temporary->name = NextTemporaryName();
    temporary->file = Fd(host::OpenBeneath(temporary->dir, temporary->name,
                                           O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (temporary->file.valid()) return true;
    temporary->name.clear();
    if (errno != EEXIST) return false;
  }
  return false;
}

// Links the unnamed file to name in dir. False with errno set (EEXIST when
// something stands there).
bool LinkUnnamed(int file, int dir, const std::string& name) {
  if (g_system.linkat(file, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; /proc serves everyone.
  return g_system.linkat(AT_FDCWD, host::DescriptorPath(file).c_str(), dir, name.c_str(),
                         AT_SYMLINK_FOLLOW) == 0;
}

// Gives an unnamed temporary file a name in its folder. False with errno
// set.
bool NameTemporary(Temporary* temporary) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary->name = NextTemporaryName();
    if (LinkUnnamed(temporary->file.get(), temporary->dir, temporary->name)) return true;
    temporary->name.clear();
    if (errno != EEXIST) return false;
  }
  return false;
}

enum class Outcome { kDone, kFailed, kCannotName };

// Puts the temporary file, its data on disk, in place at to: an unnamed
// one straight at the name where nothing stood there at the call, else
// named and renamed over what stands there, which is checked once more.
// *checked is the descriptor that the call's own check of the file at to
// kept, if any, with that check's lease still held on it when leased:
// checked again, the same file is asked whether its lease is still whole,
// or leased through it, not opened anew; whichever descriptor of the file
// replaced is left goes with it. kCannotName when an unnamed file could
// not be given a name, with nothing left behind; kFailed with the Win32
// code in *code, the destination untouched and the temporary file gone
// with *temporary.
Outcome Install(Temporary* temporary, const host::Resolved& to, BOOL failIfExists,
                Fd* checked, bool leased, DWORD* code) {
  const int dir = temporary->dir;
  auto fail = [&](DWORD failure) {
    *code = failure;
    return Outcome::kFailed;
  };
  auto lost = [](int error) { return error == ENOSPC || error == EDQUOT || error == EIO; };
  if (temporary->name.empty() && !to.exists) {
    if (LinkUnnamed(temporary->file.get(), dir, to.name)) return Outcome::kDone;
    // Taken up meanwhile: replaced below, as any destination.
    if (errno == EEXIST && failIfExists) return fail(ERROR_FILE_EXISTS);
    if (lost(errno)) return fail(host::Win32Error(errno, Operation::kWrite));
    if (errno != EEXIST) return Outcome::kCannotName;
  }
  if (temporary->name.empty() && !NameTemporary(temporary)) {
    if (lost(errno)) return fail(host::Win32Error(errno, Operation::kWrite));
    return Outcome::kCannotName;
  }
  if (g_system.close(temporary->file.Release()) != 0) {
    return fail(host::Win32Error(errno, Operation::kWrite));
  }
  // The destination may have been taken up meanwhile. The file replaced
  // stays open from its check until after the rename; where the call's
  // check held its lease since, nothing has opened it while that is whole.
  struct stat now;
  now.st_nlink = 0;
  Fd replaced;
  bool held = false;
  if (g_system.fstatat(dir, to.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (failIfExists) return fail(ERROR_FILE_EXISTS);
    if (checked->valid() && now.st_dev == to.status.st_dev && now.st_ino == to.status.st_ino) {
      replaced = std::move(*checked);
      held = leased;
    }
    if (held && !host::LeaseHeld(replaced.get())) {
      host::EndLease(&replaced);  // the open goes on now
      return fail(ERROR_SHARING_VIOLATION);
    }
    const DWORD refusal =
        held ? ERROR_SUCCESS
             : host::ChangeRefusal(dir, to.name, now, &replaced, host::Lease::kHeld);
    if (refusal != ERROR_SUCCESS) return fail(refusal);
  }
  if (g_system.renameat2(dir, temporary->name.c_str(), dir, to.name.c_str(),
                         failIfExists ? RENAME_NOREPLACE : 0) != 0) {
    return fail(host::Win32Error(errno, Operation::kWrite));
  }
  temporary->name.clear();  // it is the destination's now
  // An open that the lease held back from the rename on goes on now, not
  // once the descriptor is closed, which may wait for a batch.
  host::EndLease(&replaced);
  host::CloseUnreachable(std::move(replaced), now.st_nlink, host::Closing::kBatched);
  return Outcome::kDone;
}

// One attempt at the copy of source, of status sourceStatus and read from
// its current offset, into the place to, through a temporary file
// (unnamed if asked and possible). kCannotName when an unnamed file could
// not be given a name, with nothing left behind; kFailed with the Win32
// code in *code, the destination untouched.
Outcome CopyInto(int source, const struct stat& sourceStatus, const host::Resolved& to,
                 BOOL failIfExists, bool unnamed, Fd* checked, DWORD* code) {
  Temporary temporary(to.parent.get());
  if (!CreateTemporary(unnamed, &temporary)) {
    *code = host::Win32Error(errno, Operation::kCreateFile);
    return Outcome::kFailed;
  }
  const host::CopyOutcome made = host::MakeCopy(source, sourceStatus, temporary.file.get());
  switch (made.kind) {
    case host::CopyOutcome::kDone:
      return Install(&temporary, to, failIfExists, checked, false, code);
    case host::CopyOutcome::kSourceChanged:
      // It may hold a mix of the old and the new data: the attempt fails as
      // a file in use does, and is made again.
      *code = ERROR_SHARING_VIOLATION;
      return Outcome::kFailed;
    case host::CopyOutcome::kFailed:
      break;
  }
  *code = host::Win32Error(made.error, made.operation);
  return Outcome::kFailed;
}

}  // namespace

namespace host {

void RetryOnFullDisk(const std::function<bool()>& attempt) {
  if (!attempt()) return;
  // Both, whichever held anything.
  const bool dropped = DropPreparedCopies();
  const bool freed = AwaitBackground();
  if (dropped || freed) attempt();
}

}  // namespace host

namespace {

BOOL CopyFile(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists) {
  host::Resolved from;
  if (!host::ResolveDevicePath(existing, &from)) return FALSE;
  if (!from.exists) return Fail(ERROR_FILE_NOT_FOUND);
  // A file on which another file system is mounted is not opened: whoever
  // may write the staging tree may mount one whose reads never return.
  if (from.mounted) return Fail(ERROR_NOT_SAME_DEVICE);
  // Regular files only; a FIFO or a device is never opened for reading.
  if (from.name.empty() || !S_ISREG(from.status.st_mode)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // What the call copies is the file opened here, as its status says, or
  // the one that its copy prepared ahead opened, which the name still
  // leads to, unchanged.
  Fd source;
  struct stat sourceStatus;
  const bool opened =
      !failIfExists && host::TakePreparedSource(existing, from.status, &source, &sourceStatus);
  if (!opened) {
    source = from.Open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!source.valid()) return Fail(host::OpenFailure(errno, Operation::kOpen));
    if (g_system.fstat(source.get(), &sourceStatus) != 0) {
      return FailErrno(errno, Operation::kRead);
    }
    if (!S_ISREG(sourceStatus.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  }
  // A file that another process holds open for writing may be in the
  // middle of a change, as a download in progress is: in use, as it would
  // be on the device, whether copied here or prepared ahead. Where its copy
  // was prepared, the call is short, and holds both checks' leases until
  // it ends (the destination's until its rename): nothing opens either
  // file meanwhile, and the check before the rename asks only whether the
  // destination's lease is whole. A call that copies by itself gives them
  // up before it copies.
  const host::Lease lease = opened ? host::Lease::kHeld : host::Lease::kGivenUp;
  const DWORD inUse = host::CopyRefusal(source.get(), lease);
  if (inUse != ERROR_SUCCESS) return Fail(inUse);

  host::Resolved to;
  if (!host::ResolveDevicePath(replacement, &to, host::Freshness::kAsTheCallsFirst)) return FALSE;
  if (to.name.empty()) return Fail(ERROR_ACCESS_DENIED);
  Fd checked;  // the file at the destination, as its check opened it
  if (to.exists) {
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    const DWORD refusal =
        host::ChangeRefusal(to.parent.get(), to.name, to.status, &checked, lease);
    if (refusal != ERROR_SUCCESS) return Fail(refusal);
  }
  const int dir = to.parent.get();
  struct stat folder;
  if (!to.ParentStatus(&folder) || !host::Writable(folder)) return Fail(ERROR_ACCESS_DENIED);
  Fd flush;
  if (!host::OpenForRenameFlush(dir, folder, &flush)) return FailErrno(errno, Operation::kOpen);
  SweepStaleTemporaries(dir, folder, flush.get());

  DWORD code = ERROR_SUCCESS;
  Outcome outcome = Outcome::kFailed;
  {
    Temporary prepared(dir);
    if (!failIfExists && host::TakePreparedCopy(existing, sourceStatus, folder, &prepared.file)) {
      outcome = Install(&prepared, to, failIfExists, &checked, lease == host::Lease::kHeld, &code);
    }
  }
  if (outcome != Outcome::kDone && lease == host::Lease::kHeld) {
    host::EndLease(&source);
    host::EndLease(&checked);
    if (!source.valid()) return FailErrno(errno, Operation::kRead);
  }
  if (outcome != Outcome::kDone) {
    // Nothing prepared, or it could not be put in place: the call copies
    // by itself, and answers as that copy does. Each attempt after the
    // first reads the source from its start again, and so does the first
    // when the preparation read it.
    int attempts = opened ? 1 : 0;
    auto copy = [&](bool unnamed) {
      if (attempts++ > 0 && g_system.lseek(source.get(), 0, SEEK_SET) != 0) {
        code = host::Win32Error(errno, Operation::kRead);
        return Outcome::kFailed;
      }
      return CopyInto(source.get(), sourceStatus, to, failIfExists, unnamed, &checked, &code);
    };
    host::RetryOnFullDisk([&] {
      outcome = copy(!g_noUnnamed.load(std::memory_order_relaxed));
      if (outcome == Outcome::kCannotName) {
        // Unnamed files cannot be named here: named ones from now on, and
        // none prepared, as they could not be put in place.
        g_noUnnamed.store(true, std::memory_order_relaxed);
        host::DropPreparedCopies();
        outcome = copy(false);
      }
      return outcome == Outcome::kFailed && code == ERROR_DISK_FULL;
    });
  }
  if (outcome != Outcome::kDone) return Fail(code);
  host::NoteRenameIn(dir, folder, std::move(flush));
  host::NoteCopied(existing, replacement);
  host::record::Copied(existing, replacement, sourceStatus.st_size);
  return TRUE;
}

}  // namespace

BOOL CopyFileW(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists) {
  return host::record::CopyEnded(
      existing, host::WithoutAbort(FALSE, [&] { return CopyFile(existing, replacement, failIfExists); }));
}
