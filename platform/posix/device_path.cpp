// Device paths beneath the device root: a walk of single components, each
// opened beneath its folder without following a symbolic link, each matched
// exactly first and then without regard to case. Where the folders on the
// way all stand there exactly as named, the kernel walks them in one call,
// under the same rules.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/posix/fault_injection.h"
#include "platform/posix/host.h"

namespace host {

namespace {

std::atomic<bool> g_noOpenat2{false};

// The device root, opened once: every path of the run resolves beneath this
// descriptor, whatever becomes of the root's own path meanwhile. -1 when it
// could not be opened.
std::mutex g_rootLock;
std::atomic<bool> g_rootOpened{false};
int g_root = -1;

void OpenRootLocked() {
  const char* rootName = getenv("BOOTSTRAP_DEVICE_ROOT");
  if (rootName == nullptr || rootName[0] == '\0') rootName = ".";
  // The root itself is the user's choice and may be reached through links.
  g_root = open(rootName, O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_rootOpened.store(true, std::memory_order_release);
}

// The root's descriptor, opened now if start-up did not; -1 when there is
// none.
int RootFolder() {
  if (!g_rootOpened.load(std::memory_order_acquire)) OpenDeviceRoot();
  return g_root;
}

}  // namespace

void OpenDeviceRoot() {
  std::lock_guard<std::mutex> hold(g_rootLock);
  if (!g_rootOpened.load(std::memory_order_relaxed)) OpenRootLocked();
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

int OpenBeneath(int dir, const std::string& name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
#ifdef SYS_openat2
  if (!g_noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    int attempt = 0;
    do {
      fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
      // EAGAIN: a rename raced the lookup; EINTR: a signal.
    } while (fd < 0 && (errno == EAGAIN || errno == EINTR) && ++attempt < 8);
    if (fd >= 0) return static_cast<int>(fd);
    // ENOSYS: an old kernel. EPERM may also be a filter that forbids the
    // call; openat below then gives the real answer.
    if (errno == ENOSYS) {
      g_noOpenat2.store(true, std::memory_order_relaxed);
    } else if (errno != EPERM) {
      return -1;
    }
  }
#endif
  // name is one component (or "." for dir itself), never "..": with
  // O_NOFOLLOW it cannot leave dir.
  int fd;
  do {
    fd = openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Opens the folder at path, host names joined by "/" (none of them "." or
// ".."), beneath dir in one call and through no symbolic link; the kernel
// keeps the whole walk beneath dir, renames meanwhile included. Only with
// openat2: -1 when it cannot, for whatever reason.
int OpenFolderPathBeneath(int dir, const std::string& path) {
#ifdef SYS_openat2
  if (g_noOpenat2.load(std::memory_order_relaxed)) return -1;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)dir;
  (void)path;
  return -1;
#endif
}

}  // namespace

namespace testing {
void DisableOpenat2() { g_noOpenat2.store(true); }

void ReopenDeviceRoot() {
  std::lock_guard<std::mutex> hold(g_rootLock);
  if (g_root >= 0) close(g_root);
  OpenRootLocked();
}
}  // namespace testing

bool IsDeviceName(const std::string& name, std::wstring* wide) {
  if (name.find('\\') != std::string::npos) return false;
  return FromUtf8(name, wide);
}

bool MatchEntry(int dir, const std::wstring& name, const std::string& utf8,
                std::string* found, struct stat* status) {
  if (fstatat(dir, utf8.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0) {
    *found = utf8;
    return true;
  }
  if (errno != ENOENT) return false;

  std::string best;
  if (!MatchNoCase(dir, name, &best)) return false;
  if (fstatat(dir, best.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) return false;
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
  if (text.size() >= MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE);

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
    folder = Fd(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) return FailErrno(errno, Operation::kOpen);
  }

  if (components.empty()) {
    out->exists = fstat(folder.get(), &out->status) == 0;
    out->parent = std::move(folder);
    out->name.clear();
    return TRUE;
  }

  const size_t last = components.size() - 1;
  std::string found;
  out->exists = MatchEntry(folder.get(), components[last], hostNames[last],
                           &found, &out->status);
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
  return fstat(dir, &status) == 0 && Writable(status);
}

bool RunningExecutable(int dir, const std::string& name) {
  // O_NONBLOCK and O_NOCTTY: should the name have turned into something
  // else than the regular file it was, opening it does no harm.
  Fd probe(OpenBeneath(dir, name, O_WRONLY | O_NONBLOCK | O_NOCTTY));
  return !probe.valid() && errno == ETXTBSY;
}

}  // namespace host
