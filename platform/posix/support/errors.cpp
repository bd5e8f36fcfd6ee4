// The thread's last error, the one mapping from errno to Win32 codes, and
// the system texts for the codes this layer produces.
#include "platform/posix/support/errors.h"

#include <errno.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

thread_local DWORD g_lastError = ERROR_SUCCESS;

struct MessageText {
  DWORD code;
  const wchar_t* text;
};

// One text for every code the layer leaves as last error; none for others.
const MessageText kTexts[] = {
    {ERROR_SUCCESS, L"The operation succeeded."},
    {ERROR_INVALID_FUNCTION, L"This operation is not supported here."},
    {ERROR_FILE_NOT_FOUND, L"No file was found at the given path."},
    {ERROR_PATH_NOT_FOUND, L"A folder on the given path does not exist."},
    {ERROR_TOO_MANY_OPEN_FILES, L"Too many files are open at once."},
    {ERROR_ACCESS_DENIED, L"Permission to change or open this item is refused."},
    {ERROR_INVALID_HANDLE, L"The handle given is not an open handle."},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory is left for this operation."},
    {ERROR_NO_MORE_FILES, L"The listing has no further entries."},
    {ERROR_WRITE_FAULT, L"The storage reported an error while writing."},
    {ERROR_READ_FAULT, L"The storage reported an error while reading."},
    {ERROR_GEN_FAILURE, L"The operation failed for a reason the system cannot name."},
    {ERROR_NOT_SAME_DEVICE, L"The folder lies on another file system, which is not entered."},
    {ERROR_WRITE_PROTECT, L"The file system is mounted read-only."},
    {ERROR_SHARING_VIOLATION, L"The file is in use by a running program."},
    {ERROR_FILE_EXISTS, L"A file of that name is already there."},
    {ERROR_INVALID_PARAMETER, L"A value passed to the operation is not valid."},
    {ERROR_NO_PROC_SLOTS, L"No further process can be started at this time."},
    {ERROR_DISK_FULL, L"The storage has no free space left."},
    {ERROR_FILE_TOO_LARGE, L"The file is larger than this process may write."},
    {ERROR_INSUFFICIENT_BUFFER, L"The text does not fit the buffer given."},
    {ERROR_INVALID_NAME, L"The name is not a valid file or folder name."},
    {ERROR_DIR_NOT_EMPTY, L"The folder still holds files or folders."},
    {ERROR_ALREADY_EXISTS, L"A file or folder of that name is already there."},
    {ERROR_BAD_EXE_FORMAT, L"The file is not a program that this system can run."},
    {ERROR_FILENAME_EXCED_RANGE, L"The name or the path is too long."},
    {ERROR_DIRECTORY, L"The name given is not that of a folder."},
    {ERROR_MR_MID_NOT_FOUND, L"No text is known for this message number."},
    {ERROR_INVALID_WINDOW_HANDLE, L"The window handle is not valid."},
    {ERROR_CANT_RESOLVE_FILENAME, L"The name leads to a link, which is not followed."},
};

const wchar_t* TextFor(DWORD code) {
  for (const MessageText& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

}  // namespace

void SetLastError(DWORD code) { g_lastError = code; }

DWORD GetLastError(void) { return g_lastError; }

namespace host {

DWORD Win32Error(int error, Operation operation) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      if (operation == Operation::kCreateFolder ||
          operation == Operation::kCreateFile || operation == Operation::kList) {
        return ERROR_PATH_NOT_FOUND;  // the folder to hold it is missing
      }
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      if (operation == Operation::kRemoveFolder) return ERROR_DIRECTORY;
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      if (operation == Operation::kCreateFolder) return ERROR_ALREADY_EXISTS;
      if (operation == Operation::kRemoveFolder) return ERROR_DIR_NOT_EMPTY;
      return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      // No permission would help: the whole file system is read-only.
      return ERROR_WRITE_PROTECT;
    case ETXTBSY:
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      // The process's file-size limit (or the file system's largest file),
      // not a full disk: freeing space would not help.
      return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOLCK:  // the kernel's lock records are used up
      return ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
      // A fork refused: the account's or the system's processes are used up.
      return operation == Operation::kLaunch ? ERROR_NO_PROC_SLOTS : ERROR_GEN_FAILURE;
    case ENOEXEC:
      return operation == Operation::kLaunch ? ERROR_BAD_EXE_FORMAT
                                             : ERROR_GEN_FAILURE;
    case EIO:
      return operation == Operation::kRead || operation == Operation::kList
                 ? ERROR_READ_FAULT
                 : ERROR_WRITE_FAULT;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENXIO:
    case ENODEV:
    case EOPNOTSUPP:
      return ERROR_ACCESS_DENIED;  // a device or socket: not a file to use
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace host

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                     DWORD /*languageId*/, LPWSTR buffer, DWORD size,
                     va_list* /*arguments*/) {
  // The system's own texts only; they hold no inserts, so
  // FORMAT_MESSAGE_IGNORE_INSERTS changes nothing.
  const DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~known) != 0 ||
      source != nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const wchar_t* text = TextFor(messageId);
  const size_t length = text ? wcslen(text) : 0;

  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // buffer is the address of the caller's text pointer, left as it was
    // when there is no text.
    LPWSTR* target = reinterpret_cast<LPWSTR*>(buffer);
    if (text == nullptr) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
    const size_t count = length + 1 > size ? length + 1 : size;
    WCHAR* made = static_cast<WCHAR*>(calloc(count, sizeof(WCHAR)));
    if (made == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    wmemcpy(made, text, length);
    made[length] = L'\0';
    *target = made;
    return static_cast<DWORD>(length);
  }

  if (size > 0) buffer[0] = L'\0';
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Never a cut text: it fits with its terminator or nothing is written.
  if (length + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  wmemcpy(buffer, text, length);
  buffer[length] = L'\0';
  return static_cast<DWORD>(length);
}

HLOCAL LocalFree(HLOCAL memory) {
  free(memory);
  return nullptr;
}
