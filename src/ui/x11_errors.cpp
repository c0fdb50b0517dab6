// Protocol errors from the X server are logged, not fatal. SDL wakes a UI thread that waits for
// events by sending a message to one of its windows over a second connection; when that window is
// destroyed in between (a menu or a message box closing, the main window at the end) the server
// answers BadWindow, and Xlib's default handler would end the process, with a running disk job.
// That error is often read only when SDL closes the connection as video ends.
#include <SDL.h>
#include <X11/Xlib.h>

#include "base/debug_log.h"
#include "platform/shared_library.h"
#include "ui/kit_internal.h"

namespace ui::internal {

namespace {

int LogXError(Display*, XErrorEvent* e) {
  DebugLog("X error %u (request %u.%u, resource 0x%lx) ignored\n", e->error_code, e->request_code, e->minor_code,
           e->resourceid);
  return 0;
}

}  // namespace

const platform::SharedLibrary* X11Library() {
  // Loaded once and kept for the process: SDL's handler may call into it until the very end.
  static const auto* x11 = platform::SharedLibrary::LoadSystem("libX11.so.6").release();
  return x11;
}

void KeepXErrorsFromEndingTheProgram() {
  const char* driver = SDL_getenv("SDL_VIDEODRIVER");
  if ((driver && *driver && SDL_strcasecmp(driver, "x11") != 0) || !SDL_getenv("DISPLAY")) return;
  // Set before SDL opens the library itself: SDL's own handler passes errors on to the one it
  // found, and puts that one back when video ends, before it closes its connections. The program
  // does not link libX11.
  const platform::SharedLibrary* x11 = X11Library();
  if (!x11) return;
  using SetHandler = XErrorHandler (*)(XErrorHandler);
  if (auto set = reinterpret_cast<SetHandler>(x11->Find("XSetErrorHandler"))) set(&LogXError);
}

}  // namespace ui::internal
