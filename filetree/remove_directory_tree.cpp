// Folder tree removal. Only the boundary header; no host headers here.
#include "filetree/filetree.h"

namespace {
const DWORD kLeastTextSize = 100;
}

BOOL RemoveDirectoryTree(LPCWSTR folder) {
  CString path(folder);
  path += L"\\*.*";
  WIN32_FIND_DATA entry;
  HANDLE listing = FindFirstFileW(path, &entry);

  if (listing != INVALID_HANDLE_VALUE) {
    do {
      if (wcscmp(entry.cFileName, L".") == 0 ||
          wcscmp(entry.cFileName, L"..") == 0) {
        continue;
      }
      path = folder;
      path += L"\\";
      path += entry.cFileName;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryTree(path);
      } else {
        DeleteFileW(path);
      }
    } while (FindNextFileW(listing, &entry));
    FindClose(listing);
  }

  // Attempted also when nothing could be listed: an empty or missing folder
  // still gets its removal, and its report.
  if (!RemoveDirectoryW(folder)) {
    LPWSTR text = NULL;
    const DWORD error = GetLastError();
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                   NULL, error, 0, reinterpret_cast<LPWSTR>(&text),
                   kLeastTextSize, NULL);
    AfxMessageBox(text, MB_OK, 0);
    LocalFree(text);
  }
  return TRUE;
}
