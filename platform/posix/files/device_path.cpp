// Device paths beneath the device root: a walk of single components, each
// opened beneath its folder without following a symbolic link, each matched
// exactly first and then without regard to case. Where the folders on the
// way all stand there exactly as named, the kernel walks them in one call,
// under the same rules.
#include "platform/posix/files/device_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "platform/posix/files/file_rules.h"
#include "platform/posix/files/name_cache.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"
#include "platform/posix/support/thread_annotations.h"

namespace host {

namespace {

// The device root: every path resolves beneath this descriptor, whatever
// becomes of the root's own path meanwhile. -1 when it could not be opened.
// g_rootLock guards its opening; paths read it without the lock, as the
// root is opened before any other call of the layer runs.
Mutex g_rootLock;
std::atomic<bool> g_rootOpened{false};
std::atomic<int> g_root{-1};

void OpenRootLocked() REQUIRES(g_rootLock) {
  const char* rootName = getenv("BOOTSTRAP_DEVICE_ROOT");
  if (rootName == nullptr || rootName[0] == '\0') rootName = ".";
  // The root itself is the user's choice and may be reached through links.
  const int root = RetryAfterSignal(
      [&] { return g_system.open(rootName, O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
  const int before = g_root.exchange(root);
  if (before >= 0) g_system.close(before);
  g_rootOpened.store(true, std::memory_order_release);
}

// The root's descriptor, opened now if start-up did not; -1 when there is
// none.
int RootFolder() {
  if (!g_rootOpened.load(std::memory_order_acquire)) {
    MutexLock hold(&g_rootLock);
    if (!g_rootOpened.load(std::memory_order_relaxed)) OpenRootLocked();
  }
  return g_root.load(std::memory_order_relaxed);
}

}  // namespace

void OpenDeviceRoot() {
  MutexLock hold(&g_rootLock);
  OpenRootLocked();
}

Fd Resolved::Open(int flags, mode_t mode) const {
  return Fd(OpenBeneath(parent.get(), name.empty() ? "." : name, flags, mode));
}

bool IsDeviceName(const std::string& name, std::wstring* wide) {
  if (name.find('\\') != std::string::npos) return false;
  return FromUtf8(name, wide);
}

bool MatchEntry(int dir, const std::wstring& name, const std::string& utf8,
                std::string* found, struct stat* status, bool* mounted) {
  if (EntryStatus(dir, utf8.c_str(), status, mounted) == 0) {
    *found = utf8;
    return true;
  }
  if (errno != ENOENT) return false;

  std::string best;
  if (!MatchNoCase(dir, name, &best)) return false;
  if (EntryStatus(dir, best.c_str(), status, mounted) != 0) return false;
  *found = best;
  return true;
}

bool ResolveDevicePath(const wchar_t* path, Resolved* out) {
  if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const std::wstring text(path);
  // As on the device, and in a Win32 program without long-path support:
  // a path of MAX_PATH characters or more is refused, whatever operation
  // asks. Win32's conversion of such a path fails as a name too long, which
  // every operation reports as ERROR_FILENAME_EXCED_RANGE. This also bounds
  // the depth of the tree walks, which recurse once per folder level.
  if (DeviceLength(text) >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);

  // Lexical form first: components, "." dropped, ".." taken back.
  std::vector<std::wstring> components;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring component = text.substr(start, end - start);
    if (component == L"..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != L".") {
      components.push_back(component);
    }
    start = end + 1;
  }

  std::vector<std::string> hostNames;
  for (const std::wstring& component : components) {
    std::string utf8;
    if (!ToUtf8(component, &utf8)) return Fail(ERROR_INVALID_NAME);
    if (utf8.size() > NAME_MAX) return Fail(ERROR_FILENAME_EXCED_RANGE);
    hostNames.push_back(utf8);
  }

  const int root = RootFolder();
  if (root < 0) return Fail(ERROR_PATH_NOT_FOUND);
  // The folder reached so far; the root while it is empty, which is never
  // closed here.
  Fd folder;
  auto here = [&] { return folder.valid() ? folder.get() : root; };

  if (!components.empty()) {
    // The folders on the way as given, all at once: where every one of them
    // stands there with its exact name, the walk below would take the same.
    size_t walked = 0;
    if (components.size() > 1) {
      std::string folders;
      for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (i > 0) folders.push_back('/');
        folders += hostNames[i];
      }
      Fd direct(OpenFolderPathBeneath(root, folders));
      if (direct.valid()) {
        folder = std::move(direct);
        walked = components.size() - 1;
      }
    }

    for (size_t i = walked; i + 1 < components.size(); ++i) {
      std::string found;
      struct stat status;
      if (!MatchEntry(here(), components[i], hostNames[i], &found, &status)) {
        return FailErrno(errno == ENOENT ? ENOTDIR : errno, Operation::kOpen);
      }
      if (!S_ISDIR(status.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
      Fd next(OpenBeneath(here(), found, O_PATH | O_DIRECTORY));
      if (!next.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOENT || error == ENOTDIR || error == EXDEV) {
          return Fail(ERROR_PATH_NOT_FOUND);
        }
        return FailErrno(error, Operation::kOpen);
      }
      folder = std::move(next);
    }
  }
  // The caller owns what it gets: a descriptor of its own for the root.
  if (!folder.valid()) {
    folder = Fd(g_system.fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) return FailErrno(errno, Operation::kOpen);
  }

  out->mounted = false;
  if (components.empty()) {
    out->exists = g_system.fstat(folder.get(), &out->status) == 0;
    out->parent = std::move(folder);
    out->name.clear();
    return TRUE;
  }

  const size_t last = components.size() - 1;
  std::string found;
  out->exists = MatchEntry(folder.get(), components[last], hostNames[last],
                           &found, &out->status, &out->mounted);
  if (!out->exists) {
    if (errno != ENOENT) return FailErrno(errno, Operation::kOpen);
    found = hostNames[last];
  }
  out->name = found;
  out->parent = std::move(folder);
  return TRUE;
}

bool FolderWritable(int dir) {
  struct stat status;
  return g_system.fstat(dir, &status) == 0 && Writable(status);
}

DWORD RunningRefusal(int dir, const std::string& name, const struct stat& status) {
  // The kernel starts programs only from files with an execute permission
  // bit: a file without one needs no probe.
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ERROR_SUCCESS;
  // O_NONBLOCK and O_NOCTTY: should the name have turned into something
  // else than the regular file it was, opening it does no harm.
  const Fd probe(OpenBeneath(dir, name, O_WRONLY | O_NONBLOCK | O_NOCTTY));
  if (probe.valid()) return ERROR_SUCCESS;
  switch (errno) {
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return Win32Error(errno, Operation::kOpen);
    default:
      // Whatever else keeps it from being opened for writing, the
      // operation itself meets.
      return ERROR_SUCCESS;
  }
}

}  // namespace host
