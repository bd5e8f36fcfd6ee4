// Reading a folder's entries (see folder_reader.h).
#include "platform/posix/files/folder_reader.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "platform/posix/support/system_calls.h"

namespace host {

namespace {

// One read's buffer: as glibc's readdir takes.
const size_t kBufferSize = 32 * 1024;

// The kernel's record of one entry (struct linux_dirent64).
struct Record {
  uint64_t inode;
  int64_t offset;
  unsigned short size;
  unsigned char type;
  // Stands for a null-terminated name of any length. Only member offsets are used (name at 19),
  // since padding brings sizeof(Record) to 24.
  char name[1];
};

}  // namespace

FolderReader::FolderReader(int folder) : folder_(folder) {}

bool FolderReader::Next(const char** name, unsigned char* type) {
  for (;;) {
    if (ended_) return false;
    // The buffer is refilled only once its last record has been handed out; the refill overwrites
    // the name returned before.
    if (at_ >= filled_) {
      if (!buffer_) {
        buffer_.reset(new (std::nothrow) char[kBufferSize]);
        if (!buffer_) {
          error_ = ENOMEM;
          ended_ = true;
          return false;
        }
      }
      const ssize_t got = RetryAfterSignal(
          [&] { return g_system.getdents64(folder_, buffer_.get(), kBufferSize); });
      if (got <= 0) {
        // A read of 0 bytes is the folder's end, where errno may hold an older failure.
        error_ = got < 0 ? errno : 0;
        ended_ = true;
        return false;
      }
      at_ = 0;
      filled_ = static_cast<size_t>(got);
    }
    const char* record = buffer_.get() + at_;
    unsigned short size;
    memcpy(&size, record + offsetof(Record, size), sizeof size);
    // Steps past the record before judging it, so that skipping a dot entry cannot loop on it.
    at_ += size;
    const char* entry = record + offsetof(Record, name);
    if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
    nameBytes_ += strlen(entry);
    // Dot entries are not counted. Entry 1,048,576 is still handed out; the next one ends the
    // read.
    if (++entries_ > kMaxEntries || nameBytes_ > kMaxNameBytes) {
      error_ = ENOMEM;
      ended_ = true;
      return false;
    }
    *name = entry;
    *type = static_cast<unsigned char>(record[offsetof(Record, type)]);
    return true;
  }
}

}  // namespace host
