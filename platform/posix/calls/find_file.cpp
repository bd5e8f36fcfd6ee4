// Folder listing. The whole folder is read when the listing starts, so
// that deleting entries already yielded (or any others) changes nothing in
// what is still to come. An entry is kept as its host name and its kind:
// what the listing tells of each is whether it is a folder, which the type
// that the folder read gives tells without a status of the entry (one is
// read only where the file system gives no type). The other attributes,
// the size and the times are not filled in; the read-only attribute is
// decided by each operation that it matters to, from the entry's status at
// that call. A folder read that fails, or that passes the reader's bounds
// (see folder_reader.h), ends the listing after the entries read before it:
// FindNextFileW then fails with that error instead of ERROR_NO_MORE_FILES,
// so that a listing cut short never passes for a whole one.
//
// A folder that lies on another file system than the folder that holds it
// (a mount point beneath the device root) is not listed: whoever may write
// a staged folder may mount a file system of its own there, whose reads
// need never return and whose listing need never end. Its listing fails
// with ERROR_NOT_SAME_DEVICE, as a folder that cannot be listed, which the
// tree copy reports and which keeps the staging tree. The device root
// itself may be anywhere.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/folder_reader.h"
#include "platform/posix/files/listing.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"

using host::Fail;
using host::FailErrno;
using host::FolderListing;
using host::Operation;

namespace {

struct Listing {
  std::shared_ptr<FolderListing> folder;
  size_t next = 0;
  // What ends the listing after its last entry: ERROR_NO_MORE_FILES, or the
  // failure that cut the folder read short.
  DWORD end = ERROR_NO_MORE_FILES;
};

void Fill(const FolderListing& folder, const FolderListing::Entry& entry,
          LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW();
  data->dwFileAttributes =
      entry.kind == FolderListing::kFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  std::wstring name;
  host::FromUtf8(folder.NameOf(entry), &name);  // checked when listed
  wmemcpy(data->cFileName, name.c_str(), name.size());
  data->cFileName[name.size()] = L'\0';
}

}  // namespace

namespace {

HANDLE FindFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (pattern == nullptr || data == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The whole pattern is the path given, bounded as every path is (see
  // ResolveDevicePath): a folder of 256 characters or more cannot be listed
  // with "\\*.*".
  const std::wstring text(pattern);
  if (host::DeviceLength(text) >= MAX_PATH) {
    Fail(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // The folder is everything before the last separator, the pattern the
  // rest.
  const size_t cut = host::LastSeparator(text);
  const std::wstring folderPath = cut == std::wstring::npos ? L"" : text.substr(0, cut);
  const std::wstring namePattern = cut == std::wstring::npos ? text : text.substr(cut + 1);
  if (namePattern.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  host::Resolved place;
  if (!host::ResolveDevicePath(folderPath.empty() ? L"\\" : folderPath.c_str(), &place)) {
    return INVALID_HANDLE_VALUE;
  }
  if (!place.exists || !S_ISDIR(place.status.st_mode)) {
    Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Told before the folder is opened, from the status the path's walk read.
  if (!place.name.empty()) {
    struct stat parent;
    if (!place.ParentStatus(&parent)) {
      FailErrno(errno, Operation::kList);
      return INVALID_HANDLE_VALUE;
    }
    if (place.mounted || place.status.st_dev != parent.st_dev) {
      Fail(ERROR_NOT_SAME_DEVICE);
      return INVALID_HANDLE_VALUE;
    }
  }
  host::Fd folder = place.Open(O_RDONLY | O_DIRECTORY);
  if (!folder.valid()) {
    const int error = errno;
    Fail(error == ELOOP || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                             : host::Win32Error(error, Operation::kList));
    return INVALID_HANDLE_VALUE;
  }

  auto listing = std::make_unique<Listing>();
  auto folderListing = std::make_shared<FolderListing>();
  const int error = host::ReadListing(folder.get(), namePattern, SIZE_MAX, folderListing.get());
  if (error != 0) listing->end = host::Win32Error(error, Operation::kList);

  if (folderListing->entries.empty()) {
    Fail(listing->end == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : listing->end);
    return INVALID_HANDLE_VALUE;
  }
  if (listing->end == ERROR_NO_MORE_FILES && (namePattern == L"*.*" || namePattern == L"*")) {
    // The files of a whole folder may be copied ahead of their calls.
    host::NoteListing(folderPath.empty() ? L"\\" : folderPath.c_str(), folder.get(),
                      folderListing, listing.get());
  }
  listing->folder = std::move(folderListing);
  Fill(*listing->folder, listing->folder->entries[0], data);
  listing->next = 1;
  return listing.release();
}

BOOL FindNextFile(HANDLE handle, LPWIN32_FIND_DATAW data) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || data == nullptr) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  Listing* listing = static_cast<Listing*>(handle);
  if (listing->next >= listing->folder->entries.size()) return Fail(listing->end);
  Fill(*listing->folder, listing->folder->entries[listing->next++], data);
  return TRUE;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  return host::record::Listed(
      pattern, host::WithoutAbort(INVALID_HANDLE_VALUE, [&] { return FindFirstFile(pattern, data); }));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  return host::WithoutAbort(FALSE, [&] { return FindNextFile(handle, data); });
}

BOOL FindClose(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  host::NoteListingClosed(handle);
  delete static_cast<Listing*>(handle);
  return TRUE;
}
