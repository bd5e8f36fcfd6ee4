// Progress on a terminal (see progress.h). The line is written as a
// carriage return, the text and the terminal's "erase to the end of the
// line" (ESC [ K), cut to the terminal's width so that it never wraps onto
// a second line that a carriage return could not take back. The text is
// escaped as a box's is.
#include "platform/posix/run/progress.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/layer.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/text.h"

namespace host {
namespace progress {

namespace {

// The probes the wait makes before it gives up, and a file's attempts
// before it is reported.
const int kProbes = 42;
const int kAttempts = 51;

int g_probes = 0;
std::wstring g_failing;  // the source whose attempts are counted
int g_attempts = 0;
bool g_shown = false;

// Writes text as the progress line, where standard error is a terminal;
// errno and the last error stay as they were.
void Show(const std::wstring& text) {
  const int savedErrno = errno;
  const DWORD savedError = GetLastError();
  try {
    if (isatty(STDERR_FILENO)) {
      std::wstring line = text;
      struct winsize size = {};
      if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
          line.size() >= size.ws_col) {
        line.resize(size.ws_col - 1);
      }
      WriteAll(STDERR_FILENO, "\r" + LineOf(line.c_str()) + "\x1b[K");
      g_shown = true;
    }
  } catch (const std::bad_alloc&) {
    // No progress for want of memory; the run goes on.
  }
  errno = savedErrno;
  SetLastError(savedError);
}

}  // namespace

void Probed(bool released) {
  if (released) {
    Clear();
    return;
  }
  ++g_probes;
  Show(L"Corvantix still holds its executable: probe " + std::to_wstring(g_probes) + L" of " +
       std::to_wstring(kProbes));
}

void CopyEnded(const wchar_t* source, bool copied) {
  if (copied || source == nullptr) {
    g_failing.clear();
    g_attempts = 0;
    Clear();
    return;
  }
  try {
    if (g_failing != source) {
      g_failing = source;
      g_attempts = 0;
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  ++g_attempts;
  Show(std::wstring(source) + L": not copied yet, attempt " + std::to_wstring(g_attempts) +
       L" of " + std::to_wstring(kAttempts));
}

void Clear() {
  if (!g_shown) return;
  const int savedErrno = errno;
  WriteAll(STDERR_FILENO, "\r\x1b[K");
  g_shown = false;
  errno = savedErrno;
}

}  // namespace progress
}  // namespace host
