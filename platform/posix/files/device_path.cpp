// Device paths beneath the device root: a walk of single components, each
// opened beneath its folder without following a symbolic link, each matched
// exactly first and then without regard to case. Where the folders on the
// way all stand there exactly as named, the kernel walks them in one call,
// under the same rules.
//
// The folders kept. A path's folder, once walked, is kept (its descriptor
// and identity; kKeptFolders of them, the ones used last) for the paths
// that follow through the same folders, for only as long as it is known
// that no folder on the way from the root has been renamed, removed,
// replaced or changed in its permissions since, by anyone, and that nothing
// has been mounted or unmounted: then the walk would lead to the same
// folder, under the same rules. What tells it:
//
//   - a queue of inotify's of the kept folders' own, with a watch on every
//     folder on the way to each but the last (the root included), for its
//     entries made, removed, renamed or changed in their attributes, and
//     for its own renaming, removal and change of attributes. A folder on
//     the way is opened beneath its parent only once the parent is
//     watched, so a change to its name after that is in the queue;
//   - the mount table's change count, which poll reports on
//     /proc/self/mountinfo (POLLPRI, once per change).
//
// The kernel queues a notification before the change that causes it
// returns, and counts a mount or an unmount before it returns. So each
// path first polls both (one call, when nothing happened): a notification
// that names a kept folder's way, or concerns a folder on it, drops that
// folder (a change of the permissions of a kept folder itself among them,
// told by its parent's watch: so the status kept with it holds, but for its
// times); a lost notification (the queue overflowed), a queue that cannot
// be read or a change of the mount table drops them all. A dropped folder
// is walked again by the next path through it, as every path was before.
//
// Kept only where that tells every change: beneath a root on a local file
// system (OnLocalFileSystem), where every change passes through this
// kernel, and only folders the kernel walks within the root's mount
// (RESOLVE_NO_XDEV) by their exact names, through no link. A path through
// a mount, a link or a name matched without regard to case, a kernel
// without openat2 or inotify, and a queue, a watch or a descriptor that
// cannot be had, all leave the path to the walk, as before.
#include "platform/posix/files/device_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "platform/posix/files/file_rules.h"
#include "platform/posix/files/name_cache.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/process_id.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"
#include "platform/posix/support/thread_annotations.h"

namespace host {

namespace {

// A watch's concerns on a folder on the way to a kept folder: whatever
// takes a name on the way from the folder it named (removed, renamed away,
// renamed over, exchanged), changes the permissions of the folders on the
// way, or moves or removes them. Not an entry made: a name can only be
// made where it stands no more, which its removal or renaming told.
const uint32_t kWayWatched = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MOVE_SELF |
                             IN_DELETE_SELF | IN_ONLYDIR;

// Watches that no kept folder needs any more, left until this many are
// left, then removed together: each removal queues a notification of its
// own, which one read then takes for all of them.
const size_t kSpareWatches = 16;

// The most folders on one way: a device path of fewer than MAX_PATH
// characters has fewer components than that.
const size_t kMostOnAWay = MAX_PATH / 2;

// Opens the folder at path (host names joined by "/") beneath dir by its
// exact names, through no link and into no other mount: O_PATH. -1 with
// errno when it cannot.
int OpenWithinTheMount(int dir, const char* path) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return RetryAfterSignal([&] { return g_system.openat2(dir, path, &how, sizeof how); });
}

// A folder kept, and the way to it.
struct KeptFolder {
  std::vector<std::string> way;   // the host names from the root, the folder's last
  std::vector<int> watches;       // watches[i]: on the folder that holds way[i]
  std::shared_ptr<const Fd> folder;  // O_PATH
  struct stat status = {};        // its fstat when it was kept: st_dev, st_ino tell it
  unsigned long long used = 0;    // when last used, for eviction
};

// What a path takes of a kept folder.
struct Taken {
  std::shared_ptr<const Fd> folder;
  struct stat status;
};

// The folders kept beneath one root (see the top of this file).
class KeptFolders {
 public:
  // The kept folder at way (host names, at least one) beneath the root
  // root, walked and kept now if it is not; false when it is not kept (the
  // caller walks the path itself).
  bool Take(int root, const std::vector<std::string>& way, Freshness freshness, Taken* taken) {
    if (!Ready(root)) return false;
    if (freshness == Freshness::kNow || !settledByLastPath_) {
      settledByLastPath_ = false;
      if (!Settle()) return false;
      settledByLastPath_ = true;
    }
    KeptFolder* kept = nullptr;
    for (KeptFolder& candidate : kept_) {
      if (candidate.way == way) kept = &candidate;
    }
    if (kept == nullptr) kept = Keep(way);
    if (kept == nullptr) return false;
    kept->used = ++clock_;
    taken->folder = kept->folder;
    taken->status = kept->status;
    return true;
  }

  // The descriptors of the kept folders.
  std::vector<int> Descriptors() const {
    std::vector<int> held;
    for (const KeptFolder& kept : kept_) held.push_back(kept.folder->get());
    return held;
  }

  // A path that took in no news: the next path of its call takes them in.
  void Unsettled() { settledByLastPath_ = false; }

  // Drops every kept folder and the queue, as for another root.
  void Forget() {
    settledByLastPath_ = false;
    DropAll();
    spare_.clear();  // with the queue
    queue_ = Fd();
    mounts_ = Fd();
    root_ = -1;
    failed_ = false;
  }

 private:
  // True when the queue and the mount table are there for root, set up
  // now if need be.
  bool Ready(int root) {
    // A child made by fork shares the parent's queue and mount table: it
    // must not take their news, nor remove the parent's watches. It closes
    // its own descriptors of them and sets up its own.
    if (TakeOwnership(&owner_)) {
      kept_.clear();
      watchUses_.clear();
      spare_.clear();
      queue_ = Fd();
      mounts_ = Fd();
      root_ = -1;
      failed_ = false;
    }
    if (root != root_) {
      Forget();
      root_ = root;
    }
    if (failed_) return false;
    if (queue_.valid()) return true;
    // Room for every kept folder and every watch, made before any is
    // placed, so that keeping one never runs short half way.
    kept_.reserve(kKeptFolders + 1);
    watchUses_.reserve((kKeptFolders + 1) * kMostOnAWay);
    spare_.reserve(kSpareWatches);
    failed_ = true;
    if (!OnLocalFileSystem(root)) return false;
    Fd queue(g_system.inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!queue.valid()) return false;
    Fd mounts(RetryAfterSignal(
        [] { return g_system.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0); }));
    if (!mounts.valid()) return false;
    queue_ = std::move(queue);
    mounts_ = std::move(mounts);
    failed_ = false;
    return true;
  }

  // Takes in what happened since the last path: false when the kept
  // folders cannot be told now (every one of them is dropped).
  bool Settle() {
    struct pollfd news[2] = {{queue_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
    if (RetryAfterSignal([&] { return g_system.poll(news, 2, 0); }) < 0) {
      DropAll();
      return false;
    }
    if (news[1].revents != 0) DropAll();  // mounted or unmounted; or no table
    if (news[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      DropAll();
      return false;
    }
    if (news[1].revents & POLLNVAL) return false;
    if (news[0].revents & POLLIN) return Drain();
    return true;
  }

  // Reads the whole queue: false when it cannot be read (every kept folder
  // is dropped). A read hands out whole notifications while the next one
  // fits: one that leaves room for the largest found the queue empty.
  bool Drain() {
    const size_t largest = sizeof(struct inotify_event) + NAME_MAX + 1;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got =
          RetryAfterSignal([&] { return g_system.read(queue_.get(), buffer, sizeof buffer); });
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) {
        DropAll();
        return false;
      }
      for (size_t at = 0; at < static_cast<size_t>(got);) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += sizeof(struct inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          DropAll();
          continue;
        }
        const std::string_view name(event->name,
                                    event->len == 0 ? 0 : strnlen(event->name, event->len));
        DropWhere(event->wd, name);
      }
      if (static_cast<size_t>(got) <= sizeof buffer - largest) return true;
    }
  }

  // Drops every kept folder whose way goes through the folder of watch
  // watch: with name, through its entry name; without, through it at all.
  // A spare watch that tells of changes goes at once, as they would go on.
  void DropWhere(int watch, std::string_view name) {
    const auto spare = std::find(spare_.begin(), spare_.end(), watch);
    if (spare != spare_.end()) {
      spare_.erase(spare);
      g_system.inotify_rm_watch(queue_.get(), watch);
      return;
    }
    for (size_t k = kept_.size(); k-- > 0;) {
      const KeptFolder& kept = kept_[k];
      bool through = false;
      for (size_t i = 0; i < kept.watches.size() && !through; ++i) {
        through = kept.watches[i] == watch && (name.empty() || kept.way[i] == name);
      }
      if (through) Drop(k);
    }
  }

  void DropAll() {
    while (!kept_.empty()) Drop(kept_.size() - 1);
  }

  // Drops the kept folder at index k: its descriptor closes once no path
  // holds it; a watch that no other kept folder needs goes.
  void Drop(size_t k) {
    for (const int watch : kept_[k].watches) Unuse(watch);
    kept_.erase(kept_.begin() + static_cast<long>(k));
  }

  // Counts one more use of watch; there is room (see Ready). A spare one
  // is in use again (the kernel gives a folder watched already its watch).
  void Use(int watch) {
    spare_.erase(std::remove(spare_.begin(), spare_.end(), watch), spare_.end());
    for (auto& use : watchUses_) {
      if (use.first == watch) {
        ++use.second;
        return;
      }
    }
    watchUses_.emplace_back(watch, 1);
  }
  void Unuse(int watch) {
    for (size_t i = 0; i < watchUses_.size(); ++i) {
      if (watchUses_[i].first != watch) continue;
      if (--watchUses_[i].second == 0) {
        watchUses_.erase(watchUses_.begin() + static_cast<long>(i));
        Spare(watch);
      }
      return;
    }
  }
  // Leaves watch, which no kept folder uses, among the spare ones.
  void Spare(int watch) {
    if (std::find(spare_.begin(), spare_.end(), watch) != spare_.end()) return;
    if (spare_.size() == kSpareWatches) {
      for (const int spare : spare_) g_system.inotify_rm_watch(queue_.get(), spare);
      spare_.clear();
    }
    spare_.push_back(watch);  // within the room made in Ready
  }

  // Watches the folder dir for the way: its watch, -1 with errno.
  int Watch(int dir) {
    return g_system.inotify_add_watch(queue_.get(), DescriptorPath(dir).c_str(), kWayWatched);
  }

  // Walks way from the root, watching each folder before it opens the
  // next, and keeps its last folder: nullptr when it cannot (nothing is
  // left of the attempt then). Starts from what the kept folders know: the
  // deepest folder on the way that one of them holds open, or the deepest
  // that they watch, reached in one call from the root, whichever costs
  // fewer calls.
  KeptFolder* Keep(const std::vector<std::string>& way) {
    const size_t n = way.size();
    if (n > kMostOnAWay) return nullptr;
    KeptFolder fresh;
    fresh.way = way;
    fresh.watches.assign(n, -1);
    // known: how many folders from the root on are watched already;
    // openDepth: the deepest folder on the way held open, open its
    // descriptor.
    size_t known = 0;
    size_t openDepth = 0;
    int open = root_;
    for (const KeptFolder& kept : kept_) {
      size_t common = 0;
      while (common < n && common < kept.way.size() && kept.way[common] == way[common]) ++common;
      for (size_t i = 0; i < kept.watches.size() && i <= common && i < n; ++i) {
        fresh.watches[i] = kept.watches[i];
      }
      known = std::max(known, std::min(common + 1, std::min(kept.watches.size(), n)));
      if (common == kept.way.size() && common < n && common > openDepth) {
        openDepth = common;
        open = kept.folder->get();
      }
    }
    std::vector<int> added;  // the watches this walk placed
    added.reserve(n);
    const std::shared_ptr<Fd> folder = std::make_shared<Fd>();
    // The joined way to the deepest folder watched, made before any call.
    std::string joined;
    const size_t reach = known;  // the folder reached from the root in one call
    for (size_t i = 0; i < reach; ++i) {
      if (i > 0) joined.push_back('/');
      joined += way[i];
    }
    // Calls from the open folder: an open per folder below it, and a watch
    // per folder not watched yet. From the root in one call: that call,
    // then both for each folder below the one reached.
    const size_t fromOpen = (n - openDepth) + (n - std::max(known, openDepth));
    const size_t fromRoot = (reach > 0 ? 1 : 0) + 2 * (n - reach);
    Fd held;  // the folder reached, where this walk opened it
    size_t depth = openDepth;
    if (reach > openDepth && fromRoot < fromOpen) {
      held = Fd(OpenWithinTheMount(root_, joined.c_str()));
      if (!held.valid()) return nullptr;
      open = held.get();
      depth = reach;
    }
    // Each folder below: watched first, then its entry opened.
    bool walked = true;
    for (size_t i = depth; i < n && walked; ++i) {
      if (fresh.watches[i] < 0) {
        const int watch = Watch(open);
        walked = watch >= 0;
        if (!walked) break;
        fresh.watches[i] = watch;
        added.push_back(watch);
      }
      Fd next(OpenWithinTheMount(open, way[i].c_str()));
      walked = next.valid();
      held = std::move(next);
      open = held.get();
    }
    struct stat status;
    if (walked) walked = g_system.fstat(held.get(), &status) == 0;
    if (!walked) {
      // Watches that a kept folder shares stay, and so do spare ones.
      for (const int watch : added) {
        bool shared = std::find(spare_.begin(), spare_.end(), watch) != spare_.end();
        for (const auto& use : watchUses_) shared = shared || use.first == watch;
        if (!shared) g_system.inotify_rm_watch(queue_.get(), watch);
      }
      return nullptr;
    }
    *folder = std::move(held);
    fresh.folder = folder;
    fresh.status = status;
    for (const int watch : fresh.watches) Use(watch);
    kept_.push_back(std::move(fresh));
    if (kept_.size() > kKeptFolders) {
      size_t oldest = 0;
      for (size_t k = 1; k + 1 < kept_.size(); ++k) {
        if (kept_[k].used < kept_[oldest].used) oldest = k;
      }
      Drop(oldest);
    }
    return &kept_.back();
  }

  Fd queue_;
  Fd mounts_;
  pid_t owner_ = 0;
  int root_ = -1;
  bool failed_ = false;
  // Whether the last path took in the news (see Take).
  bool settledByLastPath_ = false;
  unsigned long long clock_ = 0;
  std::vector<KeptFolder> kept_;
  std::vector<std::pair<int, int>> watchUses_;  // each watch and the kept folders using it
  std::vector<int> spare_;  // watches placed that no kept folder uses
};

}  // namespace

namespace {

// g_keptLock guards the kept folders: one path at a time takes in the
// queue's news and looks among them.
Mutex g_keptLock;
// Never destroyed: other code may still resolve paths while the process
// ends.
KeptFolders* const g_kept PT_GUARDED_BY(g_keptLock) = new KeptFolders;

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
  {
    // The folders kept beneath the root before are no way beneath this one.
    MutexLock forget(&g_keptLock);
    g_kept->Forget();
  }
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

std::vector<int> KeptFolderDescriptors() {
  MutexLock hold(&g_keptLock);
  return g_kept->Descriptors();
}

size_t LastSeparator(std::wstring_view path) { return path.find_last_of(L"\\/"); }

Fd Resolved::Open(int flags, mode_t mode) const {
  return Fd(OpenBeneath(parent.get(), name.empty() ? "." : name, flags, mode));
}

bool IsDeviceName(const std::string& name, std::wstring* wide) {
  if (name.find('\\') != std::string::npos) return false;
  return FromUtf8(name, wide);
}

namespace {

// The host name of the entry in dir that matches name (utf8 its UTF-8):
// exactly when there is one, else without regard to case, skipping host
// names that are no device path component. Fills status (lstat) when
// found, and *mounted, if given, as EntryStatus does; dirStatus and local
// as MatchNoCase takes them. False with errno (ENOENT when nothing
// matches).
bool MatchEntry(int dir, const std::wstring& name, const std::string& utf8,
                std::string* found, struct stat* status, bool* mounted = nullptr,
                const struct stat* dirStatus = nullptr, bool local = false) {
  if (EntryStatus(dir, utf8.c_str(), status, mounted) == 0) {
    *found = utf8;
    return true;
  }
  if (errno != ENOENT) return false;

  std::string best;
  if (!MatchNoCase(dir, name, &best, dirStatus, local)) return false;
  if (EntryStatus(dir, best.c_str(), status, mounted) != 0) return false;
  *found = best;
  return true;
}

}  // namespace

bool Resolved::ParentStatus(struct stat* folder) const {
  if (parentKnown) {
    *folder = parentStatus;
    return true;
  }
  return g_system.fstat(parent.get(), folder) == 0;
}

bool ResolveDevicePath(const wchar_t* path, Resolved* out, Freshness freshness) {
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
  // Or the kept folder, which is the whole way.
  Taken kept;
  bool taken = false;
  {
    MutexLock hold(&g_keptLock);
    if (components.size() > 1) {
      const std::vector<std::string> way(hostNames.begin(), hostNames.end() - 1);
      taken = g_kept->Take(root, way, freshness, &kept);
    } else {
      g_kept->Unsettled();
    }
  }

  if (!components.empty() && !taken) {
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
  // The caller holds what it gets: a descriptor of its own for the root.
  if (!taken && !folder.valid()) {
    folder = Fd(g_system.fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) return FailErrno(errno, Operation::kOpen);
  }
  FolderDescriptor parent =
      taken ? FolderDescriptor(std::move(kept.folder)) : FolderDescriptor(std::move(folder));

  out->mounted = false;
  out->parentKnown = taken;
  if (taken) out->parentStatus = kept.status;
  if (components.empty()) {
    out->exists = g_system.fstat(parent.get(), &out->status) == 0;
    out->parent = std::move(parent);
    out->name.clear();
    return TRUE;
  }

  const size_t last = components.size() - 1;
  std::string found;
  // A kept folder lies within the root's mount, on a local file system.
  out->exists = MatchEntry(parent.get(), components[last], hostNames[last], &found,
                           &out->status, &out->mounted, taken ? &kept.status : nullptr,
                           taken);
  if (!out->exists) {
    if (errno != ENOENT) return FailErrno(errno, Operation::kOpen);
    found = hostNames[last];
  }
  out->name = found;
  out->parent = std::move(parent);
  return TRUE;
}

}  // namespace host
