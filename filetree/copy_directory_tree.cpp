// Folder tree copy. Only the boundary header; no host headers here.
#include "filetree/filetree.h"

namespace {

const DWORD kRetrySleepMs = 200;
const int kRetries = 50;

// Reports a staged file, or a staged folder whose entries could not all be
// read, as not copied, and counts it in *uncopied.
void ReportUncopied(LPCWSTR source, DWORD* uncopied) {
  MessageBoxW(NULL, L"Error copying", source, MB_OK);
  ++*uncopied;
}

// Copies one file, retrying every 200 ms; reports it when every attempt
// failed.
void CopyFileWithRetries(LPCWSTR source, LPCWSTR destination, DWORD* uncopied) {
  if (CopyFileW(source, destination, FALSE)) return;
  for (int retry = 1; retry <= kRetries; ++retry) {
    Sleep(kRetrySleepMs);
    if (CopyFileW(source, destination, FALSE)) return;
  }
  ReportUncopied(source, uncopied);
}

// A - Z as a - z; every other character as it is.
WCHAR FoldAscii(WCHAR c) {
  return c >= L'A' && c <= L'Z' ? static_cast<WCHAR>(c - L'A' + L'a') : c;
}

// Whether path names folder or lies inside it, names compared without regard
// to case by folding the ASCII letters alone. What matches here matches on
// the device too. Of Unicode's case mappings, only three pair a character
// outside ASCII with an ASCII letter: dotless i (U+0131) with I, long s
// (U+017F) with S, the Kelvin sign (U+212A) with k. The copy holds its
// destinations against its source folder; with the installation folder as
// destination and its UpdateTmp as source, both paths begin with the same
// installation text, so a staged name meets only the letters of
// "UpdateTmp", which holds none of i, s and k: the comparison is exact
// there. A source folder whose own name holds those letters, or letters
// outside ASCII, may go unmatched.
BOOL IsWithin(LPCWSTR path, LPCWSTR folder) {
  size_t at = 0;
  for (; folder[at] != L'\0'; ++at) {
    if (FoldAscii(path[at]) != FoldAscii(folder[at])) return FALSE;
  }
  return path[at] == L'\0' || path[at] == L'\\';
}

// One folder of the copy, below top (the source folder of the whole copy;
// the top call has it as source). False when the listing of source cannot
// be started. Every file left uncopied, and every folder whose entries could
// not all be read, are reported and added to *uncopied, also those of
// subfolders, whose own results are not read; the top folder's listing
// that cannot be started is the result alone.
BOOL CopyTree(LPCWSTR source, LPCWSTR destination, LPCWSTR top, DWORD* uncopied) {
  CString sourcePath(source);
  CreateDirectoryPath(destination);

  sourcePath += L"\\*.*";
  WIN32_FIND_DATA entry;
  HANDLE listing = FindFirstFileW(sourcePath, &entry);
  if (listing == INVALID_HANDLE_VALUE) {
    // A folder that holds no entry at all lists nothing (the device lists
    // no dots); only another code means entries that could not be read.
    const DWORD error = GetLastError();
    if (wcscmp(source, top) != 0 && error != ERROR_NO_MORE_FILES &&
        error != ERROR_FILE_NOT_FOUND) {
      ReportUncopied(source, uncopied);
    }
    return FALSE;
  }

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

    // Copied into the source tree itself, a staged folder could only
    // overwrite staged files, and a staged file would stand in for the
    // source folder: either is left where it is, neither copied nor failed.
    if (!IsWithin(destinationPath, top)) {
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CopyTree(sourcePath, destinationPath, top, uncopied);
      } else {
        CopyFileWithRetries(sourcePath, destinationPath, uncopied);
      }
    }
  } while (FindNextFileW(listing, &entry));

  // Anything but the end of the folder leaves entries unread.
  const DWORD end = GetLastError();
  FindClose(listing);
  if (end != ERROR_NO_MORE_FILES) ReportUncopied(source, uncopied);
  return TRUE;
}

}  // namespace

BOOL CopyDirectoryTree(LPCWSTR source, LPCWSTR destination) {
  // What was left uncopied fails the copy too, so that the caller keeps the
  // staged tree instead of deleting files that never arrived.
  DWORD uncopied = 0;
  return CopyTree(source, destination, source, &uncopied) && uncopied == 0;
}
