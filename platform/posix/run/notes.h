// The notes: the program's own lines on standard error beside the message
// boxes, which begin with "bootstrap note: " so that no reader of the box
// lines ("<caption>: <text>") takes one for a box.
#ifndef BOOTSTRAP_PLATFORM_POSIX_RUN_NOTES_H
#define BOOTSTRAP_PLATFORM_POSIX_RUN_NOTES_H

#include <string>

namespace host {

// What begins every note.
extern const char kNotePrefix[];
// Writes "bootstrap note: <text>" as one line on standard error, the text
// shown as a box's text is (line breaks as spaces, controls escaped). Never
// waits for Enter.
void WriteNote(const std::wstring& text);

// What begins the line of a mistake in the program's own configuration,
// which ends it without a run.
extern const char kErrorPrefix[];
// Writes "bootstrap error: <text>" as a note is written.
void WriteError(const std::wstring& text);

}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_RUN_NOTES_H
