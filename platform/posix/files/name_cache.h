// Matching a name without regard to case (see name_cache.cpp).
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_NAME_CACHE_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_NAME_CACHE_H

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
bool MatchNoCase(int dir, const std::wstring& name, std::string* found);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_NAME_CACHE_H
