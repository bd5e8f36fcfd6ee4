// Matching a name without regard to case, without reading the whole folder
// for every name that is not there exactly. The host names of the few
// folders matched in last are kept, and kept up to date from the kernel's
// notifications (inotify) of every entry created, removed or renamed in
// them, by this process or any other. The kernel queues a notification
// before the change that causes it returns, so a lookup that first reads
// the queue sees every change completed before it began: the kept names are
// never older than the folder. Where notifications cannot be had, every
// lookup reads the folder, as it would without the cache.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/fault_injection.h"
#include "platform/posix/host.h"

namespace host {

namespace {

// Folders kept at once: a path's last folder and its parent, with room to
// spare, so that a tree walk does not read the same folders over and over.
const size_t kFolders = 4;

const uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE_SELF | IN_ONLYDIR;

int g_folderReads = 0;
bool g_disabled = false;

size_t FoldedHash(const std::wstring& name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = FoldCase(c);
  return std::hash<std::wstring>()(folded);
}

// The device names of one folder, by the hash of their folded form.
class Names {
 public:
  void Add(const std::string& name) {
    std::wstring wide;
    if (!IsDeviceName(name, &wide)) return;
    const size_t key = FoldedHash(wide);
    auto range = names_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == name) return;
    }
    names_.emplace(key, name);
  }
  void Remove(const std::string& name) {
    std::wstring wide;
    if (!IsDeviceName(name, &wide)) return;
    auto range = names_.equal_range(FoldedHash(wide));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == name) {
        names_.erase(it);
        return;
      }
    }
  }
  // The first name in byte order that equals name without regard to case;
  // false when there is none.
  bool Match(const std::wstring& name, std::string* found) const {
    bool any = false;
    auto range = names_.equal_range(FoldedHash(name));
    for (auto it = range.first; it != range.second; ++it) {
      std::wstring wide;
      if (!FromUtf8(it->second, &wide) || !EqualNoCase(wide, name)) continue;
      if (!any || it->second < *found) *found = it->second;
      any = true;
    }
    return any;
  }

 private:
  std::unordered_multimap<size_t, std::string> names_;
};

struct Folder {
  dev_t device;
  ino_t inode;
  int watch;
  unsigned long long used;  // when last matched in, for eviction
  Names names;
};

// Reads the folder dir whole, handing each host name to take. False with
// errno set when it cannot be read.
bool ReadFolder(int dir, const std::function<void(const std::string&)>& take) {
  ++g_folderReads;
  Fd listing(OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY));
  if (!listing.valid()) return false;
  DIR* stream = fdopendir(listing.get());
  if (stream == nullptr) return false;
  listing.Release();
  errno = 0;
  while (struct dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    take(name);
    errno = 0;
  }
  const int error = errno;
  closedir(stream);
  errno = error;
  return error == 0;
}

class Cache {
 public:
  // The kept names of the folder dir (status: its fstat), read now if they
  // are not kept; nullptr when they cannot be kept, *unreadable then true
  // (with errno set) when the folder could not be read.
  const Names* NamesOf(int dir, const struct stat& status, bool* unreadable) {
    *unreadable = false;
    if (!Ready()) return nullptr;
    Drain();
    if (Folder* folder = Find(status)) {
      folder->used = ++clock_;
      return &folder->names;
    }
    // Watched before it is read: a change made while it is read is then
    // both in the queue and perhaps in what was read, and taking the
    // queue's changes in their order after the read leaves each name as
    // the last change left it.
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    const int watch = inotify_add_watch(notify_.get(), self.c_str(), kWatched);
    if (watch < 0) return nullptr;
    // The same folder under two descriptors has one watch.
    Forget(watch);
    Folder folder{status.st_dev, status.st_ino, watch, ++clock_, Names()};
    if (!ReadFolder(dir, [&](const std::string& name) { folder.names.Add(name); })) {
      const int error = errno;
      inotify_rm_watch(notify_.get(), watch);
      Drain();
      errno = error;
      *unreadable = true;
      return nullptr;
    }
    folders_.push_back(std::move(folder));
    while (folders_.size() > kFolders) {
      size_t oldest = 0;
      for (size_t i = 1; i < folders_.size(); ++i) {
        if (folders_[i].used < folders_[oldest].used) oldest = i;
      }
      inotify_rm_watch(notify_.get(), folders_[oldest].watch);
      folders_.erase(folders_.begin() + static_cast<long>(oldest));
    }
    Drain();
    Folder* kept = Find(status);  // gone again if the queue overflowed
    return kept == nullptr ? nullptr : &kept->names;
  }

  void Disable() {
    folders_.clear();
    notify_ = Fd();
    g_disabled = true;
  }

 private:
  // True when the notifications are there, set up now if need be.
  bool Ready() {
    if (g_disabled) return false;
    // A child made by fork shares the parent's queue: it must not take the
    // parent's notifications, nor remove its watches.
    const pid_t self = getpid();
    if (owner_ != self) {
      folders_.clear();
      notify_ = Fd();
      owner_ = self;
      failed_ = false;
    }
    if (!notify_.valid() && !failed_) {
      notify_ = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      failed_ = !notify_.valid();
    }
    return notify_.valid();
  }

  Folder* Find(const struct stat& status) {
    for (Folder& folder : folders_) {
      if (folder.device == status.st_dev && folder.inode == status.st_ino) return &folder;
    }
    return nullptr;
  }

  void Forget(int watch) {
    for (size_t i = 0; i < folders_.size(); ++i) {
      if (folders_[i].watch == watch) {
        folders_.erase(folders_.begin() + static_cast<long>(i));
        return;
      }
    }
  }

  // Takes every queued notification into the kept names.
  void Drain() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(notify_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // EAGAIN: nothing more. Anything else: the queue cannot be trusted.
        if (got < 0 && errno != EAGAIN) DropAll();
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          DropAll();
          continue;
        }
        Folder* folder = nullptr;
        for (Folder& candidate : folders_) {
          if (candidate.watch == event->wd) folder = &candidate;
        }
        if (folder == nullptr) continue;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF)) {
          Forget(event->wd);
          continue;
        }
        if (event->len == 0) continue;
        const std::string name(event->name, strnlen(event->name, event->len));
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) folder->names.Add(name);
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) folder->names.Remove(name);
      }
    }
  }

  void DropAll() {
    for (const Folder& folder : folders_) inotify_rm_watch(notify_.get(), folder.watch);
    folders_.clear();
  }

  Fd notify_;
  pid_t owner_ = 0;
  bool failed_ = false;
  unsigned long long clock_ = 0;
  std::vector<Folder> folders_;
};

std::mutex g_lock;

Cache& TheCache() {
  // Never destroyed: other code may still match names while the process
  // ends.
  static Cache* cache = new Cache;
  return *cache;
}

}  // namespace

bool MatchNoCase(int dir, const std::wstring& name, std::string* found) {
  std::lock_guard<std::mutex> hold(g_lock);
  struct stat status;
  if (fstat(dir, &status) != 0) return false;
  bool unreadable = false;
  if (const Names* names = TheCache().NamesOf(dir, status, &unreadable)) {
    if (names->Match(name, found)) return true;
    errno = ENOENT;
    return false;
  }
  if (unreadable) return false;

  std::string best;
  bool any = false;
  const bool read = ReadFolder(dir, [&](const std::string& candidate) {
    std::wstring wide;
    if (!IsDeviceName(candidate, &wide) || !EqualNoCase(wide, name)) return;
    if (!any || candidate < best) best = candidate;
    any = true;
  });
  if (!read) return false;
  if (!any) {
    errno = ENOENT;
    return false;
  }
  *found = best;
  return true;
}

namespace testing {

int FolderReads() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_folderReads;
}

void DisableNameCache() {
  std::lock_guard<std::mutex> hold(g_lock);
  TheCache().Disable();
}

}  // namespace testing
}  // namespace host
