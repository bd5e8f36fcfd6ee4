// A copy of the helper program started from a place on the device; ended
// and reaped when the object goes.
#ifndef BOOTSTRAP_TESTS_HOST_RUNNING_PROGRAM_H
#define BOOTSTRAP_TESTS_HOST_RUNNING_PROGRAM_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/host/host_folder_test.h"

extern char** environ;

class RunningProgram {
 public:
  // Copies the helper to hostPath and runs it from there.
  explicit RunningProgram(const std::string& hostPath) {
    std::filesystem::copy_file(HelperProgram(), hostPath,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(hostPath, std::filesystem::perms(0755));
    char* argv[] = {const_cast<char*>(hostPath.c_str()), nullptr};
    // posix_spawn returns once the program runs in its new image.
    if (posix_spawn(&pid_, hostPath.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
  }
  ~RunningProgram() { Stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool running() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

#endif  // BOOTSTRAP_TESTS_HOST_RUNNING_PROGRAM_H
