// The bootstrapper's whole run: wait for Corvantix to let go of its
// executable, lay the staged update over the installation, start Corvantix
// again. Only the boundary header; no host headers here.
#include "filetree/filetree.h"
#include "platform/platform.h"

namespace {

const DWORD kProbeSleepMs = 500;
const int kCloseRequestPass = 5;
const int kGiveUpLimit = 40;
const DWORD kErrorTextSize = 100;
// The name of the mutex that one run of the device holds until its process
// ends: a second run started meanwhile finds it there.
const WCHAR kRunMutexName[] = L"Corvantix bootstrap";

// True when the executable can be opened for appending, that is when no
// running copy of the application holds it. A missing file is created empty.
BOOL ExecutableReleased(LPCWSTR executable) {
  FILE* file = _wfopen(executable, L"ab");
  if (file == NULL) return FALSE;
  fclose(file);
  return TRUE;
}

// Writes "<prefix><code in decimal>" into text, which holds size characters.
void WriteCodeText(WCHAR* text, DWORD size, LPCWSTR prefix, DWORD code) {
  DWORD at = 0;
  for (; prefix[at] != L'\0' && at + 1 < size; ++at) text[at] = prefix[at];
  WCHAR digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<WCHAR>(L'0' + code % 10);
    code /= 10;
  } while (code != 0);
  while (count > 0 && at + 1 < size) text[at++] = digits[--count];
  text[at] = L'\0';
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  // One run at a time per device: a run that finds another one going, or
  // cannot tell, ends at once, touching and starting nothing; the one going
  // starts Corvantix. The handle is not closed: the system releases the
  // mutex when the process ends, after everything of the run.
  const HANDLE running = CreateMutexW(NULL, FALSE, kRunMutexName);
  if (running == NULL || GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  CString installation(L"\\Program Files\\Corvantix");
  CString staging = installation + L"\\UpdateTmp";
  CString executable = installation + L"\\Corvantix.exe";

  if (!ExecutableReleased(executable)) {
    int retries = 0;
    for (;;) {
      Sleep(kProbeSleepMs);
      if (retries > kGiveUpLimit) {
        MessageBoxW(NULL, L"Corvantix will not exit - Cannot update files.",
                    L"Error", MB_OK);
        return 0;
      }
      ++retries;
      if (retries == kCloseRequestPass) {
        HWND window = FindWindowW(NULL, L"Corvantix");
        if (window != NULL) PostMessageW(window, WM_CLOSE, 0, 0);
      }
      if (ExecutableReleased(executable)) break;
    }
  }

  if (GetFileAttributesW(staging) != INVALID_FILE_ATTRIBUTES) {
    if (CopyDirectoryTree(staging, installation)) {
      RemoveDirectoryTree(staging);
    }
  }

  SHELLEXECUTEINFO launch = {};
  launch.cbSize = sizeof(launch);
  launch.fMask = 0;
  launch.hwnd = NULL;
  launch.lpVerb = L"open";
  launch.lpFile = executable;
  launch.lpParameters = NULL;
  launch.lpDirectory = installation;
  launch.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteEx(&launch)) {
    const DWORD error = GetLastError();
    WCHAR text[kErrorTextSize] = {};
    const DWORD written = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, NULL,
                                         error, 0, text, kErrorTextSize, NULL);
    // No system text (or none that fits), or no error code at all, whose
    // text would read as success: say at least which error it was.
    if (error == 0 || written == 0 || text[0] == L'\0') {
      WriteCodeText(text, kErrorTextSize, L"Corvantix could not be started: error ", error);
    }
    text[kErrorTextSize - 1] = L'\0';
    MessageBoxW(NULL, text, L"Error attempting to Bootstrap Corvantix", MB_OK);
  }
  return 0;
}
