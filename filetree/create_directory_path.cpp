// Folder path creation. Only the boundary header; no host headers here.
#include "filetree/filetree.h"

namespace {
const int kMaxCreateCalls = 10;
}

BOOL CreateDirectoryPath(LPCWSTR path) {
  // A longer path would not fit the working buffer.
  if (wcslen(path) >= MAX_PATH) return FALSE;

  WCHAR buffer[MAX_PATH];
  wcscpy(buffer, path);
  const size_t end = wcslen(buffer);
  // On the way up the cursor stands on the latest cut (a separator
  // overwritten by a terminator); the cuts are restored innermost last.
  size_t cursor = end;
  int calls = 0;

  for (;;) {
    const BOOL created = CreateDirectoryW(buffer, NULL);
    const DWORD error = GetLastError();

    if (created || error == ERROR_ALREADY_EXISTS) {
      if (cursor == end) return TRUE;
      // Step down: restore the cut and move on to the next terminator.
      buffer[cursor] = L'\\';
      do {
        ++cursor;
      } while (buffer[cursor] != L'\0');
    } else if (error == ERROR_PATH_NOT_FOUND) {
      // Step up: cut at the nearest separator at or before the cursor.
      size_t at = cursor;
      while (buffer[at] != L'\\') {
        if (at == 0) return FALSE;
        --at;
      }
      buffer[at] = L'\0';
      cursor = at;
    } else {
      return FALSE;
    }

    if (++calls >= kMaxCreateCalls) return FALSE;
  }
}
