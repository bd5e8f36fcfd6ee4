// Progress on a terminal: where standard error is a terminal, the long waits
// of a run (the wait for Corvantix, a file's retries) are shown on one line
// that is rewritten in place, and cleared before any other line is written
// (a box's, a note's) and at the end. Where standard error is anything else
// nothing is written.
//
// Only the program's own thread calls these (the probe, CopyFileW's
// return, the boxes and notes, the end), so their state has no lock.
#ifndef BOOTSTRAP_PLATFORM_POSIX_RUN_PROGRESS_H
#define BOOTSTRAP_PLATFORM_POSIX_RUN_PROGRESS_H

namespace host {
namespace progress {

// A probe of the executable found it held (released false: the probe
// count so far is shown) or free (the line is cleared).
void Probed(bool released);
// A call of CopyFileW with this source ended: a failure shows the file and
// its attempt, a success clears the line.
void CopyEnded(const wchar_t* source, bool copied);
// Clears the progress line, if one is shown.
void Clear();

}  // namespace progress
}  // namespace host

#endif  // BOOTSTRAP_PLATFORM_POSIX_RUN_PROGRESS_H
