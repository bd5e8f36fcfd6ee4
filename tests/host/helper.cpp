// A stand-in program for the host layer's tests: a real compiled program,
// so that the kernel refuses writes to its file while it runs.
//
// HOST_TEST_HELPER_MODE unset: runs until it is ended, 60 s at most.
// HOST_TEST_HELPER_MODE=report: waits (20 s at most) for a file "release"
// in its working folder, then writes "report.txt" there: its working
// folder, argument count, session and parent process ids, one a line.
// HOST_TEST_HELPER_MODE=descriptors: writes "descriptors.txt" in its working
// folder: each descriptor it was started with and what it leads to, one a
// line ("<fd> -> <target>", as ls -l shows them).
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

int ReportDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 1;
  std::string lines;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(folder)) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = '\0';
    lines += std::string(entry->d_name) + " -> " + target + "\n";
  }
  closedir(folder);
  FILE* report = fopen("descriptors.txt.part", "w");
  if (report == nullptr) return 1;
  fputs(lines.c_str(), report);
  fclose(report);
  return rename("descriptors.txt.part", "descriptors.txt") == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** /*argv*/) {
  const char* mode = getenv("HOST_TEST_HELPER_MODE");
  if (mode != nullptr && strcmp(mode, "descriptors") == 0) return ReportDescriptors();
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
