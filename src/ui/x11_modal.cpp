// A box run modally over its owner is marked for the window manager as a modal window
// (_NET_WM_STATE_MODAL) on top of the transient-for hint SDL sets: a manager then keeps it above the
// owner and gives it the focus when the owner is clicked, so Enter and Escape reach the box.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/shared_library.h"
#include "ui/kit_internal.h"

namespace ui::internal {

void MarkModal(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  const platform::SharedLibrary* x11 = X11Library();
  if (!x11) return;
  auto internAtom = reinterpret_cast<decltype(&XInternAtom)>(x11->Find("XInternAtom"));
  auto getProperty = reinterpret_cast<decltype(&XGetWindowProperty)>(x11->Find("XGetWindowProperty"));
  auto changeProperty = reinterpret_cast<decltype(&XChangeProperty)>(x11->Find("XChangeProperty"));
  auto sendEvent = reinterpret_cast<decltype(&XSendEvent)>(x11->Find("XSendEvent"));
  auto freeData = reinterpret_cast<decltype(&XFree)>(x11->Find("XFree"));
  auto flush = reinterpret_cast<decltype(&XFlush)>(x11->Find("XFlush"));
  if (!internAtom || !getProperty || !changeProperty || !sendEvent || !freeData || !flush) return;
  Display* display = info.info.x11.display;
  ::Window xwindow = info.info.x11.window;
  Atom state = internAtom(display, "_NET_WM_STATE", False);
  Atom modal = internAtom(display, "_NET_WM_STATE_MODAL", False);
  if (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) {
    // A mapped window's state belongs to the manager: it is asked to add the state.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xwindow;
    ev.xclient.message_type = state;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // add
    ev.xclient.data.l[1] = static_cast<long>(modal);
    ev.xclient.data.l[3] = 1;  // from an application
    sendEvent(display, DefaultRootWindow(display), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev);
  }
  // Also in the property itself, which a manager reads when it maps the window.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool present = false;
  if (getProperty(display, xwindow, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && format == 32; ++i) present = present || atoms[i] == modal;
    freeData(data);
  }
  if (!present) {
    changeProperty(display, xwindow, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&modal), 1);
  }
  flush(display);
}

}  // namespace ui::internal
