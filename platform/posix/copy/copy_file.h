// File copy (see copy_file.cpp): what the rest of the layer uses of it
// besides CopyFileW.
#ifndef BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_FILE_H
#define BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_FILE_H

#include <sys/stat.h>

#include <functional>

namespace host {

// The permission bits that a copy of a file of status source gets.
mode_t CopiedMode(const struct stat& source);

// Runs attempt, which returns true when it failed for want of disk space;
// when it did while copies prepared ahead were held, or while files
// replaced or deleted were still being closed in the background, those go
// first and attempt runs once more, on the disk as it would be without
// them.
void RetryOnFullDisk(const std::function<bool()>& attempt);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_COPY_COPY_FILE_H
