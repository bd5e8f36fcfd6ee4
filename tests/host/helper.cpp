// A stand-in program for the host layer's tests: a real compiled program,
// so that the kernel refuses writes to its file while it runs.
//
// HOST_TEST_HELPER_MODE unset: runs until it is ended, 60 s at most.
// HOST_TEST_HELPER_MODE=report: waits (20 s at most) for a file "release"
// in its working folder, then writes "report.txt" there: its working
// folder, argument count, session and parent process ids, one a line.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** /*argv*/) {
  const char* mode = getenv("HOST_TEST_HELPER_MODE");
  if (mode == nullptr || strcmp(mode, "report") != 0) {
    for (int i = 0; i < 600; ++i) usleep(100 * 1000);
    return 0;
  }
  for (int i = 0; i < 200 && access("release", F_OK) != 0; ++i) usleep(100 * 1000);
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) return 1;
  FILE* report = fopen("report.txt.part", "w");
  if (report == nullptr) return 1;
  fprintf(report, "%s\n%d\n%d\n%d\n", folder, argc, static_cast<int>(getsid(0)),
          static_cast<int>(getppid()));
  fclose(report);
  return rename("report.txt.part", "report.txt") == 0 ? 0 : 1;
}
