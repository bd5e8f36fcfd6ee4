// The cost of telling a file in use, per file: N files of 4 KiB in a new
// folder on the disk of the folder given, each case run over all of them,
// rounds times, the median round reported in microseconds per file.
//
//   in_use_bench FOLDER [FILES [ROUNDS]]        (defaults: 10000 files, 5 rounds)
//
// Cases:
//   status only            fstatat of each file: what a call knows of it
//                          without any check
//   probe for writing      an open for writing and its close: what tells a
//                          running program where a lease cannot (only for
//                          files with an execute permission bit)
//   write lease            the check before a replacement or a deletion: an
//                          open for reading, the lease taken and given up,
//                          the close
//   open for reading       an open for reading and its close, as a copy
//                          opens its source anyway
//   open, read lease       the same with the check of a copy's source in
//                          between: the lease taken and given up
//   scan of /proc/*/fd     the other way: every descriptor of every process
//                          that this account may see, compared with the file
//   CopyFileW over an old  the whole call as shipped, for scale: a 4 KiB
//                          staged file copied over an installed one
//                          (flushed to disk), its two write leases and its
//                          read lease included
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/layer.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/files/file_rules.h"

namespace {

double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether any descriptor of any process that /proc shows leads to the file
// of status wanted.
bool OpenInSomeProcess(const struct stat& wanted, long* looked) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  while (dirent* process = readdir(processes)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* folder = opendir(fds.c_str());
    if (folder == nullptr) continue;
    while (dirent* fd = readdir(folder)) {
      if (fd->d_name[0] == '.') continue;
      ++*looked;
      struct stat status;
      if (fstatat(dirfd(folder), fd->d_name, &status, 0) == 0 && status.st_dev == wanted.st_dev &&
          status.st_ino == wanted.st_ino) {
        found = true;
      }
    }
    closedir(folder);
  }
  closedir(processes);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: a lease's break signals SIGIO (file_rules.h).
  signal(SIGIO, SIG_IGN);
  if (argc < 2) {
    fprintf(stderr, "usage: in_use_bench FOLDER [FILES [ROUNDS]]\n");
    return 2;
  }
  const int files = argc > 2 ? atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  char pattern[4096];
  snprintf(pattern, sizeof pattern, "%s/in-use-bench-XXXXXX", argv[1]);
  if (mkdtemp(pattern) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string top = pattern;
  const std::string installed = top + "/Program Files/Corvantix";
  const std::string staged = installed + "/UpdateTmp";
  mkdir((top + "/Program Files").c_str(), 0755);
  mkdir(installed.c_str(), 0755);
  mkdir(staged.c_str(), 0755);
  const std::string data(4096, 'x');
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("f" + std::to_string(i) + ".dat");
    for (const std::string& folder : {installed, staged}) {
      const int fd = open((folder + "/" + names.back()).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        perror("write");
        return 1;
      }
      close(fd);
    }
  }
  sync();
  setenv("BOOTSTRAP_DEVICE_ROOT", top.c_str(), 1);
  host::OpenDeviceRoot();
  const int dir = open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int stagedDir = open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  long looked = 0;
  int inUse = 0;
  // What the call's own status of an installed file tells the check: a
  // writable regular file.
  struct stat installedStatus = {};
  installedStatus.st_mode = S_IFREG | 0644;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> body;
    int rounds;
  };
  const std::vector<Case> cases = {
      {"status only",
       [&](const std::string& name) {
         struct stat status;
         fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
       },
       rounds},
      {"probe for writing",
       [&](const std::string& name) {
         const int fd = openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
         if (fd >= 0) close(fd);
       },
       rounds},
      {"write lease (ChangeRefusal)",
       [&](const std::string& name) {
         inUse += host::ChangeRefusal(dir, name, installedStatus) != ERROR_SUCCESS;
       },
       rounds},
      {"open for reading",
       [&](const std::string& name) {
         const int fd = openat(stagedDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         if (fd >= 0) close(fd);
       },
       rounds},
      {"open, read lease",
       [&](const std::string& name) {
         const int fd = openat(stagedDir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         inUse += host::CopyRefusal(fd) != ERROR_SUCCESS;
         if (fd >= 0) close(fd);
       },
       rounds},
      {"scan of /proc/*/fd",
       [&](const std::string& name) {
         struct stat status;
         fstatat(dir, name.c_str(), &status, 0);
         inUse += OpenInSomeProcess(status, &looked);
       },
       1},
      {"CopyFileW over an old",
       [&](const std::string& name) {
         std::wstring from = L"\\Program Files\\Corvantix\\UpdateTmp\\", to = L"\\Program Files\\Corvantix\\";
         for (char c : name) {
           from.push_back(static_cast<wchar_t>(c));
           to.push_back(static_cast<wchar_t>(c));
         }
         inUse += !CopyFileW(from.c_str(), to.c_str(), FALSE);
       },
       1},
  };

  printf("%d files of 4 KiB in %s\n", files, top.c_str());
  printf("%-24s %14s %8s\n", "case", "us per file", "rounds");
  for (const Case& c : cases) {
    std::vector<double> perFile;
    // The scan is slow: a sample of the files stands for all of them.
    const int count = c.rounds == 1 && std::string(c.name).find("scan") != std::string::npos
                          ? std::min(files, 200)
                          : files;
    for (int round = 0; round < c.rounds; ++round) {
      looked = 0;
      const double start = NowUs();
      for (int i = 0; i < count; ++i) c.body(names[static_cast<size_t>(i)]);
      perFile.push_back((NowUs() - start) / count);
    }
    std::sort(perFile.begin(), perFile.end());
    printf("%-24s %14.2f %8d", c.name, perFile[perFile.size() / 2], c.rounds);
    if (std::string(c.name).find("scan") != std::string::npos) {
      printf("   (%d files; %ld descriptors looked at per file)", count, looked / count);
    }
    printf("\n");
  }
  host::SettleCopies();
  close(dir);
  close(stagedDir);
  if (inUse != 0) printf("(%d checks said in use or failed; none should)\n", inUse);
  const std::string remove = "rm -rf '" + top + "'";
  return system(remove.c_str()) == 0 ? 0 : 1;
}
