// Reading a folder's listing (see listing.h).
#include "platform/posix/files/listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/posix/files/device_path.h"
#include "platform/posix/files/folder_reader.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"

using host::FolderListing;

namespace {

// A listing's names fit the offsets of its entries.
static_assert(host::FolderReader::kMaxNameBytes + 3 < UINT32_MAX, "listing offsets");

// Pattern match without regard to case: "*" any run, "?" one character.
// "*.*" matches every name, as on the device.
bool Matches(const std::wstring& pattern, const std::wstring& name) {
  if (pattern == L"*.*" || pattern == L"*") return true;
  size_t p = 0, n = 0, starP = std::wstring::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == L'?' ||
         host::FoldCase(pattern[p]) == host::FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::wstring::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// Adds the host name with its kind to folder.
void Add(FolderListing* folder, const std::string& name, FolderListing::Kind kind) {
  folder->entries.push_back({static_cast<uint32_t>(folder->names.size()),
                             static_cast<uint8_t>(name.size()), kind});
  folder->names += name;
}

// The kind of the entry name of the folder dir, of type type as the folder
// read gave it. A link is a plain entry, whatever it points to, and so is
// told even where the read gives no type. False when the entry is gone.
bool KindOf(int dir, const char* name, unsigned char type, FolderListing::Kind* kind) {
  if (type == DT_UNKNOWN) {
    struct stat status;
    if (host::EntryStatus(dir, name, &status) != 0) return false;
    type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
  }
  *kind = type == DT_DIR   ? FolderListing::kFolder
          : type == DT_REG ? FolderListing::kFile
                           : FolderListing::kOther;
  return true;
}

}  // namespace

namespace host {

int ReadListing(int folder, const std::wstring& pattern, size_t maxEntries,
                FolderListing* listing) {
  for (const char* dots : {".", ".."}) {
    std::wstring wide(dots, dots + strlen(dots));
    if (Matches(pattern, wide)) Add(listing, dots, FolderListing::kFolder);
  }
  const size_t dots = listing->entries.size();
  FolderReader reader(folder);
  const char* name;
  unsigned char type;
  std::wstring wide;
  int error = 0;
  while (reader.Next(&name, &type)) {
    // Names that cannot be a device path component are not there at all.
    if (!IsDeviceName(name, &wide) || DeviceLength(wide) >= MAX_PATH) continue;
    if (!Matches(pattern, wide)) continue;
    if (listing->entries.size() - dots >= maxEntries) {
      error = E2BIG;
      break;
    }
    FolderListing::Kind kind;
    if (KindOf(folder, name, type, &kind)) Add(listing, name, kind);
  }
  if (error == 0) error = reader.error();
  // Byte order of UTF-8 is the order of the characters.
  const std::string& names = listing->names;
  std::sort(listing->entries.begin() + static_cast<long>(dots), listing->entries.end(),
            [&names](const FolderListing::Entry& x, const FolderListing::Entry& y) {
              const int order = memcmp(names.data() + x.name, names.data() + y.name,
                                       std::min(x.size, y.size));
              return order != 0 ? order < 0 : x.size < y.size;
            });
  listing->entries.shrink_to_fit();
  listing->names.shrink_to_fit();
  return error;
}

}  // namespace host
