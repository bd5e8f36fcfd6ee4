// What the platform layers (the host layer, the device model) share beyond
// the program's own boundary: the setter of the last error and the further
// Win32 codes and values they report. The program itself never includes this.
#ifndef BOOTSTRAP_PLATFORM_LAYER_H
#define BOOTSTRAP_PLATFORM_LAYER_H

#include "platform/platform.h"

#ifndef _WIN32

void SetLastError(DWORD code);
// Closes a handle that CreateMutexW gave: the mutex goes with the last one.
BOOL CloseHandle(HANDLE handle);

#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_NO_PROC_SLOTS 89L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_DIRECTORY 267L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANT_RESOLVE_FILENAME 1921L

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200

#endif  // _WIN32

#endif  // BOOTSTRAP_PLATFORM_LAYER_H
