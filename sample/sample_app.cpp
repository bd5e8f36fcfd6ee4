// A stand-in for Corvantix on the host, for the demo and the end-to-end tests.
//
// It is a real compiled program, so while it runs the kernel refuses writes to
// its executable file, as a running program holds its executable on the
// device. On start it reports its version and its working folder; with an X
// display it shows a top-level window titled "Corvantix" and exits on the
// window manager's close request (WM_DELETE_WINDOW).
//
// Each report is one line, on standard output and appended to Corvantix.log
// in the working folder:
//   Corvantix version <v> started in <folder> (pid <pid>, <n> arguments, <window state>)
//   Corvantix version <v> close request received, closing
//   Corvantix version <v> close request ignored
//   Corvantix version <v> exiting by itself after <n> ms
//
// Behaviour for tests, from the environment (all optional):
//   SAMPLE_EXIT_AFTER_MS=<n>  exit by itself n ms after the start
//   SAMPLE_IGNORE_CLOSE=1     ignore the close request
//   SAMPLE_CLOSE_DELAY_MS=<n> on the close request, close the window but
//                             keep running (and holding the executable) n ms
//   SAMPLE_HOLD=<path>        keep that file open for reading and writing
//                             while running, as a program holds a data file
//                             it works on; one that cannot be opened ends
//                             the program at once with exit code 2
// Without either it runs until the close request comes, which without a
// display means until it is killed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef SAMPLE_WITH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION must be defined at compile time"
#endif

namespace {

#define SAMPLE_STRINGIFY2(x) #x
#define SAMPLE_STRINGIFY(x) SAMPLE_STRINGIFY2(x)
const char kVersion[] = SAMPLE_STRINGIFY(SAMPLE_VERSION);
const char kTitle[] = "Corvantix";
const char kLogName[] = "Corvantix.log";

void Report(const std::string& text) {
  const std::string line = std::string("Corvantix version ") + kVersion + " " + text + "\n";
  // One write each, so that lines of several processes never interleave.
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
    // Nobody reads our output; the log below is what counts.
  }
  const int log = open(kLogName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    if (write(log, line.data(), line.size()) < 0) {
      // A full disk loses the line; nothing else to do about it.
    }
    close(log);
  }
}

// Milliseconds from the environment variable, or -1 when unset or invalid.
long MillisecondsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return -1;
  return value;
}

long long NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left until deadline (-1: no deadline, wait forever).
int RemainingMs(long long deadline) {
  if (deadline < 0) return -1;
  const long long left = deadline - NowMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string WorkingFolder() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("?");
}

#ifdef SAMPLE_WITH_X11
struct AppWindow {
  Display* display = nullptr;
  ::Window window = 0;
  Atom protocols = 0;
  Atom deleteWindow = 0;
};

// Opens the display and shows the window; false without a display.
bool ShowWindow(AppWindow* out) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;

  const int screen = DefaultScreen(display);
  ::Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 240, 160, 1,
                                        BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, kTitle);
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, netName, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(kTitle),
                  static_cast<int>(std::strlen(kTitle)));
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &deleteWindow, 1);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XSync(display, False);

  out->display = display;
  out->window = window;
  out->protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  out->deleteWindow = deleteWindow;
  return true;
}

// Handles the events at hand; true when the window is to close.
bool HandleEvents(const AppWindow& window, bool ignoreClose) {
  while (XPending(window.display) > 0) {
    XEvent event;
    XNextEvent(window.display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == window.protocols &&
        static_cast<Atom>(event.xclient.data.l[0]) == window.deleteWindow) {
      if (!ignoreClose) {
        Report("close request received, closing");
        return true;
      }
      Report("close request ignored");
    }
  }
  return false;
}
#endif

}  // namespace

int main(int argc, char**) {
  const long exitAfterMs = MillisecondsFromEnvironment("SAMPLE_EXIT_AFTER_MS");
  const char* ignoreText = std::getenv("SAMPLE_IGNORE_CLOSE");
  const bool ignoreClose = ignoreText != nullptr && std::strcmp(ignoreText, "1") == 0;
  const long closeDelayMs = MillisecondsFromEnvironment("SAMPLE_CLOSE_DELAY_MS");
  const long long deadline = exitAfterMs < 0 ? -1 : NowMs() + exitAfterMs;
  // Held until the process ends, which closes it.
  const char* hold = std::getenv("SAMPLE_HOLD");
  if (hold != nullptr && *hold != '\0' && open(hold, O_RDWR | O_CLOEXEC) < 0) {
    Report(std::string("cannot hold ") + hold + ": " + std::strerror(errno));
    return 2;
  }

  std::string windowState = "no display, no window";
#ifdef SAMPLE_WITH_X11
  AppWindow window;
  const bool shown = ShowWindow(&window);
  if (shown) windowState = std::string("window \"") + kTitle + "\" shown";
#else
  windowState = "built without X11, no window";
#endif
  Report("started in " + WorkingFolder() + " (pid " + std::to_string(getpid()) + ", " +
         std::to_string(argc - 1) + " arguments, " + windowState + ")");

  for (;;) {
    const int waitMs = RemainingMs(deadline);
    if (waitMs == 0) {
      Report("exiting by itself after " + std::to_string(exitAfterMs) + " ms");
      return 0;
    }
#ifdef SAMPLE_WITH_X11
    if (shown) {
      if (HandleEvents(window, ignoreClose)) {
        XDestroyWindow(window.display, window.window);
        XCloseDisplay(window.display);
        if (closeDelayMs > 0) poll(nullptr, 0, closeDelayMs > INT_MAX ? INT_MAX : static_cast<int>(closeDelayMs));
        return 0;
      }
      pollfd connection{ConnectionNumber(window.display), POLLIN, 0};
      poll(&connection, 1, waitMs);
      if (connection.revents & (POLLHUP | POLLERR)) {
        Report("display connection lost, exiting");
        return 1;
      }
      continue;
    }
#endif
    // No window: nothing can ask us to close; sleep until the deadline.
    poll(nullptr, 0, waitMs);
  }
}
