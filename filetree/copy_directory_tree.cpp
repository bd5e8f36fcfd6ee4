// Folder tree copy. Only the boundary header; no host headers here.
#include "filetree/filetree.h"

namespace {

const DWORD kRetrySleepMs = 200;
const int kRetries = 50;

// Copies one file, retrying every 200 ms; reports it when every attempt
// failed. True when the file was copied.
BOOL CopyFileWithRetries(LPCWSTR source, LPCWSTR destination) {
  if (CopyFileW(source, destination, FALSE)) return TRUE;
  for (int retry = 1; retry <= kRetries; ++retry) {
    Sleep(kRetrySleepMs);
    if (CopyFileW(source, destination, FALSE)) return TRUE;
  }
  MessageBoxW(NULL, L"Error copying", source, MB_OK);
  return FALSE;
}

// One folder of the copy. False when source cannot be listed. Every file of
// the tree that was left uncopied is added to *uncopied, also those of
// subfolders, whose own results are not read.
BOOL CopyTree(LPCWSTR source, LPCWSTR destination, DWORD* uncopied) {
  CString sourcePath(source);
  CreateDirectoryPath(destination);

  sourcePath += L"\\*.*";
  WIN32_FIND_DATA entry;
  HANDLE listing = FindFirstFileW(sourcePath, &entry);
  if (listing == INVALID_HANDLE_VALUE) return FALSE;

  do {
    if (wcscmp(entry.cFileName, L".") == 0 ||
        wcscmp(entry.cFileName, L"..") == 0) {
      continue;
    }
    sourcePath = source;
    sourcePath += L"\\";
    sourcePath += entry.cFileName;
    CString destinationPath(destination);
    destinationPath += L"\\";
    destinationPath += entry.cFileName;

    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CopyTree(sourcePath, destinationPath, uncopied);
    } else if (!CopyFileWithRetries(sourcePath, destinationPath)) {
      ++*uncopied;
    }
  } while (FindNextFileW(listing, &entry));

  FindClose(listing);
  return TRUE;
}

}  // namespace

BOOL CopyDirectoryTree(LPCWSTR source, LPCWSTR destination) {
  // A file left uncopied fails the copy too, so that the caller keeps the
  // staged tree instead of deleting files that never arrived.
  DWORD uncopied = 0;
  return CopyTree(source, destination, &uncopied) && uncopied == 0;
}
