// Attributes, folder creation and removal, file deletion and the C
// library's _wfopen, with the device's file semantics: what has no write
// permission is neither changed nor deleted, a file that another process
// holds open (a running program's, a script's, a data file) is neither
// written nor deleted, and no symbolic link is followed.
#include <errno.h>
#include <fcntl.h>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/copy_file.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/file_rules.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"

using host::Fail;
using host::FailErrno;
using host::g_system;
using host::Operation;

namespace {

// The device attributes of an lstat status: FILE_ATTRIBUTE_DIRECTORY for a
// folder (never for a link), FILE_ATTRIBUTE_READONLY without write
// permission, else FILE_ATTRIBUTE_NORMAL.
DWORD AttributesOf(const struct stat& status) {
  DWORD attributes = 0;
  // A link is a plain entry, whatever it points to.
  if (S_ISDIR(status.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISLNK(status.st_mode) && !host::Writable(status)) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

DWORD GetFileAttributes(LPCWSTR path) {
  host::Resolved place;
  if (!host::ResolveDevicePath(path, &place)) return INVALID_FILE_ATTRIBUTES;
  if (!place.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(place.status);
}

// The modes of what the layer creates, whatever the umask: writable by the
// account that runs the program alone, as copied files are.
const mode_t kFolderMode = 0755;
const mode_t kFileMode = 0644;

// Gives the folder name, just created in dir, kFolderMode, where a umask
// took bits from it. 0, or the errno of the failure.
int GiveMode(int dir, const std::string& name) {
  struct stat status;
  if (g_system.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if ((status.st_mode & 07777) == kFolderMode) return 0;
  const host::Fd folder(host::OpenBeneath(dir, name, O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) return errno;
  return g_system.fchmod(folder.get(), kFolderMode) == 0 ? 0 : errno;
}

BOOL CreateDirectory(LPCWSTR path) {
  host::Resolved place;
  if (!host::ResolveDevicePath(path, &place)) return FALSE;
  if (place.exists) return Fail(ERROR_ALREADY_EXISTS);
  const int dir = place.parent.get();
  struct stat folder;
  if (!place.ParentStatus(&folder) || !host::Writable(folder)) return Fail(ERROR_ACCESS_DENIED);
  // On disk in its parent before anything is deleted or started.
  host::CreationNote note;
  if (!host::MakeCreationNote(dir, folder, &note)) {
    return FailErrno(errno, Operation::kCreateFolder);
  }
  int error = 0;
  host::RetryOnFullDisk([&] {
    error = g_system.mkdirat(dir, place.name.c_str(), kFolderMode) == 0 ? 0 : errno;
    return host::Win32Error(error, Operation::kCreateFolder) == ERROR_DISK_FULL;
  });
  if (error != 0) return FailErrno(error, Operation::kCreateFolder);
  error = GiveMode(dir, place.name);
  if (error != 0) {
    g_system.unlinkat(dir, place.name.c_str(), AT_REMOVEDIR);
    return FailErrno(error, Operation::kCreateFolder);
  }
  host::NoteFolderCreated(std::move(note));
  return TRUE;
}

BOOL DeleteFile(LPCWSTR path) {
  // What was copied is on disk before anything goes.
  host::SettleCopies();
  host::Resolved place;
  if (!host::ResolveDevicePath(path, &place)) return FALSE;
  if (!place.exists) return Fail(ERROR_FILE_NOT_FOUND);
  // Folders, the root among them, are removed with RemoveDirectoryW; a
  // link goes as itself.
  if (place.name.empty()) return Fail(ERROR_ACCESS_DENIED);
  // From its check until it is gone, the file is held open under the
  // check's lease, so that no other process opens it in between. The
  // descriptor, and the lease with it, is closed after the deletion, in the
  // background where no name reaches the file any more.
  host::Fd removed;
  const DWORD refusal = host::ChangeRefusal(place.parent.get(), place.name, place.status,
                                            &removed, host::Lease::kHeld);
  if (refusal != ERROR_SUCCESS) return Fail(refusal);
  if (!host::FolderWritable(place)) return Fail(ERROR_ACCESS_DENIED);
  if (g_system.unlinkat(place.parent.get(), place.name.c_str(), 0) != 0) {
    return FailErrno(errno, Operation::kDeleteFile);
  }
  host::CloseUnreachable(std::move(removed), place.status.st_nlink);
  return TRUE;
}

BOOL RemoveDirectory(LPCWSTR path) {
  host::SettleCopies();
  host::Resolved place;
  if (!host::ResolveDevicePath(path, &place)) return FALSE;
  if (!place.exists) return Fail(ERROR_FILE_NOT_FOUND);
  if (place.name.empty()) return Fail(ERROR_ACCESS_DENIED);  // the root stays
  if (!S_ISDIR(place.status.st_mode)) return Fail(ERROR_DIRECTORY);
  if (!host::Writable(place.status) || !host::FolderWritable(place)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (g_system.unlinkat(place.parent.get(), place.name.c_str(), AT_REMOVEDIR) != 0) {
    return FailErrno(errno, Operation::kRemoveFolder);
  }
  return TRUE;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR path) {
  return host::record::Looked(
      path, host::WithoutAbort<DWORD>(INVALID_FILE_ATTRIBUTES, [&] { return GetFileAttributes(path); }));
}

BOOL CreateDirectoryW(LPCWSTR path, void* /*securityAttributes*/) {
  return host::record::FolderCreated(path, host::WithoutAbort(FALSE, [&] { return CreateDirectory(path); }));
}

BOOL DeleteFileW(LPCWSTR path) {
  return host::record::FileDeleted(path, host::WithoutAbort(FALSE, [&] { return DeleteFile(path); }));
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  return host::record::FolderRemoved(path, host::WithoutAbort(FALSE, [&] { return RemoveDirectory(path); }));
}

namespace {

// The open(2) flags for a C mode text ("r", "wb", "a+b", ...); false for a
// text that is none.
bool OpenFlags(const std::wstring& mode, int* flags, bool* writes) {
  if (mode.empty()) return false;
  bool plus = false;
  for (size_t i = 1; i < mode.size(); ++i) {
    if (mode[i] == L'+') {
      plus = true;
    } else if (mode[i] != L'b' && mode[i] != L't') {
      return false;
    }
  }
  switch (mode[0]) {
    case L'r':
      *flags = plus ? O_RDWR : O_RDONLY;
      break;
    case L'w':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case L'a':
      *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  *writes = mode[0] != L'r' || plus;
  return true;
}

FILE* OpenStream(LPCWSTR path, LPCWSTR mode) {
  int flags = 0;
  bool writes = false;
  if (mode == nullptr || !OpenFlags(mode, &flags, &writes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return nullptr;
  }
  host::Resolved place;
  if (!host::ResolveDevicePath(path, &place)) {
    errno = ENOENT;
    return nullptr;
  }

  auto refuse = [](DWORD code, int error) -> FILE* {
    SetLastError(code);
    errno = error;
    return nullptr;
  };
  if (place.exists) {
    // Only regular files are opened: never a folder, a link, a FIFO or a
    // device.
    if (!S_ISREG(place.status.st_mode)) return refuse(ERROR_ACCESS_DENIED, EACCES);
    if (writes && !host::Writable(place.status)) {
      return refuse(ERROR_ACCESS_DENIED, EACCES);
    }
  } else {
    if (!(flags & O_CREAT)) return refuse(ERROR_FILE_NOT_FOUND, ENOENT);
    if (!host::FolderWritable(place)) {
      return refuse(ERROR_ACCESS_DENIED, EACCES);
    }
  }

  // A file is cut to nothing only once it is known not to be in use. One
  // that is not there is created as this call's own (O_EXCL), and so given
  // its mode whatever the umask; one that appears meanwhile fails the call.
  const bool creates = !place.exists;
  if (creates) flags |= O_EXCL;
  host::Fd file = place.Open((flags & ~O_TRUNC) | O_NOCTTY | O_NONBLOCK, kFileMode);
  if (!file.valid()) {
    const DWORD code =
        host::OpenFailure(errno, place.exists ? Operation::kOpen : Operation::kCreateFile);
    return refuse(code, errno);
  }
  struct stat status;
  if (g_system.fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return refuse(ERROR_ACCESS_DENIED, EACCES);
  }
  if (creates && (status.st_mode & 07777) != kFileMode &&
      g_system.fchmod(file.get(), kFileMode) != 0) {
    const int error = errno;
    return refuse(host::Win32Error(error, Operation::kCreateFile), error);
  }
  // Opened for writing, a file that another process holds open is refused,
  // as a file opened without write sharing is (a running program's
  // executable was refused by the open itself).
  if (writes) {
    const DWORD refusal = host::WriteRefusal(file.get());
    if (refusal != ERROR_SUCCESS) return refuse(refusal, errno);
    if ((flags & O_TRUNC) && g_system.ftruncate(file.get(), 0) != 0) {
      const int error = errno;
      return refuse(host::Win32Error(error, Operation::kWrite), error);
    }
  }
  const int blocking = g_system.fcntl(file.get(), F_GETFL, 0);
  if (blocking >= 0) g_system.fcntl(file.get(), F_SETFL, blocking & ~O_NONBLOCK);

  const char* streamMode = "r";
  if (mode[0] == L'r') streamMode = writes ? "r+" : "r";
  if (mode[0] == L'w') streamMode = writes && (flags & O_RDWR) ? "w+" : "w";
  if (mode[0] == L'a') streamMode = (flags & O_RDWR) ? "a+" : "a";
  FILE* stream = fdopen(file.get(), streamMode);
  if (stream == nullptr) {
    const int error = errno;
    return refuse(host::Win32Error(error, Operation::kOpen), error);
  }
  file.Release();
  return stream;
}

}  // namespace

FILE* _wfopen(LPCWSTR path, LPCWSTR mode) {
  FILE* const none = nullptr;
  return host::record::Probed(path, host::WithoutAbort(none, [&] { return OpenStream(path, mode); }));
}
