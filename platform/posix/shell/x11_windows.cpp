// Windows through X11: with a display, FindWindowW looks up a top-level
// window by its title and PostMessageW turns WM_CLOSE into the window
// manager's close request. Without a display, or in a build without X11,
// there are no windows.
//
// A display need not answer: any local user can listen on an unused
// display's socket and never reply, and a server can stop in the middle of
// a lookup. Xlib's calls cannot be interrupted safely, so each lookup and
// each close request runs on a thread of its own, which the caller waits
// for a bounded time. Past it there is no window, and the display counts
// as gone for the rest of the run: Xlib is never called again (the blocked
// thread may still be inside it) and that thread ends with the process.
#include "platform/posix/run/record.h"
#include "platform/posix/support/errors.h"

#ifdef BOOTSTRAP_HAVE_X11

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/posix/support/system_calls.h"
#include "platform/posix/support/text.h"
#include "platform/posix/support/thread_annotations.h"

namespace {

// The time a display gets for one lookup or one close request, the
// connection included. On a healthy local server (Xvfb with 20 windows) the
// first lookup, connection included, takes under 1 ms, later ones and a
// close request a few tenths of that: a loaded machine or a busy server
// has room to spare.
const std::chrono::milliseconds kDisplayBound(3000);

// Set once the display has not answered within the bound.
std::atomic<bool> g_displayGone{false};

// One call into Xlib on a thread of its own, shared by the thread and the
// caller that waits for it: the thread may outlive the caller. lock guards
// done and result.
struct Call {
  std::function<unsigned long()> work;
  host::Mutex lock;
  host::CondVar ended;
  bool done GUARDED_BY(lock) = false;
  unsigned long result GUARDED_BY(lock) = 0;
};

void* RunCall(void* argument) {
  // The thread's own share of the call, dropped when it ends.
  std::unique_ptr<std::shared_ptr<Call>> share(static_cast<std::shared_ptr<Call>*>(argument));
  Call& call = **share;
  const unsigned long result = call.work();
  host::MutexLock hold(&call.lock);
  call.result = result;
  call.done = true;
  call.ended.NotifyAll();
  return nullptr;
}

// Waits for call to end, kDisplayBound at most; false when it did not.
bool AwaitCall(Call& call, unsigned long* result) {
  const auto deadline = std::chrono::steady_clock::now() + kDisplayBound;
  host::MutexLock hold(&call.lock);
  while (!call.done) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    call.ended.WaitUntil(&call.lock, deadline);
  }
  *result = call.result;
  return true;
}

// Runs work, which calls Xlib, on a thread of its own and gives back its
// result; 0 when it did not end within kDisplayBound (the display is gone
// from then on) or could not be started. Only one such thread at a time
// ever calls Xlib: the caller waits for each, and after a deadline has
// passed none is started again.
unsigned long WithinBound(std::function<unsigned long()> work) {
  if (g_displayGone.load()) return 0;
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  auto share = std::make_unique<std::shared_ptr<Call>>(call);
  pthread_t thread;
  // No thread to be had: no windows either.
  if (host::g_system.create_thread(&thread, RunCall, share.get(), "x11-call") != 0) return 0;
  share.release();
  pthread_detach(thread);
  unsigned long result = 0;
  if (!AwaitCall(*call, &result)) {
    g_displayGone.store(true);
    return 0;
  }
  return result;
}

// X errors (a window gone between two requests) are no reason to end the
// program, which Xlib's default handler would do.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Set once the connection to the server is lost; there are no windows from
// then on.
bool g_displayLost = false;

int NoteLostDisplay(Display*) {
  g_displayLost = true;
  return 0;
}

#ifdef BOOTSTRAP_HAVE_X_IO_ERROR_EXIT_HANDLER
// Returning lets the program go on with a dead connection, where Xlib would
// otherwise end the process.
void KeepRunning(Display*, void*) { g_displayLost = true; }
#endif

// The display, opened on first use and kept for the window handles it
// gives out; null when there is none.
Display* OpenDisplay() {
  static Display* display = nullptr;
  if (g_displayLost) return nullptr;
  if (display == nullptr) {
    display = XOpenDisplay(nullptr);
    if (display != nullptr) {
      XSetErrorHandler(IgnoreError);
      XSetIOErrorHandler(NoteLostDisplay);
#ifdef BOOTSTRAP_HAVE_X_IO_ERROR_EXIT_HANDLER
      XSetIOErrorExitHandler(display, KeepRunning, nullptr);
#endif
    }
  }
  return display;
}

// A text property of window, as UTF-8 for _NET_WM_NAME (type UTF8_STRING)
// and Latin-1 for WM_NAME (type STRING); false when it has none.
bool TitleOf(Display* display, Window window, std::wstring* title) {
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8Type = XInternAtom(display, "UTF8_STRING", False);
  for (const Atom property : {netName, static_cast<Atom>(XA_WM_NAME)}) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 4096, False,
                           AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      continue;
    }
    const std::string bytes =
        data && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
    if (data) XFree(data);
    if (type == None || format != 8) continue;
    if (type == utf8Type) {
      if (host::FromUtf8(bytes, title)) return true;
    } else {
      title->clear();
      for (const unsigned char c : bytes) title->push_back(static_cast<wchar_t>(c));
      return true;
    }
  }
  return false;
}

bool HasProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 0, False,
                                        AnyPropertyType, &type, &format, &count,
                                        &after, &data);
  if (data) XFree(data);
  return status == Success && type != None;
}

// The window at or below window that carries WM_STATE, which a window
// manager puts on the application's own window under its frame; 0 when
// there is none.
Window ClientBelow(Display* display, Window window, Atom wmState, int depth) {
  if (HasProperty(display, window, wmState)) return window;
  if (depth >= 4) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window client = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && client == 0; ++i) {
      client = ClientBelow(display, children[i], wmState, depth + 1);
    }
    if (children) XFree(children);
  }
  return client;
}

// The application's window of a child of the root: the one below it with
// WM_STATE, or the child itself (no window manager).
Window ClientOf(Display* display, Window frame, Atom wmState) {
  const Window client = ClientBelow(display, frame, wmState, 0);
  return client != 0 ? client : frame;
}

bool ClassIs(Display* display, Window window, const std::wstring& name) {
  XClassHint hint = {nullptr, nullptr};
  if (!XGetClassHint(display, window, &hint)) return false;
  std::wstring wide;
  const bool same = hint.res_class && host::FromUtf8(hint.res_class, &wide) &&
                    wide == name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

// The top-level window titled windowName (any title when null) of class
// className (any when null); 0 when there is none.
Window LookUpWindow(const std::wstring* className, const std::wstring* windowName) {
  Display* display = OpenDisplay();
  if (display == nullptr) return 0;
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  Window found = 0;
  for (int screen = 0; screen < ScreenCount(display) && found == 0; ++screen) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, RootWindow(display, screen), &root, &parent, &children,
                    &count)) {
      continue;
    }
    // Topmost first, as the stacking order lists them last.
    for (unsigned int i = count; i-- > 0 && found == 0;) {
      const Window client = ClientOf(display, children[i], wmState);
      std::wstring title;
      if (windowName && (!TitleOf(display, client, &title) || title != *windowName)) {
        continue;
      }
      if (className && !ClassIs(display, client, *className)) continue;
      found = client;
    }
    if (children) XFree(children);
  }
  return found;
}

// Sends window the window manager's close request; false when it cannot.
bool SendCloseRequest(Window window) {
  Display* display = OpenDisplay();
  if (display == nullptr) return false;
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, window, False, NoEventMask, &event)) return false;
  // Out to the server now; the answer is not waited for.
  XFlush(display);
  return !g_displayLost;
}

}  // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  const HWND none = nullptr;
  return host::record::WindowLookedUp(host::WithoutAbort(none, [&]() -> HWND {
    // The thread gets copies: it may outlive the caller's texts.
    const bool anyClass = className == nullptr, anyTitle = windowName == nullptr;
    const std::wstring wantedClass = anyClass ? L"" : className;
    const std::wstring wantedTitle = anyTitle ? L"" : windowName;
    const Window found = WithinBound([=] {
      return static_cast<unsigned long>(
          LookUpWindow(anyClass ? nullptr : &wantedClass, anyTitle ? nullptr : &wantedTitle));
    });
    if (found == 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(found));
  }));
}

BOOL PostMessageW(HWND window, UINT message, WPARAM, LPARAM) {
  if (window == nullptr) return host::Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (message != WM_CLOSE) return host::Fail(ERROR_INVALID_PARAMETER);
  const Window target = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
  return host::record::CloseRequested(host::WithoutAbort(FALSE, [&] {
    if (!WithinBound([=] { return SendCloseRequest(target) ? 1ul : 0ul; })) {
      return host::Fail(ERROR_INVALID_WINDOW_HANDLE);
    }
    return TRUE;
  }));
}

#else  // no X11 in this build

HWND FindWindowW(LPCWSTR, LPCWSTR) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return host::record::WindowLookedUp(nullptr);
}

BOOL PostMessageW(HWND, UINT, WPARAM, LPARAM) {
  return host::record::CloseRequested(host::Fail(ERROR_INVALID_WINDOW_HANDLE));
}

#endif  // BOOTSTRAP_HAVE_X11
