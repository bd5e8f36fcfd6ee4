// The folder operations that lay a staged tree over an installation and
// clear it away afterwards. Paths are device paths: "\" separated, rooted at
// "\", without a drive letter. Results are truth values; failures reach the
// user through message boxes, never through a code.
#ifndef BOOTSTRAP_FILETREE_FILETREE_H
#define BOOTSTRAP_FILETREE_FILETREE_H

#include "platform/platform.h"

// Lays the tree under source over destination: every file is copied to the
// same relative place, replacing its namesake; every folder is created where
// missing; what exists only in destination stays. A file that cannot be
// copied is tried 50 more times, 200 ms apart, then reported with a box
// "Error copying" captioned with its source path, and the walk goes on.
// destination and its missing parents are created first, before source is
// listed.
// A subfolder whose listing cannot be started, or any folder whose listing
// ends with another code than ERROR_NO_MORE_FILES, is reported at once with
// the same box, captioned with the folder's source path, and what it holds
// beyond the entries already handled is not copied. A subfolder whose
// listing cannot be started with ERROR_NO_MORE_FILES or ERROR_FILE_NOT_FOUND
// is an empty folder, which the device lists without any entry (Win32 and
// the host list "." and ".." there), and is no failure. source's own
// listing that cannot be started is not reported.
// A subfolder whose destination is source itself or lies inside it (names
// compared without regard to case, ASCII letters folded) is not copied: no
// box, no failure.
// False when source cannot be listed, or when any file or folder of the tree
// was reported as not copied; true otherwise.
BOOL CopyDirectoryTree(LPCWSTR source, LPCWSTR destination);

// Makes the folder path exist, creating up to five missing levels with at
// most ten create calls. True when the folder was created or already
// existed; false when a create call failed otherwise, no parent could be cut
// off, the calls ran out, or path does not fit MAX_PATH characters with its
// terminator (then nothing is created). Folders created on the way stay.
BOOL CreateDirectoryPath(LPCWSTR path);

// Deletes folder and everything below it, each folder after its contents.
// Files that cannot be deleted stay, silently; every folder whose removal
// fails is reported on the spot with the system's text for the error, and
// the walk goes on. folder must not end in a separator. Always true.
BOOL RemoveDirectoryTree(LPCWSTR folder);

#endif  // BOOTSTRAP_FILETREE_FILETREE_H
