// The host's start-up code: calls WinMain once with the four standard
// entry arguments and ends the process with its result, once what it
// copied is on disk. Its own few system calls are made directly: it is not
// part of the layer that tests link.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/posix/copy/background.h"
#include "platform/posix/copy/copy_ahead.h"
#include "platform/posix/copy/folder_flush.h"
#include "platform/posix/files/device_path.h"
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

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  // A reader gone from standard error must not end the run: a message
  // box's line is then lost, and the run goes on.
  signal(SIGPIPE, SIG_IGN);
  host::OpenDeviceRoot();
  host::StartCopyAhead();
  host::record::Start();

  // The arguments, as the one command line text the device passes.
  std::wstring commandLine;
  for (int i = 1; i < argc; ++i) {
    std::wstring argument;
    if (!host::FromUtf8(argv[i], &argument)) {
      for (const char* c = argv[i]; *c; ++c) argument.push_back(static_cast<unsigned char>(*c));
    }
    if (i > 1) commandLine.push_back(L' ');
    commandLine += argument;
  }
  const int result = WinMain(reinterpret_cast<HINSTANCE>(&g_instance), nullptr,
                             &commandLine[0], SW_SHOWNORMAL);
  // The last copies' folder, should nothing after them have flushed it,
  // and the files still being closed.
  host::SettleCopies();
  host::AwaitBackground();
  host::record::End();
  return result;
}
