// The shell's "open": an executable file started as a new process, detached
// from this one (its own session, not a child of it), in the working folder
// given, without arguments, and not waited for. Whether the program could
// be started at all comes back through a close-on-exec pipe: the middle
// process sends the program's process id, and end of file after it means
// the exec went through, else the failing errno arrives.
//
// The program gets the environment as it is and standard input, output and
// error on /dev/null: it has no terminal of its own, being in a new
// session, and none of its starter's descriptors, so that a caller that
// reads the bootstrapper's output (a pipe, $(...)) is not held until the
// program ends, as a program that the Windows shell starts has no console
// of its caller. It inherits no other descriptor, whoever opened it. A
// script alone keeps the one its interpreter reads it through.
//
// The calls of the started process, from the fork to the exec, and the
// fork, the pipe and the wait themselves are made directly: what runs
// after a fork may call only async-signal-safe functions, and the rest has
// nothing for a test to fail that the table's calls before it cannot.
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"
#include "platform/posix/support/fd.h"
#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"

extern char** environ;

using host::Fail;

namespace {

// What the started processes report: the middle one the program's process
// id, the program's own why it cannot become the program.
struct Report {
  int stage;  // kStage* below
  int error;  // errno; for kStageStarted the program's process id
};
const int kStageFork = 1;
const int kStageFolder = 2;
const int kStageExec = 3;
const int kStageStarted = 4;
const int kStageStandard = 5;

void WriteReport(int fd, int stage, int error) {
  const Report report = {stage, error};
  host::RetryAfterSignal([&] { return write(fd, &report, sizeof report); });
}

// Marks every descriptor from 3 on close-on-exec, those below limit where
// the kernel cannot do it in one call. Async-signal-safe.
void CloseOnExecAbove2(int limit) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the started process: from here on only async-signal-safe calls.
// descriptorLimit: the descriptors in use are all below it.
[[noreturn]] void BecomeProgram(int program, int folder, char** argv, int reportFd,
                                int descriptorLimit) {
  // Every signal at its default and none blocked, as a program that a shell
  // starts has them: the ones this process ignores (SIGPIPE, SIGXFSZ and
  // SIGIO, see main.cpp) are no program's business.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Standard input, output and error on /dev/null. Descriptors 0 to 2 are
  // open (start-up saw to it), so this one is above them.
  const int nothing = open("/dev/null", O_RDWR);
  if (nothing < 0) {
    WriteReport(reportFd, kStageStandard, errno);
    _exit(127);
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (nothing != fd && dup2(nothing, fd) < 0) {
      WriteReport(reportFd, kStageStandard, errno);
      _exit(127);
    }
  }
  if (nothing > STDERR_FILENO) close(nothing);
  if (fchdir(folder) != 0) {
    WriteReport(reportFd, kStageFolder, errno);
    _exit(127);
  }
  // The program's file, the folder and the report's pipe are close-on-exec
  // already; so is everything else from now on.
  CloseOnExecAbove2(descriptorLimit);
  syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
  if (errno == ENOENT) {
    // A script's interpreter reads it through /dev/fd: keep the descriptor
    // open across the exec then.
    fcntl(program, F_SETFD, 0);
    syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
  }
  WriteReport(reportFd, kStageExec, errno);
  _exit(127);
}

BOOL LaunchFailed(LPSHELLEXECUTEINFOW info, DWORD code) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(code));
  return Fail(code);
}

// The code of a working folder that cannot be had: the lack of descriptors
// or memory as itself, anything else as no folder.
DWORD FolderFailure(DWORD code) {
  return code == ERROR_TOO_MANY_OPEN_FILES || code == ERROR_NOT_ENOUGH_MEMORY ? code
                                                                              : ERROR_DIRECTORY;
}

BOOL ShellExecute(LPSHELLEXECUTEINFOW info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  info->hProcess = nullptr;  // no process handle is ever given out
  if (info->lpVerb != nullptr && !host::EqualNoCase(info->lpVerb, L"open")) {
    return LaunchFailed(info, ERROR_INVALID_PARAMETER);
  }
  // Programs are started without arguments; asking for some is an error
  // rather than a silent drop.
  if (info->lpParameters != nullptr && info->lpParameters[0] != L'\0') {
    return LaunchFailed(info, ERROR_INVALID_PARAMETER);
  }

  // What was copied is on disk before the program that uses it runs, and
  // the blocks of the files replaced and deleted are free.
  host::SettleCopies();
  host::AwaitBackground();

  host::Resolved file;
  if (!host::ResolveDevicePath(info->lpFile, &file)) {
    const DWORD code = GetLastError();
    return LaunchFailed(info, code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code);
  }
  if (!file.exists) return LaunchFailed(info, ERROR_FILE_NOT_FOUND);
  if (file.name.empty() || !S_ISREG(file.status.st_mode)) {
    return LaunchFailed(info, ERROR_ACCESS_DENIED);
  }
  host::Fd program = file.Open(O_PATH);
  struct stat status;
  if (!program.valid()) {
    return LaunchFailed(info, host::Win32Error(errno, host::Operation::kLaunch));
  }
  if (host::g_system.fstat(program.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return LaunchFailed(info, ERROR_ACCESS_DENIED);
  }
  // An empty file is no program whatever its mode, as on the device: the
  // probe's empty executable among them, which it creates without the
  // execute bits.
  if (status.st_size == 0) return LaunchFailed(info, ERROR_BAD_EXE_FORMAT);

  // The working folder: the one given, else the device root.
  host::Resolved where;
  if (!host::ResolveDevicePath(info->lpDirectory ? info->lpDirectory : L"\\", &where)) {
    return LaunchFailed(info, FolderFailure(GetLastError()));
  }
  if (!where.exists || !S_ISDIR(where.status.st_mode)) return LaunchFailed(info, ERROR_DIRECTORY);
  host::Fd folder = where.Open(O_PATH | O_DIRECTORY);
  if (!folder.valid()) {
    return LaunchFailed(info, FolderFailure(host::Win32Error(errno, host::Operation::kOpen)));
  }

  std::string name = file.name;
  char* argv[] = {&name[0], nullptr};
  struct rlimit files;
  const int descriptorLimit =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
          ? static_cast<int>(files.rlim_cur)
          : (1 << 20);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return LaunchFailed(info, host::Win32Error(errno, host::Operation::kLaunch));
  }
  host::Fd reportRead(pipeFds[0]);
  host::Fd reportWrite(pipeFds[1]);

  const pid_t first = fork();
  if (first < 0) return LaunchFailed(info, host::Win32Error(errno, host::Operation::kLaunch));
  if (first == 0) {
    // The middle process: a new session, then the program as its child,
    // which init adopts as soon as this one is gone.
    setsid();
    const pid_t second = fork();
    if (second < 0) {
      WriteReport(reportWrite.get(), kStageFork, errno);
      _exit(1);
    }
    if (second == 0) {
      BecomeProgram(program.get(), folder.get(), argv, reportWrite.get(), descriptorLimit);
    }
    WriteReport(reportWrite.get(), kStageStarted, second);
    _exit(0);
  }
  reportWrite = host::Fd();

  int waitStatus;
  host::RetryAfterSignal([&] { return waitpid(first, &waitStatus, 0); });
  Report report = {0, 0};
  auto readReport = [&] {
    return host::RetryAfterSignal(
        [&] { return host::g_system.read(reportRead.get(), &report, sizeof report); });
  };
  ssize_t got;
  // The program's process id, unless the program failed before it was sent.
  while ((got = readReport()) == static_cast<ssize_t>(sizeof report) &&
         report.stage == kStageStarted) {
    host::record::Started(report.error);
  }
  if (got == static_cast<ssize_t>(sizeof report)) {
    if (report.stage == kStageFolder) return LaunchFailed(info, ERROR_DIRECTORY);
    return LaunchFailed(info, host::Win32Error(report.error, host::Operation::kLaunch));
  }
  // Above 32: started, in the shell's convention.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  return TRUE;
}

}  // namespace

BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info) {
  return host::record::Launched(host::WithoutAbort(FALSE, [&] { return ShellExecute(info); }));
}
