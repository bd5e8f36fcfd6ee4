// Message boxes on standard error: one line "<caption>: <text>", line
// breaks shown as spaces and every other character that a terminal would
// act on, or that would reorder or break the line, shown escaped, so that
// no name in a caption can forge a line, hide one or retitle the terminal.
// Where standard input and standard error are both terminals the box waits
// for Enter, as a modal box waits for its OK, and its line ends with a
// prompt that says so; otherwise it returns at once. The notes (notes.h) are lines of the same form, never waited on.
#include <errno.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <new>
#include <string>

#include "platform/posix/run/progress.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"

namespace {

const int kIdOk = 1;

// What a box's line ends with on a terminal, before the wait for Enter.
const char kPrompt[] = "  [press Enter]";

// True when standard error shows what is typed on standard input, a
// terminal: the Enter that ends the wait then also ends the prompt's line.
bool EnterIsEchoed() {
  struct termios settings;
  return isatty(STDERR_FILENO) && tcgetattr(STDIN_FILENO, &settings) == 0 &&
         (settings.c_lflag & ECHO) != 0 && (settings.c_lflag & ICANON) != 0;
}

}  // namespace

int MessageBoxW(HWND /*owner*/, LPCWSTR text, LPCWSTR caption, UINT /*type*/) {
  // No memory for the line: no box, as Win32 gives 0 for a box it could
  // not show.
  return host::WithoutAbort(0, [&] {
    host::record::BeforeBox(caption, text);
    // Someone sees the box and can answer it only where both are terminals:
    // with standard error sent to a file no one sees it to press Enter.
    const bool terminal = isatty(STDIN_FILENO) != 0 && isatty(STDERR_FILENO) != 0;
    const bool echoed = terminal && EnterIsEchoed();
    // The system's default caption, as for a box given none.
    const std::string line = host::LineOf(caption ? caption : L"Error") + ": " + host::LineOf(text) +
                             (terminal ? kPrompt : "") + (echoed ? "" : "\n");
    host::progress::Clear();
    host::WriteAll(STDERR_FILENO, line);
    if (terminal) {
      char c = '\0';
      for (;;) {
        const ssize_t got =
            host::RetryAfterSignal([&] { return host::g_system.read(STDIN_FILENO, &c, 1); });
        if (got <= 0 || c == '\n') break;
      }
      // Ended without an Enter (the terminal hung up): the line still ends.
      if (echoed && c != '\n') host::WriteAll(STDERR_FILENO, "\n");
    }
    return kIdOk;
  });
}
