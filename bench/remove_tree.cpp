// The benchmark's removal program: deletes one device folder and everything
// below it through the program's own RemoveDirectoryTree on the host layer,
// as the program removes its staging tree after a copy, and nothing else
// of a run: the removal alone, to time and trace beside rm -rf.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "filetree/filetree.h"

int main(int argc, char** argv) {
  // As the program does: a lease's break signals SIGIO (file_rules.h).
  signal(SIGIO, SIG_IGN);
  if (argc != 2) {
    fprintf(stderr, "usage: remove_tree FOLDER (a device path such as \\\\tree)\n");
    return 2;
  }
  std::wstring folder;
  for (const char* c = argv[1]; *c; ++c) folder.push_back(static_cast<unsigned char>(*c));
  RemoveDirectoryTree(folder.c_str());
  // A folder that could not be removed has been said in a box.
  return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ? 0 : 1;
}
