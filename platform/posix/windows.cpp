// Windows through X11: with a display, FindWindowW looks up a top-level
// window by its title and PostMessageW turns WM_CLOSE into the window
// manager's close request. Without a display, or in a build without X11,
// there are no windows.
#include "platform/posix/host.h"

#ifdef BOOTSTRAP_HAVE_X11

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace {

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

}  // namespace

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  Display* display = OpenDisplay();
  if (display == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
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
      if (windowName && (!TitleOf(display, client, &title) || title != windowName)) {
        continue;
      }
      if (className && !ClassIs(display, client, className)) continue;
      found = client;
    }
    if (children) XFree(children);
  }
  if (found == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(found));
}

BOOL PostMessageW(HWND window, UINT message, WPARAM, LPARAM) {
  Display* display = OpenDisplay();
  if (display == nullptr || window == nullptr) {
    return host::Fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  if (message != WM_CLOSE) return host::Fail(ERROR_INVALID_PARAMETER);
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, event.xclient.window, False, NoEventMask, &event)) {
    return host::Fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  // Out to the server now; the answer is not waited for.
  XFlush(display);
  return TRUE;
}

#else  // no X11 in this build

HWND FindWindowW(LPCWSTR, LPCWSTR) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

BOOL PostMessageW(HWND, UINT, WPARAM, LPARAM) {
  return host::Fail(ERROR_INVALID_WINDOW_HANDLE);
}

#endif  // BOOTSTRAP_HAVE_X11
