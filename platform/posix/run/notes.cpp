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
  const std::string line = kNotePrefix + LineOf(text.c_str()) + "\n";
  // Nowhere to report a failure; the note counts as written.
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void WriteError(const std::wstring& text) {
  progress::Clear();
  const std::string line = kErrorPrefix + LineOf(text.c_str()) + "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace host
