// The boundary between the bootstrapper and everything outside it.
//
// The program (bootstrap/, filetree/) includes this header and nothing else.
// It names every type, constant and operation the program uses, and no more.
// Under _WIN32 the system part comes from the real system headers; elsewhere
// it is declared here, with the Win32 names, signatures and values, and a
// platform layer linked beside the program (the host layer in platform/posix,
// or the device model in platform/model) supplies the definitions.
//
// The framework part (CString, AfxMessageBox) is the project's own on every
// build; see platform/framework.
#ifndef BOOTSTRAP_PLATFORM_PLATFORM_H
#define BOOTSTRAP_PLATFORM_PLATFORM_H

#ifdef _WIN32

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

// The program's entry keeps its device name, WinMain with a wide command
// line, which Windows CE's start-up calls; a Unicode desktop Win32 program is
// entered through wWinMain instead.
#ifndef _WIN32_WCE
#define WinMain wWinMain
#endif

#else  // the host and the device model

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#define WINAPI

// ---- Types ---------------------------------------------------------------

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const void* LPCVOID;
typedef void* LPVOID;
typedef void* HANDLE;
typedef void* HLOCAL;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef struct HKEY__* HKEY;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

// ---- Constants -----------------------------------------------------------

#define FALSE 0
#define TRUE 1
#define MAX_PATH 260

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_ALREADY_EXISTS 183L

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

#define WM_CLOSE 0x0010
#define MB_OK 0x00000000L
#define SW_SHOWNORMAL 1

// ---- Records -------------------------------------------------------------

// One entry of a folder listing. The program reads dwFileAttributes and
// cFileName only.
typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW WIN32_FIND_DATA;

// What the shell is asked to start, and how.
typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
typedef SHELLEXECUTEINFOW SHELLEXECUTEINFO;

// ---- Operations ----------------------------------------------------------
//
// Every operation that fails leaves its reason in the thread's last error,
// read with GetLastError before any other platform call. No operation keeps
// a text it was given.

// File system.

// The attribute bits of what stands at path; INVALID_FILE_ATTRIBUTES when
// nothing does.
DWORD GetFileAttributesW(LPCWSTR path);
// Copies the file existing to replacement, replacing a file standing there
// unless failIfExists. Non-zero when copied; zero when not (for instance
// while the destination is in use), leaving the old destination as it was.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR replacement, BOOL failIfExists);
// Creates one folder. Zero with ERROR_ALREADY_EXISTS when the name is taken,
// ERROR_PATH_NOT_FOUND when a parent is missing.
BOOL CreateDirectoryW(LPCWSTR path, void* securityAttributes);
// Deletes one file.
BOOL DeleteFileW(LPCWSTR path);
// Removes one empty folder.
BOOL RemoveDirectoryW(LPCWSTR path);

// Folder listing.

// Starts listing the folder named by pattern (a folder path followed by
// "\*.*") and fills entry with the first entry; INVALID_HANDLE_VALUE when
// nothing can be listed: ERROR_FILE_NOT_FOUND or ERROR_NO_MORE_FILES when
// the folder holds no entry at all, another code when it could not be read.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW entry);
// Fills entry with the next entry. Zero ends the listing: with
// ERROR_NO_MORE_FILES at its end, with another code when the rest could not
// be read. Entries already yielded may be deleted meanwhile without
// disturbing the rest.
BOOL FindNextFileW(HANDLE listing, LPWIN32_FIND_DATAW entry);
BOOL FindClose(HANDLE listing);

// C library. The stream functions (fclose) and the wide-string functions
// (wcscmp, wcscpy, wcslen) are the standard ones above.

// Opens a file as a stream; with "ab" a missing file is created empty.
// Null while the file cannot be opened so (a running program holds its
// executable).
FILE* _wfopen(LPCWSTR path, LPCWSTR mode);

// Timing.

// Suspends the thread for the given number of milliseconds.
void Sleep(DWORD milliseconds);

// Synchronisation.

// Opens the mutex of this name, which one process of the device creates and
// every other opening it meanwhile shares: a handle, the last error
// ERROR_ALREADY_EXISTS when the mutex stood already and ERROR_SUCCESS when
// this call created it; null with the reason when it can be neither. The
// mutex goes when the last process holding a handle to it ends.
HANDLE CreateMutexW(void* securityAttributes, BOOL initialOwner, LPCWSTR name);

// Errors and system text.

DWORD GetLastError(void);
// The system's text for messageId. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// buffer is the address of a text pointer that receives a new buffer (at
// least size characters), to be freed with LocalFree; otherwise buffer holds
// size characters. Returns the number of characters written, zero when no
// text was produced.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                     DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);
// Releases a buffer that FormatMessageW allocated; null is no buffer.
HLOCAL LocalFree(HLOCAL memory);

// Windows and messages.

// The top-level window with this title (className null: any class), or null.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// Queues the message for the window; no wait for its handling.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A modal box with the OK button; returns once dismissed.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// Shell.

// Starts what info describes and does not wait for it. Zero with the reason
// as last error when it cannot be started.
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);
#define ShellExecuteEx ShellExecuteExW

#endif  // _WIN32

// ---- Framework -----------------------------------------------------------

// A growable wide string that owns its text. Changing or releasing one
// string never affects another.
class CString {
 public:
  explicit CString(LPCWSTR text);
  CString(const CString& other);
  ~CString();

  // Replaces the text with a copy of text.
  CString& operator=(LPCWSTR text);
  CString& operator=(const CString& other);
  // Appends text in place.
  CString& operator+=(LPCWSTR text);
  // The text, terminated; valid until the string is next changed or released.
  operator LPCWSTR() const { return text_; }

 private:
  void Assign(LPCWSTR text, size_t length);

  WCHAR* text_;
  size_t length_;
};

// A new string holding left's text followed by right.
CString operator+(const CString& left, LPCWSTR right);

// A modal box with text (empty for null), the OK button and the framework's
// caption; returns once dismissed.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpContext = 0);

#endif  // BOOTSTRAP_PLATFORM_PLATFORM_H
