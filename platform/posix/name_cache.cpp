// Matching a name without regard to case, without reading the whole folder
// for every name that is not there exactly. The host names of the few
// folders matched in last are kept, and kept up to date from the kernel's
// notifications (inotify) of every entry created, removed or renamed in
// them, by this process or any other. The kernel queues a notification
// before the change that causes it returns, so a lookup that first reads
// the queue sees every change completed before it began: the kept names are
// never older than the folder.
//
// That holds only where every change to the folder passes through this
// kernel: on the local file systems of kLocalFileSystems. On a network file
// system (NFS, SMB), a FUSE file system or an overlay, another machine, the
// file system's own server or a lower layer can change a folder without a
// notification, so there, and where notifications cannot be had, every
// lookup reads the folder, as it would without the cache.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/folder_reader.h"
#include "platform/posix/host.h"
#include "platform/posix/thread_annotations.h"
#include "platform/posix/system_calls.h"

namespace host {

namespace {

// Folders kept at once: a path's last folder and its parent, with room to
// spare, so that a tree walk does not read the same folders over and over.
const size_t kFolders = 4;

const uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE_SELF | IN_ONLYDIR;

// The file systems whose folders change only through this kernel (statfs's
// f_type).
const unsigned long kLocalFileSystems[] = {
    EXT4_SUPER_MAGIC,   // ext2, ext3, ext4
    XFS_SUPER_MAGIC,    BTRFS_SUPER_MAGIC, TMPFS_MAGIC, RAMFS_MAGIC,
    F2FS_SUPER_MAGIC,   MSDOS_SUPER_MAGIC,  // vfat
    EXFAT_SUPER_MAGIC,  0x7366746eUL,       // ntfs3
};

// True when the folder dir lies on a file system of kLocalFileSystems.
bool OnLocalFileSystem(int dir) {
  struct statfs status;
  if (RetryAfterSignal([&] { return g_system.fstatfs(dir, &status); }) != 0) return false;
  for (const unsigned long type : kLocalFileSystems) {
    if (static_cast<unsigned long>(status.f_type) == type) return true;
  }
  return false;
}

size_t FoldedHash(const std::wstring& name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = FoldCase(c);
  return std::hash<std::wstring>()(folded);
}

// The match among names offered one by one: of the host names that equal
// name without regard to case, the first in byte order.
class FirstMatch {
 public:
  explicit FirstMatch(const std::wstring& name) : name_(name) {}
  void Offer(const std::string& candidate) {
    if (found_ && candidate >= best_) return;
    std::wstring wide;
    if (!IsDeviceName(candidate, &wide) || !EqualNoCase(wide, name_)) return;
    best_ = candidate;
    found_ = true;
  }
  // False when no name offered matched.
  bool Take(std::string* found) {
    if (found_) *found = best_;
    return found_;
  }

 private:
  const std::wstring& name_;
  std::string best_;
  bool found_ = false;
};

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
  bool Match(const std::wstring& name, std::string* found) const {
    FirstMatch match(name);
    auto range = names_.equal_range(FoldedHash(name));
    for (auto it = range.first; it != range.second; ++it) match.Offer(it->second);
    return match.Take(found);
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
  Fd listing(OpenBeneath(dir, ".", O_RDONLY | O_DIRECTORY));
  if (!listing.valid()) return false;
  FolderReader reader(listing.get());
  const char* name;
  unsigned char type;
  while (reader.Next(&name, &type)) take(name);
  errno = reader.error();
  return errno == 0;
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
    if (!OnLocalFileSystem(dir)) return nullptr;
    // Watched before it is read: a change made while it is read is then
    // both in the queue and perhaps in what was read, and taking the
    // queue's changes in their order after the read leaves each name as
    // the last change left it.
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    const int watch = g_system.inotify_add_watch(notify_.get(), self.c_str(), kWatched);
    if (watch < 0) return nullptr;
    // The same folder under two descriptors has one watch.
    Forget(watch);
    Folder folder{status.st_dev, status.st_ino, watch, ++clock_, Names()};
    if (!ReadFolder(dir, [&](const std::string& name) { folder.names.Add(name); })) {
      const int error = errno;
      g_system.inotify_rm_watch(notify_.get(), watch);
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
      g_system.inotify_rm_watch(notify_.get(), folders_[oldest].watch);
      folders_.erase(folders_.begin() + static_cast<long>(oldest));
    }
    Drain();
    Folder* kept = Find(status);  // gone again if the queue overflowed
    return kept == nullptr ? nullptr : &kept->names;
  }

  // Forgets every folder's names, as after an update of them that could
  // not be completed.
  void DropAll() {
    for (const Folder& folder : folders_) g_system.inotify_rm_watch(notify_.get(), folder.watch);
    folders_.clear();
  }

 private:
  // True when the notifications are there, set up now if need be.
  bool Ready() {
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
      notify_ = Fd(g_system.inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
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
      const ssize_t got = RetryAfterSignal(
          [&] { return g_system.read(notify_.get(), buffer, sizeof buffer); });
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

  Fd notify_;
  pid_t owner_ = 0;
  bool failed_ = false;
  unsigned long long clock_ = 0;
  std::vector<Folder> folders_;
};

// g_lock guards the cache: one lookup at a time reads the queue and the
// kept names.
Mutex g_lock;
// Never destroyed: other code may still match names while the process ends.
Cache* const g_cache PT_GUARDED_BY(g_lock) = new Cache;

// MatchNoCase with g_lock held.
bool MatchLocked(int dir, const std::wstring& name, std::string* found) REQUIRES(g_lock) {
  struct stat status;
  if (g_system.fstat(dir, &status) != 0) return false;
  bool unreadable = false;
  if (const Names* names = g_cache->NamesOf(dir, status, &unreadable)) {
    if (names->Match(name, found)) return true;
    errno = ENOENT;
    return false;
  }
  if (unreadable) return false;

  FirstMatch match(name);
  if (!ReadFolder(dir, [&](const std::string& candidate) { match.Offer(candidate); })) {
    return false;
  }
  if (match.Take(found)) return true;
  errno = ENOENT;
  return false;
}

}  // namespace

bool MatchNoCase(int dir, const std::wstring& name, std::string* found) {
  MutexLock hold(&g_lock);
  try {
    return MatchLocked(dir, name, found);
  } catch (const std::bad_alloc&) {
    // Memory ran short half way through taking in the folders' changes:
    // the kept names may be older than the folders now.
    g_cache->DropAll();
    throw;
  }
}

}  // namespace host