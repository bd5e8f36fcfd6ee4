// The host's start-up code: calls WinMain once with the four standard
// entry arguments and ends the process with its result, once what it
// copied is on disk. Its own few system calls are made directly: it is not
// part of the layer that tests link.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
#include "platform/posix/run/progress.h"
#include "platform/posix/run/record.h"
#include "platform/posix/support/text.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                   int show);

namespace {
// Stands for the program's instance: only its address is used.
char g_instance;

// Opens each of descriptors 0, 1 and 2 that the invoker left closed on
// /dev/null, so that no file or connection of the run (the X display's, for
// one) ever becomes standard error and receives the message lines.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so this takes fd itself.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

#ifndef BOOTSTRAP_VERSION
#define BOOTSTRAP_VERSION "unknown"
#endif

// The usage text; %s is the program's name as it was started. The manual
// page (man/corvantix-bootstrap.1) says the same, and a test holds the two
// together.
const char kUsage[] =
    "Usage: %s [--help | --version]\n"
    "       %s [ARGUMENT...]\n"
    "\n"
    "Completes the update of Corvantix on a device that a host folder stands for:\n"
    "waits until Corvantix has let go of its executable, Program Files/Corvantix/\n"
    "Corvantix.exe (asking its window to close once on the way, giving up after\n"
    "21 s), lays the staged update in Program Files/Corvantix/UpdateTmp over\n"
    "Program Files/Corvantix, deletes the staging folder and starts Corvantix again.\n"
    "Problems are shown as message lines on standard error, one line a message box;\n"
    "they wait for Enter when standard input and standard error are terminals,\n"
    "where the wait and a file's retries also show their progress on one line.\n"
    "One run at a time per device: a run that finds another one going ends at once.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "Each of them counts only given alone. Every other argument is passed on as the\n"
    "device's command line, which the program ignores.\n"
    "\n"
    "Environment:\n"
    "  BOOTSTRAP_DEVICE_ROOT  the host folder that stands for the device's \"\\\"\n"
    "                         (unset or empty: the current folder)\n"
    "  BOOTSTRAP_TIME_SCALE   factor on every wait and pause (default 1)\n"
    "  BOOTSTRAP_RECORD       a file to which each run appends its record, one JSON\n"
    "                         object a line; the last line's outcome says how the\n"
    "                         run ended\n"
    "  DISPLAY                the X display where Corvantix's window is asked to close\n"
    "\n"
    "Corvantix is started with standard input, output and error on /dev/null.\n"
    "\n"
    "Exit status:\n"
    "  0  a run took place, whatever its outcome (see the record), or another run\n"
    "     was going on the device; also after --help and --version\n"
    "  2  the device root is no folder: no run\n"
    "\n"
    "Outcomes in the record: updated, nothing-staged, gave-up, update-kept,\n"
    "staging-left, launch-failed, already-running, lock-failed, no-device-root.\n";

// The name the program was started by, without its folder.
const char* ProgramName(const char* argv0) {
  if (argv0 == nullptr || argv0[0] == '\0') return "bootstrap";
  const char* slash = strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

// Answers --help, -h or --version, given alone, on standard output; true
// when it did.
bool AnsweredOption(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string option = argv[1];
  if (option == "--help" || option == "-h") {
    const char* name = ProgramName(argv[0]);
    printf(kUsage, name, name);
  } else if (option == "--version") {
    printf("%s (Corvantix bootstrapper) %s\n", ProgramName(argv[0]), BOOTSTRAP_VERSION);
  } else {
    return false;
  }
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  // A reader gone from standard error must not end the run: a message
  // box's line is then lost, and the run goes on.
  signal(SIGPIPE, SIG_IGN);
  // Nor must a file-size limit (ulimit -f) smaller than a staged file, the
  // record or a redirected standard error: a write past it then fails with
  // EFBIG as any other failed write, and the run goes on.
  signal(SIGXFSZ, SIG_IGN);
  // Nor must the signal of a lease's break: a process that opens a file in
  // the moment the in-use check holds its lease makes the kernel send
  // SIGIO here (files/file_rules.h).
  signal(SIGIO, SIG_IGN);
  if (AnsweredOption(argc, argv)) return 0;
  host::OpenDeviceRoot();
  // A root that is no folder is a mistake of the configuration, not a
  // state of a device: said at once, and no run.
  if (!host::record::Start()) {
    host::record::End();
    return 2;
  }
  host::StartCopyAhead();

  // The arguments, as the one command line text the device passes.
  std::wstring commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine.push_back(L' ');
    commandLine += host::HostText(argv[i]);
  }
  const int result = WinMain(reinterpret_cast<HINSTANCE>(&g_instance), nullptr,
                             &commandLine[0], SW_SHOWNORMAL);
  // The last copies' folder, should nothing after them have flushed it,
  // and the files still being closed.
  host::SettleCopies();
  host::AwaitBackground();
  host::record::End();
  host::progress::Clear();
  return result;
}
