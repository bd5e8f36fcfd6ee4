// Reading a folder's entries: the one loop over the kernel's folder reads
// (getdents64) that the listing, the name matching and the sweep of dead
// copies' temporaries share. A read that fails is told as the failure it is,
// never as the folder's end, and a folder is read to at most kMaxEntries
// entries and kMaxNameBytes bytes of names: past them the read fails as
// memory short (ENOMEM), so that a folder whose entries never end (a file
// system of a user's own can serve one) cannot grow the process without
// bound.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_FOLDER_READER_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_FOLDER_READER_H

#include <stddef.h>
#include <sys/types.h>

#include <memory>

namespace host {

class FolderReader {
 public:
  static const size_t kMaxEntries = size_t{1} << 20;      // 1,048,576
  static const size_t kMaxNameBytes = size_t{64} << 20;   // 64 MiB

  // Reads the folder open for reading at folder (not owned), from its
  // current offset.
  explicit FolderReader(int folder);

  // The next entry, "." and ".." left out: true with its host name (valid
  // until the next call) and its type (a DT_ value; DT_UNKNOWN where the
  // file system gives none). False at the end or on failure: error() is
  // then 0 at the end, else the errno of the failed read, or ENOMEM past
  // the bounds or when no buffer could be had; every later call gives the
  // same.
  bool Next(const char** name, unsigned char* type);
  int error() const { return error_; }

 private:
  int folder_;
  std::unique_ptr<char[]> buffer_;
  size_t at_ = 0;      // the next record in buffer_
  size_t filled_ = 0;  // bytes of records in buffer_
  size_t entries_ = 0;
  size_t nameBytes_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_FOLDER_READER_H
