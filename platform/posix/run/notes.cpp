// The notes (see notes.h): lines of the same form as a message box's, never
// waited on.
#include "platform/posix/run/notes.h"

#include <unistd.h>

#include "platform/posix/run/progress.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/text.h"

namespace host {

const char kNotePrefix[] = "bootstrap note: ";
const char kErrorPrefix[] = "bootstrap error: ";

void WriteNote(const std::wstring& text) {
  progress::Clear();
  WriteAll(STDERR_FILENO, kNotePrefix + LineOf(text.c_str()) + "\n");
}

void WriteError(const std::wstring& text) {
  progress::Clear();
  WriteAll(STDERR_FILENO, kErrorPrefix + LineOf(text.c_str()) + "\n");
}

}  // namespace host
