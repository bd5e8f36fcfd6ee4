// Matching a name without regard to case, without reading the whole folder
// for every name that is not there exactly. The host names of the few
// folders matched in last are kept, and kept up to date from the kernel's
// notifications of every entry created, removed or renamed in them,
// subfolders included, by this process or any other. The kernel queues a
// notification before the change that causes it returns, so a lookup that
// first reads the queue sees every change completed before it began: the
// kept names are never older than the folder.
//
// The notifications come from one queue, the first of these to be had:
//
//   - inotify: a watch on each kept folder, each notification one change
//     in the order made;
//   - fanotify, where the process can have no inotify instance (when the
//     account's other processes hold all of them, inotify_init1 fails with
//     EMFILE): a group in the form that needs no privilege (Linux 5.13 and
//     later: file handles reported, inode marks only), a mark on each kept
//     folder, each notification naming the folder by its file system's id
//     and its file handle, and the entry by its name. fanotify merges a
//     change into a notification of the same name that is still queued,
//     which keeps its place before later ones: a notification says that
//     the name changed, not how nor in what order. So each name it names is
//     looked up in the folder (fstatat) when the folder is next matched in,
//     and kept or dropped by what that finds. A mark goes only through a
//     descriptor of its folder, which the cache does not hold: the marks of
//     folders no longer kept stay, their notifications passed over, until
//     kMarks folders are marked; then all marks go at once (FAN_MARK_FLUSH)
//     and every kept folder is forgotten, to be read again at its next
//     match.
//
// Either way the cache holds one descriptor, its queue; where neither can
// be had, every lookup reads the folder, as it would without the cache.
//
// That holds only where every change to the folder passes through this
// kernel: on the local file systems of kLocalFileSystems. On a network file
// system (NFS, SMB), a FUSE file system or an overlay, another machine, the
// file system's own server or a lower layer can change a folder without a
// notification, so there too every lookup reads the folder.
#include "platform/posix/files/name_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stddef.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix/files/device_path.h"
#include "platform/posix/files/folder_reader.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/process_id.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"
#include "platform/posix/support/thread_annotations.h"

namespace host {

namespace {

// Folders kept at once: a path's last folder and its parent, with room to
// spare, so that a tree walk does not read the same folders over and over.
const size_t kFolders = 4;

// Folders that fanotify marks at most, kept or not. Each mark holds its
// folder's inode in the kernel's memory and counts against the account's
// marks (fs.fanotify.max_user_marks); beyond this, the next folder kept
// removes all of them first.
const size_t kMarks = 64;

const uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE_SELF | IN_ONLYDIR;
// FAN_ONDIR: also the subfolders made, removed and renamed, and the folder's
// own removal.
const uint64_t kMarked = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                         FAN_DELETE_SELF | FAN_ONDIR;
// The most bytes that one notification of either queue takes: inotify's
// with the longest name; fanotify's with a folder's record of the longest
// handle and name, and room for one more such record.
const size_t kLargestNotice =
    sizeof(struct fanotify_event_metadata) +
    2 * (sizeof(struct fanotify_event_info_fid) + sizeof(struct file_handle) + MAX_HANDLE_SZ +
         NAME_MAX + 1 + 8);
static_assert(kLargestNotice >= sizeof(struct inotify_event) + NAME_MAX + 1,
              "an inotify notification fits too");

// name_to_handle_at's AT_HANDLE_FID (Linux 6.5, linux/fcntl.h): the handle
// as fanotify reports it, also on a file system that cannot open a file by
// its handle.
const int kHandleFid = 0x200;

// The file systems whose folders change only through this kernel (statfs's
// f_type).
const unsigned long kLocalFileSystems[] = {
    EXT4_SUPER_MAGIC,   // ext2, ext3, ext4
    XFS_SUPER_MAGIC,    BTRFS_SUPER_MAGIC, TMPFS_MAGIC, RAMFS_MAGIC,
    F2FS_SUPER_MAGIC,   MSDOS_SUPER_MAGIC,  // vfat
    EXFAT_SUPER_MAGIC,  0x7366746eUL,       // ntfs3
};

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

// The device names of one folder, by the hash of their folded form, and
// the names that changed in a way not known yet.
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
  // The entry name was made, removed or renamed, how is not known.
  void Doubt(const std::string& name) {
    std::wstring wide;
    if (IsDeviceName(name, &wide)) doubtful_.insert(name);
  }
  // Looks each name in doubt up in the folder dir: kept if it is there,
  // dropped if not. False with errno when one cannot be looked up; it stays
  // in doubt.
  bool Settle(int dir) {
    while (!doubtful_.empty()) {
      const auto it = doubtful_.begin();
      struct stat status;
      if (RetryAfterSignal([&] {
            return g_system.fstatat(dir, it->c_str(), &status, AT_SYMLINK_NOFOLLOW);
          }) == 0) {
        Add(*it);
      } else if (errno == ENOENT) {
        Remove(*it);
      } else {
        return false;
      }
      doubtful_.erase(it);
    }
    return true;
  }
  // Of the names kept, with none in doubt.
  bool Match(const std::wstring& name, std::string* found) const {
    FirstMatch match(name);
    auto range = names_.equal_range(FoldedHash(name));
    for (auto it = range.first; it != range.second; ++it) match.Offer(it->second);
    return match.Take(found);
  }

 private:
  std::unordered_multimap<size_t, std::string> names_;
  std::unordered_set<std::string> doubtful_;
};

// What one notification tells.
enum class Change {
  kAdded,       // the entry was made or renamed to
  kRemoved,     // the entry was removed or renamed away
  kChanged,     // the entry was made, removed or renamed, how is not known
  kFolderGone,  // the folder was removed: nothing more comes of it
  kLost,        // notifications of any folder were lost (the queue overflowed)
};

struct Notice {
  Change change;
  std::string_view folder;  // as the source's Follow identified it; none for kLost
  std::string_view name;    // the entry's host name; none for kFolderGone and kLost
};

using TakeNotice = std::function<void(const Notice&)>;

// A queue of the kernel's notifications of changes to the entries of the
// folders it follows, subfolders included.
class Source {
 public:
  explicit Source(Fd queue) : queue_(std::move(queue)) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The queue, open without blocking.
  int queue() const { return queue_.get(); }
  // Follows the folder dir from now on: true with the folder's identity,
  // as its notifications give it, in *folder. *othersLost true when the
  // folders followed before are followed no longer, whether or not dir is.
  // False with errno when dir cannot be followed.
  virtual bool Follow(int dir, std::string* folder, bool* othersLost) = 0;
  // No longer follows the folder, as far as the source can.
  virtual void Unfollow(const std::string& folder) = 0;
  // Hands each notification of the size bytes read from the queue to take.
  virtual void Decode(const char* bytes, size_t size, const TakeNotice& take) const = 0;

 private:
  Fd queue_;
};

// inotify: a folder is its watch descriptor's bytes.
class Inotify : public Source {
 public:
  using Source::Source;

  bool Follow(int dir, std::string* folder, bool* othersLost) override {
    *othersLost = false;
    const int watch = g_system.inotify_add_watch(queue(), DescriptorPath(dir).c_str(), kWatched);
    if (watch < 0) return false;
    folder->assign(reinterpret_cast<const char*>(&watch), sizeof watch);
    return true;
  }
  void Unfollow(const std::string& folder) override {
    int watch;
    memcpy(&watch, folder.data(), sizeof watch);
    g_system.inotify_rm_watch(queue(), watch);
  }
  void Decode(const char* bytes, size_t size, const TakeNotice& take) const override {
    for (size_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(bytes + at);
      at += sizeof(struct inotify_event) + event->len;
      const std::string_view folder(reinterpret_cast<const char*>(&event->wd), sizeof event->wd);
      if (event->mask & IN_Q_OVERFLOW) {
        take({Change::kLost, {}, {}});
      } else if (event->mask & (IN_IGNORED | IN_DELETE_SELF)) {
        take({Change::kFolderGone, folder, {}});
      } else if (event->len != 0) {
        const std::string_view name(event->name, strnlen(event->name, event->len));
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) take({Change::kAdded, folder, name});
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) take({Change::kRemoved, folder, name});
      }
    }
  }
};

// fanotify: a folder is its file system's id (statfs's f_fsid) and its
// file handle (struct file_handle, its bytes included), as a notification's
// record holds them.
class Fanotify : public Source {
 public:
  using Source::Source;

  bool Follow(int dir, std::string* folder, bool* othersLost) override {
    *othersLost = false;
    if (!Identify(dir, folder)) return false;
    const bool marked = std::find(marked_.begin(), marked_.end(), *folder) != marked_.end();
    if (!marked && marked_.size() >= kMarks) {
      if (g_system.fanotify_mark(queue(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) {
        return false;
      }
      marked_.clear();
      *othersLost = true;
    }
    // Counted first, so that no mark is placed uncounted.
    if (!marked) marked_.push_back(*folder);
    // "." of dir: a descriptor opened with O_PATH marks nothing by itself.
    if (g_system.fanotify_mark(queue(), FAN_MARK_ADD | FAN_MARK_ONLYDIR, kMarked, dir, ".") !=
        0) {
      if (!marked) marked_.pop_back();
      return false;
    }
    return true;
  }
  // Its mark stays until marks are flushed (see Follow).
  void Unfollow(const std::string&) override {}

  void Decode(const char* bytes, size_t size, const TakeNotice& take) const override {
    // Copied out before they are read: a record need not be aligned.
    struct fanotify_event_metadata event;
    for (size_t at = 0; at + sizeof event <= size; at += event.event_len) {
      memcpy(&event, bytes + at, sizeof event);
      if (event.vers != FANOTIFY_METADATA_VERSION || event.event_len < event.metadata_len ||
          event.metadata_len < sizeof event || event.event_len > size - at) {
        take({Change::kLost, {}, {}});
        return;
      }
      if (event.mask & FAN_Q_OVERFLOW) {
        take({Change::kLost, {}, {}});
        continue;
      }
      // Its records: the folder's (fsid, handle, then the entry's name).
      const char* const end = bytes + at + event.event_len;
      struct fanotify_event_info_header header;
      for (const char* record = bytes + at + event.metadata_len;
           end - record >= static_cast<ptrdiff_t>(sizeof header); record += header.len) {
        memcpy(&header, record, sizeof header);
        if (header.len < sizeof header || header.len > static_cast<size_t>(end - record)) break;
        if (header.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME &&
            header.info_type != FAN_EVENT_INFO_TYPE_DFID) {
          continue;
        }
        struct file_handle handle;
        const size_t handleAt = sizeof(struct fanotify_event_info_fid);
        if (header.len < handleAt + sizeof handle) break;
        memcpy(&handle, record + handleAt, sizeof handle);
        const size_t identified = handleAt + sizeof handle + handle.handle_bytes;
        if (identified > header.len) break;
        const size_t fsid = offsetof(struct fanotify_event_info_fid, fsid);
        const std::string_view folder(record + fsid, identified - fsid);
        if (event.mask & FAN_DELETE_SELF) {
          take({Change::kFolderGone, folder, {}});
        } else if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
          const char* name = record + identified;
          take({Change::kChanged, folder,
                std::string_view(name, strnlen(name, header.len - identified))});
        }
      }
    }
  }

 private:
  // The folder dir's identity, as a notification's record gives it.
  static bool Identify(int dir, std::string* folder) {
    struct statfs status;
    if (RetryAfterSignal([&] { return g_system.fstatfs(dir, &status); }) != 0) return false;
    alignas(struct file_handle) char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<struct file_handle*>(bytes);
    int mount;
    handle->handle_bytes = MAX_HANDLE_SZ;
    int result = g_system.name_to_handle_at(dir, "", handle, &mount, AT_EMPTY_PATH | kHandleFid);
    if (result != 0 && errno == EINVAL) {
      // A kernel before AT_HANDLE_FID, which reports the handle that a
      // plain call gives.
      handle->handle_bytes = MAX_HANDLE_SZ;
      result = g_system.name_to_handle_at(dir, "", handle, &mount, AT_EMPTY_PATH);
    }
    if (result != 0) return false;
    folder->assign(reinterpret_cast<const char*>(&status.f_fsid), sizeof status.f_fsid);
    folder->append(bytes, sizeof(struct file_handle) + handle->handle_bytes);
    return true;
  }

  // The identities of the folders marked since the marks were last
  // flushed, kept or not: at most kMarks.
  std::vector<std::string> marked_;
};

// The first source to be had: inotify, else fanotify; nullptr when neither
// can be.
std::unique_ptr<Source> OpenSource() {
  Fd queue(g_system.inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (queue.valid()) return std::make_unique<Inotify>(std::move(queue));
  // Without privilege only with a file handle reported (EPERM before Linux
  // 5.13, EINVAL before 5.9); EMFILE when the account holds all its groups.
  queue = Fd(g_system.fanotify_init(
      FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY));
  if (queue.valid()) return std::make_unique<Fanotify>(std::move(queue));
  return nullptr;
}

struct Folder {
  dev_t device;
  ino_t inode;
  std::string id;           // as its source's notifications give it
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
  // are not kept, none of them in doubt; nullptr when they cannot be kept,
  // *failed then true (with errno set) when the folder could not be read or
  // a name in doubt could not be looked up in it.
  const Names* NamesOf(int dir, const struct stat& status, bool local, bool* failed) {
    *failed = false;
    if (!Ready()) return nullptr;
    Drain();
    Folder* folder = Find(status);
    if (folder == nullptr) folder = Keep(dir, status, local, failed);
    if (folder == nullptr) return nullptr;
    folder->used = ++clock_;
    if (!folder->names.Settle(dir)) {
      *failed = true;
      return nullptr;
    }
    return &folder->names;
  }

  // Forgets every folder's names, as after an update of them that could
  // not be completed.
  void DropAll() {
    for (const Folder& folder : folders_) source_->Unfollow(folder.id);
    folders_.clear();
  }

 private:
  // True when the notifications are there, set up now if need be.
  bool Ready() {
    // A child made by fork shares the parent's queue: it must not take the
    // parent's notifications, nor remove its watches or marks. It closes
    // its own descriptor of the queue and sets up one of its own.
    if (TakeOwnership(&owner_)) {
      folders_.clear();
      source_.reset();
      failed_ = false;
    }
    if (source_ == nullptr && !failed_) {
      source_ = OpenSource();
      failed_ = source_ == nullptr;
    }
    return source_ != nullptr;
  }

  // Follows and reads the folder dir, not kept yet, and keeps its names:
  // nullptr when it cannot, *failed then as for NamesOf.
  Folder* Keep(int dir, const struct stat& status, bool local, bool* failed) {
    if (!local && !OnLocalFileSystem(dir)) return nullptr;
    // Followed before it is read: a change made while it is read is then
    // both in the queue and perhaps in what was read, and taking the
    // queue's changes after the read, in their order or by looking the
    // names up, leaves each name as the last change left it.
    std::string id;
    bool othersLost = false;
    const bool followed = source_->Follow(dir, &id, &othersLost);
    if (othersLost) folders_.clear();
    if (!followed) return nullptr;
    // The same folder under two descriptors has one identity.
    Forget(id);
    Folder folder{status.st_dev, status.st_ino, std::move(id), ++clock_, Names()};
    if (!ReadFolder(dir, [&](const std::string& name) { folder.names.Add(name); })) {
      const int error = errno;
      source_->Unfollow(folder.id);
      Drain();
      errno = error;
      *failed = true;
      return nullptr;
    }
    folders_.push_back(std::move(folder));
    while (folders_.size() > kFolders) {
      size_t oldest = 0;
      for (size_t i = 1; i < folders_.size(); ++i) {
        if (folders_[i].used < folders_[oldest].used) oldest = i;
      }
      source_->Unfollow(folders_[oldest].id);
      folders_.erase(folders_.begin() + static_cast<long>(oldest));
    }
    Drain();
    return Find(status);  // gone again if the queue overflowed
  }

  Folder* Find(const struct stat& status) {
    for (Folder& folder : folders_) {
      if (folder.device == status.st_dev && folder.inode == status.st_ino) return &folder;
    }
    return nullptr;
  }

  void Forget(std::string_view id) {
    for (size_t i = 0; i < folders_.size(); ++i) {
      if (folders_[i].id == id) {
        folders_.erase(folders_.begin() + static_cast<long>(i));
        return;
      }
    }
  }

  // Takes every queued notification into the kept names. A read hands out
  // whole notifications while the next one fits: one that leaves room for
  // the largest found the queue empty, and needs no read after it.
  void Drain() {
    alignas(struct fanotify_event_metadata) alignas(struct inotify_event) char buffer[16384];
    static_assert(sizeof buffer >= 2 * kLargestNotice, "a read holds at least one notification");
    for (;;) {
      const ssize_t got = RetryAfterSignal(
          [&] { return g_system.read(source_->queue(), buffer, sizeof buffer); });
      if (got <= 0) {
        // EAGAIN: nothing more. Anything else: the queue cannot be trusted.
        if (got < 0 && errno != EAGAIN) DropAll();
        return;
      }
      source_->Decode(buffer, static_cast<size_t>(got),
                      [this](const Notice& notice) { Take(notice); });
      if (static_cast<size_t>(got) <= sizeof buffer - kLargestNotice) return;
    }
  }

  void Take(const Notice& notice) {
    if (notice.change == Change::kLost) {
      DropAll();
      return;
    }
    Folder* folder = nullptr;
    for (Folder& candidate : folders_) {
      if (candidate.id == notice.folder) folder = &candidate;
    }
    if (folder == nullptr) return;
    const std::string name(notice.name);
    switch (notice.change) {
      case Change::kFolderGone:
        Forget(notice.folder);
        break;
      case Change::kAdded:
        folder->names.Add(name);
        break;
      case Change::kRemoved:
        folder->names.Remove(name);
        break;
      case Change::kChanged:
        folder->names.Doubt(name);
        break;
      case Change::kLost:
        break;
    }
  }

  std::unique_ptr<Source> source_;
  pid_t owner_ = 0;
  bool failed_ = false;
  unsigned long long clock_ = 0;
  std::vector<Folder> folders_;
};

// g_cacheLock guards the cache: one lookup at a time reads the queue and the
// kept names.
Mutex g_cacheLock;
// Never destroyed: other code may still match names while the process ends.
Cache* const g_cache PT_GUARDED_BY(g_cacheLock) = new Cache;

// MatchNoCase with g_cacheLock held.
bool MatchLocked(int dir, const std::wstring& name, std::string* found,
                 const struct stat* folderStatus, bool local) REQUIRES(g_cacheLock) {
  struct stat status;
  if (folderStatus != nullptr) {
    status = *folderStatus;
  } else if (g_system.fstat(dir, &status) != 0) {
    return false;
  }
  bool failed = false;
  if (const Names* names = g_cache->NamesOf(dir, status, local, &failed)) {
    if (names->Match(name, found)) return true;
    errno = ENOENT;
    return false;
  }
  if (failed) return false;

  FirstMatch match(name);
  if (!ReadFolder(dir, [&](const std::string& candidate) { match.Offer(candidate); })) {
    return false;
  }
  if (match.Take(found)) return true;
  errno = ENOENT;
  return false;
}

}  // namespace

bool OnLocalFileSystem(int dir) {
  struct statfs status;
  if (RetryAfterSignal([&] { return g_system.fstatfs(dir, &status); }) != 0) return false;
  for (const unsigned long type : kLocalFileSystems) {
    if (static_cast<unsigned long>(status.f_type) == type) return true;
  }
  return false;
}

bool MatchNoCase(int dir, const std::wstring& name, std::string* found,
                 const struct stat* folderStatus, bool local) {
  MutexLock hold(&g_cacheLock);
  try {
    return MatchLocked(dir, name, found, folderStatus, local);
  } catch (const std::bad_alloc&) {
    // Memory ran short half way through taking in the folders' changes:
    // the kept names may be older than the folders now.
    g_cache->DropAll();
    throw;
  }
}

}  // namespace host
