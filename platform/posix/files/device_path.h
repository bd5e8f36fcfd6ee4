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

#include <string>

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

// Where a device path leads: the folder that holds its last component, and
// that component's host name.
struct Resolved {
  Fd parent;          // the folder holding the last component (O_PATH)
  std::string name;   // the host name: the existing entry that matched,
                      // else the name as given; empty for the root itself
  bool exists = false;  // something (of any type) stands there
  struct stat status = {};  // its lstat when it exists (EntryStatus)
  bool mounted = false;  // another file system is mounted on it: status is
                         // the mounted root's, as the kernel holds it

  // Opens the place itself (the root when name is empty) with flags, as
  // OpenBeneath does.
  Fd Open(int flags, mode_t mode = 0) const;
};

// Walks path from the device root, matching every component first exactly,
// then without regard to case (see MatchNoCase), and never following a
// symbolic link. False with the last error set when a
// folder on the way is missing or is no folder (ERROR_PATH_NOT_FOUND), a
// component is no valid name (ERROR_INVALID_NAME), the path has MAX_PATH
// (260) characters or more (DeviceLength), or a component is too long for
// the host (ERROR_FILENAME_EXCED_RANGE), or the root could not be opened.
bool ResolveDevicePath(const wchar_t* path, Resolved* out);

// The host name of the entry in dir that matches name: exactly when there
// is one, else without regard to case, skipping host names that are no
// device path component. Fills status (lstat) when found. False with errno
// (ENOENT when nothing matches).
bool MatchEntry(int dir, const std::wstring& name, const std::string& utf8,
                std::string* found, struct stat* status, bool* mounted = nullptr);

// True when host name can be written as one device path component: valid
// UTF-8 without "\". Fills wide with it.
bool IsDeviceName(const std::string& name, std::wstring* wide);

// True when the folder dir may have entries added or removed (owner write
// permission), also for root.
bool FolderWritable(int dir);

// Why the regular file name in dir, of lstat status status, may not be
// written, replaced or deleted as a running program's file:
// ERROR_SHARING_VIOLATION when it is being run as a program, so that the
// kernel refuses to write it (ETXTBSY); ERROR_TOO_MANY_OPEN_FILES or
// ERROR_NOT_ENOUGH_MEMORY when that cannot be told for want of them; else
// ERROR_SUCCESS.
DWORD RunningRefusal(int dir, const std::string& name, const struct stat& status);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_DEVICE_PATH_H
