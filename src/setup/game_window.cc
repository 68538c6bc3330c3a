// Finding the game client's window on the X display.
#include <cstring>
#include <string>

#include "setup/setup_dialog.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessaril::setup {

namespace {

// Windows may vanish while they are looked at; such errors are expected
// and must not end the process (Xlib's default handler would).
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

bool ClassIs(Display* dpy, Window w, const std::string& name) {
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint) == 0) return false;
  const bool match = (hint.res_name != nullptr && name == hint.res_name) ||
                     (hint.res_class != nullptr && name == hint.res_class);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return match;
}

bool TitleIs(Display* dpy, Window w, const std::string& name) {
  const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    const bool match = type == utf8 && format == 8 && std::string(reinterpret_cast<char*>(data), count) == name;
    XFree(data);
    if (type == utf8) return match;
  }
  char* title = nullptr;
  if (XFetchName(dpy, w, &title) == 0 || title == nullptr) return false;
  const bool match = name == title;
  XFree(title);
  return match;
}

bool Matches(Display* dpy, Window w, const std::string& name) {
  return ClassIs(dpy, w, name) && TitleIs(dpy, w, name);
}

std::vector<Window> Children(Display* dpy, Window w) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(dpy, w, &root, &parent, &children, &count) == 0) return out;
  out.assign(children, children + count);
  if (children != nullptr) XFree(children);
  return out;
}

}  // namespace

bool TopLevelWindowExists(const std::string& name) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  auto* previous = XSetErrorHandler(&IgnoreXError);
  bool found = false;
  for (Window top : Children(dpy, DefaultRootWindow(dpy))) {
    if (Matches(dpy, top, name)) {
      found = true;
      break;
    }
    // Under a reparenting window manager the client is a child of a frame.
    for (Window inner : Children(dpy, top)) {
      if (Matches(dpy, inner, name)) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  XSync(dpy, False);
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  return found;
}

}  // namespace tessaril::setup
