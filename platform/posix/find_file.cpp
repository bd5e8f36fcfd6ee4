// Folder listing. The whole folder is read when the listing starts, so
// that deleting entries already yielded (or any others) changes nothing in
// what is still to come.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/posix/host.h"

using host::Fail;
using host::FailErrno;
using host::Operation;

namespace {

struct Entry {
  std::wstring name;
  DWORD attributes;
  struct stat status;
};

struct Listing {
  std::vector<Entry> entries;
  size_t next = 0;
};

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

void Fill(const Entry& entry, LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW();
  data->dwFileAttributes = entry.attributes;
  const uint64_t size = S_ISREG(entry.status.st_mode)
                            ? static_cast<uint64_t>(entry.status.st_size)
                            : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  // Windows file time: 100 ns units since 1601.
  const uint64_t time =
      (static_cast<uint64_t>(entry.status.st_mtim.tv_sec) + 11644473600ULL) *
          10000000ULL +
      static_cast<uint64_t>(entry.status.st_mtim.tv_nsec) / 100;
  data->ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(time);
  data->ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(time >> 32);
  data->ftCreationTime = data->ftLastWriteTime;
  data->ftLastAccessTime = data->ftLastWriteTime;
  wmemcpy(data->cFileName, entry.name.c_str(), entry.name.size());
  data->cFileName[entry.name.size()] = L'\0';
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (pattern == nullptr || data == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The whole pattern is the path given, bounded as every path is (see
  // ResolveDevicePath): a folder of 256 characters or more cannot be listed
  // with "\*.*".
  const std::wstring text(pattern);
  if (text.size() >= MAX_PATH) {
    Fail(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // The folder is everything before the last separator, the pattern the
  // rest.
  const size_t cut = text.find_last_of(L"\\/");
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
  host::Fd folder(place.name.empty()
                      ? host::OpenBeneath(place.parent.get(), ".", O_RDONLY | O_DIRECTORY)
                      : host::OpenBeneath(place.parent.get(), place.name,
                                          O_RDONLY | O_DIRECTORY));
  if (!folder.valid()) {
    const int error = errno;
    Fail(error == ELOOP || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                             : host::Win32Error(error, Operation::kList));
    return INVALID_HANDLE_VALUE;
  }

  Listing* listing = new Listing;
  struct stat own;
  if (fstat(folder.get(), &own) == 0) {
    for (const wchar_t* dots : {L".", L".."}) {
      if (Matches(namePattern, dots)) {
        listing->entries.push_back({dots, FILE_ATTRIBUTE_DIRECTORY, own});
      }
    }
  }

  const int listFd = dup(folder.get());
  DIR* stream = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (stream == nullptr) {
    const int error = errno;
    if (listFd >= 0) close(listFd);
    delete listing;
    FailErrno(error, Operation::kList);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<Entry> found;
  errno = 0;
  while (struct dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry item;
    // Names that cannot be a device path component are not there at all.
    if (!host::IsDeviceName(name, &item.name) || item.name.size() >= MAX_PATH) continue;
    if (!Matches(namePattern, item.name)) continue;
    // Gone meanwhile: not listed.
    if (fstatat(folder.get(), name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    item.attributes = host::AttributesOf(item.status);
    found.push_back(item);
  }
  closedir(stream);
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  listing->entries.insert(listing->entries.end(), found.begin(), found.end());

  if (listing->entries.empty()) {
    delete listing;
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  Fill(listing->entries[0], data);
  listing->next = 1;
  return listing;
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || data == nullptr) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  Listing* listing = static_cast<Listing*>(handle);
  if (listing->next >= listing->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  Fill(listing->entries[listing->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  delete static_cast<Listing*>(handle);
  return TRUE;
}
