// Matching a name without regard to case (see name_cache.cpp).
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_NAME_CACHE_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_NAME_CACHE_H

#include <sys/stat.h>

#include <string>

namespace host {

// The host name in the folder dir that equals name without regard to case,
// skipping host names that are no device path component; the first in byte
// order when there are several. On a local file system it is answered from
// the names kept of the folders matched in last, which follow every change
// to those folders from the kernel's notifications, inotify's or, where the
// process can have no inotify instance, fanotify's (see name_cache.cpp);
// elsewhere, and where neither can be had, by reading the folder. False
// with errno (ENOENT when nothing matches).
// folderStatus, when given, is the folder's identity as known already
// (st_dev and st_ino of its fstat), which spares the folder's status; local
// says that the folder is known to lie on a local file system (as
// OnLocalFileSystem tells), which spares asking.
bool MatchNoCase(int dir, const std::wstring& name, std::string* found,
                 const struct stat* folderStatus = nullptr, bool local = false);

// True when the folder dir lies on a file system whose folders change only
// through this kernel, so that its notifications tell every change: the
// local ones (ext2/3/4, XFS, Btrfs, tmpfs, ramfs, F2FS, vfat, exFAT, ntfs3),
// not a network, FUSE or overlay file system.
bool OnLocalFileSystem(int dir);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_NAME_CACHE_H
