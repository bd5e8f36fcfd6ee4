// The reader of host folders; see the header. Host headers here: this is
// the host side of the preflight.
#include "check/host_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "platform/posix/support/system_calls.h"

namespace check {
namespace {

using host::RetryAfterSignal;

std::string Shown(const std::vector<std::string>& names, const std::string& top) {
  std::string path = top;
  for (const std::string& name : names) path += "/" + name;
  return path;
}

std::string Because(const std::string& what, const std::string& path, int code) {
  return "cannot " + what + " " + path + ": " + strerror(code);
}

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "neither a file nor a folder";
}

// The first bytes of the file name in folder, opened without following a
// link and without waiting on anything that is no regular file.
bool ReadHead(int folder, const std::string& name, std::string* head, int* code) {
  const int fd = RetryAfterSignal([&] {
    return openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) {
    *code = errno;
    return false;
  }
  char bytes[kHeadBytes];
  size_t got = 0;
  while (got < kHeadBytes) {
    const ssize_t read =
        RetryAfterSignal([&] { return ::read(fd, bytes + got, kHeadBytes - got); });
    if (read < 0) {
      *code = errno;
      close(fd);
      return false;
    }
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  close(fd);
  head->assign(bytes, got);
  return true;
}

// A descriptor closed when it goes out of scope, however that happens.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder() {
    if (fd_ >= 0) close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

class Reader {
 public:
  Reader(const std::string& top,
         const std::function<bool(const std::vector<std::string>&)>& wantsHead,
         std::vector<HostEntry>* entries)
      : top_(top), wantsHead_(wantsHead), entries_(entries) {}

  // Reads the folder open at folder, whose names are those of names.
  bool Read(const OpenFolder& folder, std::vector<std::string>* names, std::string* error) {
    std::vector<std::string> listed;
    if (!List(folder.fd(), &listed, error, *names)) return false;
    for (const std::string& name : listed) {
      struct stat status;
      names->push_back(name);
      if (RetryAfterSignal([&] {
            return fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
          }) != 0) {
        *error = Because("look at", Shown(*names, top_), errno);
        return false;
      }
      HostEntry entry;
      entry.names = *names;
      entry.readOnly = (status.st_mode & S_IWUSR) == 0;
      if (S_ISDIR(status.st_mode)) {
        entry.kind = HostEntry::Kind::kFolder;
        entries_->push_back(entry);
        const OpenFolder below(RetryAfterSignal([&] {
          return openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (below.fd() < 0) {
          *error = Because("open the folder", Shown(*names, top_), errno);
          return false;
        }
        if (!Read(below, names, error)) return false;
      } else if (S_ISREG(status.st_mode)) {
        entry.kind = HostEntry::Kind::kFile;
        entry.size = static_cast<uint64_t>(status.st_size);
        int code = 0;
        if (wantsHead_(entry.names) && !ReadHead(folder.fd(), name, &entry.head, &code)) {
          *error = Because("read", Shown(*names, top_), code);
          return false;
        }
        entries_->push_back(entry);
      } else {
        entry.kind = HostEntry::Kind::kOther;
        entry.what = KindOf(status.st_mode);
        entries_->push_back(entry);
      }
      names->pop_back();
    }
    return true;
  }

 private:
  // The names of the folder open at fd, without "." and "..", sorted.
  bool List(int fd, std::vector<std::string>* listed, std::string* error,
            const std::vector<std::string>& names) {
    const int copy = RetryAfterSignal([&] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (copy < 0) {
      *error = Because("list", Shown(names, top_), errno);
      return false;
    }
    DIR* opened = fdopendir(copy);
    if (opened == nullptr) {
      *error = Because("list", Shown(names, top_), errno);
      close(copy);
      return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(opened, closedir);
    for (;;) {
      errno = 0;
      const dirent* item = readdir(folder.get());
      if (item == nullptr) {
        if (errno != 0) {
          *error = Because("list", Shown(names, top_), errno);
          return false;
        }
        break;
      }
      if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
      listed->push_back(item->d_name);
    }
    std::sort(listed->begin(), listed->end());
    return true;
  }

  const std::string top_;
  const std::function<bool(const std::vector<std::string>&)>& wantsHead_;
  std::vector<HostEntry>* entries_;
};

}  // namespace

bool ReadHostFolder(const std::string& folder,
                    const std::function<bool(const std::vector<std::string>&)>& wantsHead,
                    std::vector<HostEntry>* entries, std::string* error) {
  struct stat status;
  if (RetryAfterSignal([&] { return lstat(folder.c_str(), &status); }) != 0) {
    *error = Because("read", folder, errno);
    return false;
  }
  if (S_ISLNK(status.st_mode)) {
    *error = folder + " is a symbolic link; give the folder it leads to";
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    *error = folder + " is no folder";
    return false;
  }
  const OpenFolder top(RetryAfterSignal([&] {
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (top.fd() < 0) {
    *error = Because("open the folder", folder, errno);
    return false;
  }
  try {
    std::vector<std::string> names;
    Reader reader(folder, wantsHead, entries);
    return reader.Read(top, &names, error);
  } catch (const std::bad_alloc&) {
    // Short enough to need no allocation of its own.
    *error = "out of memory";
    return false;
  }
}

}  // namespace check
