// Device paths beneath the device root.
//
// A device path is "\" separated ("/" is taken as a separator too), rooted
// at "\"; a path without the leading "\" is taken from the root as well.
// "." components are dropped and ".." goes up one level, never above the
// root. It names a place beneath the device root: the host folder in
// BOOTSTRAP_DEVICE_ROOT, or the current folder when that is unset, as they
// were when the root was opened.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_DEVICE_PATH_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_DEVICE_PATH_H

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/layer.h"
#include "platform/posix/support/fd.h"

namespace host {

// Opens the device root, named by BOOTSTRAP_DEVICE_ROOT (or the current
// folder) as it is now, for every path resolved after it: called once at
// start, so that every path of the run resolves beneath the same folder
// whatever happens to the root's path meanwhile. The first path resolved
// opens it if start-up did not. A call replaces the root opened before it,
// and so is made while no other call of the layer runs. A root that cannot
// be opened fails every path with ERROR_PATH_NOT_FOUND.
void OpenDeviceRoot();

// Folders whose resolution the layer keeps for the paths that follow
// through them (see device_path.cpp), each one descriptor.
constexpr size_t kKeptFolders = 4;

// A folder's descriptor (O_PATH) as a resolution hands it out: the
// caller's own, or one of the kept folders', shared with the layer until
// the caller lets it go. Either way it stays open while the caller holds
// it.
class FolderDescriptor {
 public:
  FolderDescriptor() = default;
  explicit FolderDescriptor(Fd own) : own_(std::move(own)) {}
  explicit FolderDescriptor(std::shared_ptr<const Fd> kept) : kept_(std::move(kept)) {}

  int get() const { return kept_ != nullptr ? kept_->get() : own_.get(); }
  bool valid() const { return get() >= 0; }

 private:
  Fd own_;
  std::shared_ptr<const Fd> kept_;
};

// Where a device path leads: the folder that holds its last component, and
// that component's host name.
struct Resolved {
  FolderDescriptor parent;  // the folder holding the last component (O_PATH)
  std::string name;   // the host name: the existing entry that matched,
                      // else the name as given; empty for the root itself
  bool exists = false;  // something (of any type) stands there
  struct stat status = {};  // its lstat when it exists (EntryStatus)
  bool mounted = false;  // another file system is mounted on it: status is
                         // the mounted root's, as the kernel holds it
  // The status of parent where a kept folder served it: its identity and
  // permission bits as they stand (see device_path.cpp), not its times.
  bool parentKnown = false;
  struct stat parentStatus = {};

  // The status of parent, for its identity and permission bits: the kept
  // folder's, else its fstat now. False with errno.
  bool ParentStatus(struct stat* folder) const;

  // Opens the place itself (the root when name is empty) with flags, as
  // OpenBeneath does.
  Fd Open(int flags, mode_t mode = 0) const;
};

// How current the kept folders must be for a path: kNow takes in what
// happened since the last path (one poll); kAsTheCallsFirst, for the
// second path of a call that resolved its first path just before, takes
// them as they stood then, as if the call had resolved both paths at once.
enum class Freshness { kNow, kAsTheCallsFirst };

// Walks path from the device root, matching every component first exactly,
// then without regard to case (see MatchNoCase), and never following a
// symbolic link; or takes its folder from the kept folders, where nothing
// on the way to it has changed since it was walked (see device_path.cpp).
// False with the last error set when a folder on the way is missing or is
// no folder (ERROR_PATH_NOT_FOUND), a component is no valid name
// (ERROR_INVALID_NAME), the path has MAX_PATH (260) characters or more
// (DeviceLength), or a component is too long for the host
// (ERROR_FILENAME_EXCED_RANGE), or the root could not be opened.
bool ResolveDevicePath(const wchar_t* path, Resolved* out,
                       Freshness freshness = Freshness::kNow);

// The descriptors that the kept folders hold now: the layer's count of its
// descriptors by holder tells them apart so.
std::vector<int> KeptFolderDescriptors();

// Where the device path path is cut into its folder and its last
// component: the position of its last separator ("\\" or "/"), npos when
// it has none (the whole path is one component in the root).
size_t LastSeparator(std::wstring_view path);

// True when host name can be written as one device path component: valid
// UTF-8 without "\". Fills wide with it.
bool IsDeviceName(const std::string& name, std::wstring* wide);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_DEVICE_PATH_H
