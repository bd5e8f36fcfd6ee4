// A folder's listing as the host layer keeps it: every host name in one
// buffer and a few bytes per entry, so that a folder of a million entries
// costs little more than its names. Shared by the listing functions and by
// the copies that are prepared ahead from a listing.
#ifndef BOOTSTRAP_PLATFORM_POSIX_FILES_LISTING_H
#define BOOTSTRAP_PLATFORM_POSIX_FILES_LISTING_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace host {

struct FolderListing {
  enum Kind : uint8_t { kFolder, kFile, kOther };  // kFile: a regular file
  struct Entry {
    uint32_t name;  // offset of the host name in names
    uint8_t size;   // its length in bytes (host names have at most 255)
    Kind kind;
  };

  std::string names;  // the host names, one after the other
  std::vector<Entry> entries;  // in the order the listing yields them

  std::string NameOf(const Entry& entry) const { return names.substr(entry.name, entry.size); }
};

// Reads into listing the entries of the folder open for reading at folder
// (not owned) whose names match pattern ("*" any run, "?" one character,
// without regard to case; "*.*" and "*" every name): "." and ".." first
// where they match, then the rest in byte order of their host names, each
// with its kind (listing.cpp). 0 when the folder was read to its end,
// else why not, the entries before it listed: the folder reader's error
// (folder_reader.h), or E2BIG once more than maxEntries names besides the
// dots matched. Throws what allocation throws.
int ReadListing(int folder, const std::wstring& pattern, size_t maxEntries,
                FolderListing* listing);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_FILES_LISTING_H
