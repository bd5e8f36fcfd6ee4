// The preflight's reader of host folders: what a staged or installed tree
// holds, as names, kinds, sizes and modes; the bytes of no file, beyond the
// first few of those the caller asks for. No link is followed and nothing
// outside the given folder is reached: each folder is opened beneath the
// one that listed it, without following a link, and every entry is looked
// at without following one.
#ifndef BOOTSTRAP_CHECK_HOST_FOLDER_H
#define BOOTSTRAP_CHECK_HOST_FOLDER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace check {

struct HostEntry {
  enum class Kind { kFile, kFolder, kOther };
  // The names from the given folder down, as the host has them (bytes,
  // not necessarily UTF-8).
  std::vector<std::string> names;
  Kind kind = Kind::kOther;
  // kOther: what it is ("a symbolic link", "a FIFO", ...).
  std::string what;
  uint64_t size = 0;
  // Without write permission for its owner, as the host program takes it.
  bool readOnly = false;
  // The first bytes of a file the caller asked for; else empty.
  std::string head;
};

// The number of first bytes read of a file whose head is asked for.
const size_t kHeadBytes = 2;

// Reads the tree below folder, each folder's entries in name order, a
// folder before what it holds. wantsHead(names) says whether a file's
// first kHeadBytes bytes are read. False with the reason in *error when
// folder is no folder, is a link, or it or a folder below cannot be opened
// or read (a descriptor or memory that runs short included); what was read
// before then is in *entries.
bool ReadHostFolder(const std::string& folder,
                    const std::function<bool(const std::vector<std::string>&)>& wantsHead,
                    std::vector<HostEntry>* entries, std::string* error);

}  // namespace check

#endif  // BOOTSTRAP_CHECK_HOST_FOLDER_H
