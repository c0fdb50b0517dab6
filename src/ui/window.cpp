/*
 * Creates and destroys borderless SDL windows for CWindowWnd objects and runs their modal loops.
 * Each window gets a numeric id that keys the kit's entry table; it is also reachable from SDL's
 * window id and listed in a mutex-guarded live set. Messages reach the object through
 * HandleMessage, whose default handles closing and hit-testing. Destruction first destroys owned
 * windows, then sends WM_DESTROY, removes the entry, timers and SDL window, and finally calls
 * OnFinalMessage. Closing posts WM_CLOSE carrying the result, which a modal loop returns once the
 * window is destroyed.
 */
#include "ui/window.h"

#include <SDL.h>

#include <algorithm>

#include "base/debug_log.h"
#include "ui/kit_internal.h"
#include "ui/message_loop.h"
#include "ui/render.h"
#include "ui/ui_text.h"

namespace ui {

using internal::FindWindow;
using internal::Kit;
using internal::WindowEntry;

namespace {
constexpr int kDefaultSize = 100;
}

// Window creation, destruction and the modal loop; friends of CWindowWnd.
class KitWindows {
 public:
  // The kit id travels as SDL's user-data pointer, so a window that is gone, disabled or being
  // destroyed answers normal. The point is made screen-relative, and an HTCAPTION answer lets that
  // area drag the window.
  static SDL_HitTestResult HitTest(SDL_Window*, const SDL_Point* area, void* data) {
    WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(data));
    WindowEntry* e = FindWindow(id);
    if (!e || !e->enabled || e->destroying) return SDL_HITTEST_NORMAL;
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(e->sdl, &wx, &wy);
    LResult r = e->wnd->HandleMessage(WM_NCHITTEST, 0, MakeLParam(area->x + wx, area->y + wy));
    return r == HTCAPTION ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
  }

  static WindowId Create(CWindowWnd* wnd, WindowId owner, TextArg title, uint32_t style, uint32_t exStyle, int x, int y,
                         int cx, int cy) {
    // An object that already has a window gets 0, as does one created when video cannot start.
    if (wnd->id_ || !internal::EnsureVideo()) return 0;
    internal::KitState& kit = Kit();
    Uint32 flags = SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN;
    if (exStyle & WS_EX_TOOLWINDOW) flags |= SDL_WINDOW_SKIP_TASKBAR;
    if (exStyle & WS_EX_TOPMOST) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    // Sizes that are CW_USEDEFAULT or not positive become 100 pixels; a CW_USEDEFAULT position
    // centres the window.
    int w = (cx == CW_USEDEFAULT || cx <= 0) ? kDefaultSize : cx;
    int h = (cy == CW_USEDEFAULT || cy <= 0) ? kDefaultSize : cy;
    int px = x == CW_USEDEFAULT ? SDL_WINDOWPOS_CENTERED : x;
    int py = y == CW_USEDEFAULT ? SDL_WINDOWPOS_CENTERED : y;
    SDL_Window* sdl = SDL_CreateWindow(ToUtf8(title).c_str(), px, py, w, h, flags);
    if (!sdl) {
      DebugLog("UI window cannot be created: %s\n", SDL_GetError());
      return 0;
    }
    // Ids only count up, so none is handed out twice in a run.
    WindowId id = kit.nextId++;
    WindowEntry entry;
    entry.wnd = wnd;
    entry.sdl = sdl;
    // An owner that is not a live window is replaced by 0.
    entry.owner = IsWindow(owner) ? owner : 0;
    entry.lastSize = {w, h};
    kit.windows[id] = entry;
    kit.bySdlId[SDL_GetWindowID(sdl)] = id;
    {
      std::lock_guard<std::mutex> lock(kit.mutex);
      // The live set is only touched under the mutex, here and in Destroy and the destructor.
      kit.live.insert(id);
    }
    wnd->id_ = id;
    wnd->owner_ = entry.owner;
    SDL_SetWindowHitTest(sdl, HitTest, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    // A WM_CREATE handler that answers -1 cancels creation, and the window is destroyed before it
    // is ever shown.
    if (wnd->HandleMessage(WM_CREATE, 0, 0) == -1) {
      Destroy(id);
      return 0;
    }
    // The WM_CREATE handler may have destroyed the window itself, and then 0 is returned.
    if (!FindWindow(id)) return 0;  // destroyed while being created
    if (style & WS_VISIBLE) wnd->ShowWindow(true, true);
    return id;
  }

  static void Destroy(WindowId id) {
    internal::KitState& kit = Kit();
    WindowEntry* e = FindWindow(id);
    // The destroying flag makes a repeated or nested call for the same window return at once.
    if (!e || e->destroying) return;
    e->destroying = true;
    std::vector<WindowId> owned;
    for (auto& [other, entry] : kit.windows) {
      if (entry.owner == id) owned.push_back(other);
    }
    // Owned windows go first, each through this same path, so their objects see WM_DESTROY before
    // the owner's.
    for (WindowId other : owned) Destroy(other);
    // The entry is looked up again after each round of callbacks, because handlers can change the
    // window table.
    e = FindWindow(id);
    CWindowWnd* wnd = e->wnd;
    wnd->HandleMessage(WM_DESTROY, 0, 0);
    e = FindWindow(id);
    // A modal loop running for this window is told to end with the stored close result.
    if (e->modal) {
      e->modal->ended = true;
      e->modal->result = e->closeResult;
    }
    SDL_Window* sdl = e->sdl;
    kit.bySdlId.erase(SDL_GetWindowID(sdl));
    kit.windows.erase(id);
    {
      std::lock_guard<std::mutex> lock(kit.mutex);
      kit.live.erase(id);
      kit.timers.erase(std::remove_if(kit.timers.begin(), kit.timers.end(),
                                      [id](const internal::Timer& t) { return t.window == id; }),
                       kit.timers.end());
    }
    SDL_DestroyWindow(sdl);
    wnd->id_ = 0;
    // The id is cleared before OnFinalMessage, so the object no longer names a window during that
    // call.
    wnd->OnFinalMessage(id);
  }

  static int RunModal(CWindowWnd* wnd) {
    WindowId id = wnd->id_;
    WindowEntry* e = FindWindow(id);
    if (!e) return -1;
    internal::ModalState state;
    // The state lives in this stack frame; the entry points at it only while the loop runs.
    e->modal = &state;
    WindowId owner = e->owner;
    WindowEntry* o = FindWindow(owner);
    if (o) {
      // A live owner is disabled and the dialog is tied to it while the loop runs.
      EnableWindow(owner, false);
      SDL_SetWindowModalFor(e->sdl, o->sdl);
      internal::MarkModal(e->sdl);
    }
    wnd->ShowWindow(true, true);
    internal::FocusModal(id);
    Msg msg;
    while (!state.ended) {
      // A quit message ends the loop early and is posted again so the outer loop quits too.
      if (!GetMessage(&msg)) {
        PostQuitMessage(static_cast<int>(static_cast<intptr_t>(msg.wParam)));  // for the outer loop
        break;
      }
      // Messages that TranslateMessage does not claim are dispatched.
      if (!TranslateMessage(msg)) DispatchMessage(msg);
    }
    // The pointer is cleared only if the entry still refers to this loop's state.
    if (WindowEntry* still = FindWindow(id); still && still->modal == &state) still->modal = nullptr;
    // After the loop, the owner is re-enabled and raised if it still exists.
    if (WindowEntry* ownerEntry = FindWindow(owner)) {
      EnableWindow(owner, true);
      SDL_RaiseWindow(ownerEntry->sdl);
    }
    return state.result;
  }
};

CWindowWnd::CWindowWnd() = default;

CWindowWnd::~CWindowWnd() {
  // A window object deleted while its window exists takes the window with it,
  // without calling back into the object being destroyed.
  if (WindowEntry* e = FindWindow(id_)) {
    internal::KitState& kit = Kit();
    // Unlike Destroy, this sends no messages and does not call OnFinalMessage on the object.
    e->destroying = true;
    SDL_Window* sdl = e->sdl;
    if (e->modal) e->modal->ended = true;
    kit.bySdlId.erase(SDL_GetWindowID(sdl));
    kit.windows.erase(id_);
    {
      std::lock_guard<std::mutex> lock(kit.mutex);
      kit.live.erase(id_);
    }
    SDL_DestroyWindow(sdl);
  }
}

WindowId CWindowWnd::Create(WindowId owner, TextArg title, uint32_t style, uint32_t exStyle, int x, int y, int cx,
                            int cy) {
  return KitWindows::Create(this, owner, title, style, exStyle, x, y, cx, cy);
}

void CWindowWnd::DestroyWindow() { KitWindows::Destroy(id_); }

void CWindowWnd::Close(int ret) {
  WindowEntry* e = FindWindow(id_);
  if (!e) return;
  e->closeResult = ret;
  // The result is stored now and also sent in wParam; the default WM_CLOSE handler stores it again
  // before destroying the window.
  ui::PostMessage(id_, WM_CLOSE, static_cast<WParam>(static_cast<intptr_t>(ret)), 0);
}

int CWindowWnd::ShowModal() { return KitWindows::RunModal(this); }

SDL_Window* CWindowWnd::NativeWindow() const {
  WindowEntry* e = FindWindow(id_);
  return e ? e->sdl : nullptr;
}

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
  SDL_Window* sdl = NativeWindow();
  if (!sdl) return;
  if (show) {
    SDL_ShowWindow(sdl);
    if (takeFocus) SDL_RaiseWindow(sdl);
    internal::InvalidateWindow(id_);
  } else {
    SDL_HideWindow(sdl);
  }
}

void CWindowWnd::Minimize() {
  if (SDL_Window* sdl = NativeWindow()) SDL_MinimizeWindow(sdl);
}

void CWindowWnd::CenterWindow() {
  SDL_Window* sdl = NativeWindow();
  if (!sdl) return;
  Rect work = GetWorkArea();
  Rect ref = work;
  if (WindowEntry* o = FindWindow(owner_)) ref = o->wnd->GetWindowRect();
  Rect me = GetWindowRect();
  // Centres on the owner's rectangle, or on the work area without an owner, then clamps into the
  // work area. A 400-wide window over a 200-wide owner at x 1000 gets x 900, kept between
  // work.left and work.right - 400.
  int x = ref.left + (ref.Width() - me.Width()) / 2;
  int y = ref.top + (ref.Height() - me.Height()) / 2;
  x = std::max(work.left, std::min(x, work.right - me.Width()));
  y = std::max(work.top, std::min(y, work.bottom - me.Height()));
  SDL_SetWindowPosition(sdl, x, y);
}

void CWindowWnd::ResizeClient(int cx, int cy) {
  WindowEntry* e = FindWindow(id_);
  // Sizes that are not positive are ignored.
  if (!e || cx <= 0 || cy <= 0) return;
  SDL_SetWindowSize(e->sdl, cx, cy);
  // WM_SIZE is sent only when the size differs from the one last recorded.
  if (e->lastSize.cx != cx || e->lastSize.cy != cy) {
    e->lastSize = {cx, cy};
    HandleMessage(WM_SIZE, 0, MakeLParam(cx, cy));
  }
  internal::InvalidateWindow(id_);
}

void CWindowWnd::MoveWindow(int x, int y) {
  if (SDL_Window* sdl = NativeWindow()) SDL_SetWindowPosition(sdl, x, y);
}

void CWindowWnd::SetMinimumSize(int cx, int cy) {
  // Minimums below 1 are raised to 1.
  if (SDL_Window* sdl = NativeWindow()) SDL_SetWindowMinimumSize(sdl, std::max(1, cx), std::max(1, cy));
}

void CWindowWnd::SetTopmost(bool topmost) {
  if (SDL_Window* sdl = NativeWindow()) SDL_SetWindowAlwaysOnTop(sdl, topmost ? SDL_TRUE : SDL_FALSE);
}

void CWindowWnd::SetWindowText(TextArg title) {
  if (SDL_Window* sdl = NativeWindow()) SDL_SetWindowTitle(sdl, ToUtf8(title).c_str());
}

void CWindowWnd::SetPopup(bool popup) {
  if (WindowEntry* e = FindWindow(id_)) e->popup = popup;
}

bool CWindowWnd::SetIcon(TextArg skinImage) {
  SDL_Window* sdl = NativeWindow();
  // Fails when there is no window or the picture cannot be loaded.
  SDL_Surface* picture = sdl ? GetSkinPicture(ToUtf8(skinImage)) : nullptr;
  if (!picture) return false;
  SDL_SetWindowIcon(sdl, picture);
  return true;
}

Rect CWindowWnd::GetWindowRect() const {
  SDL_Window* sdl = NativeWindow();
  if (!sdl) return {};
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(sdl, &x, &y);
  SDL_GetWindowSize(sdl, &w, &h);
  return {x, y, x + w, y + h};
}

Size CWindowWnd::GetClientSize() const {
  WindowEntry* e = FindWindow(id_);
  if (!e) return {};
  // The size last asked for or reported; the display server may still be catching up.
  return e->lastSize;
}

Point CWindowWnd::ClientToScreen(Point pt) const {
  Rect r = GetWindowRect();
  // Client and window origins are treated as the same point, since the kit's windows are
  // borderless.
  return {pt.x + r.left, pt.y + r.top};
}

Point CWindowWnd::ScreenToClient(Point pt) const {
  Rect r = GetWindowRect();
  return {pt.x - r.left, pt.y - r.top};
}

LResult CWindowWnd::SendMessage(uint32_t message, WParam wParam, LParam lParam) {
  return ui::SendMessage(id_, message, wParam, lParam);
}

bool CWindowWnd::PostMessage(uint32_t message, WParam wParam, LParam lParam) {
  return ui::PostMessage(id_, message, wParam, lParam);
}

LResult CWindowWnd::HandleMessage(uint32_t message, WParam wParam, LParam lParam) {
  return DefWindowProc(message, wParam, lParam);
}

LResult CWindowWnd::DefWindowProc(uint32_t message, WParam wParam, LParam) {
  switch (message) {
    case WM_CLOSE:
      // The default close keeps the wParam result for a modal loop and destroys the window.
      if (WindowEntry* e = FindWindow(id_)) e->closeResult = static_cast<int>(static_cast<intptr_t>(wParam));
      DestroyWindow();
      return 0;
    case WM_NCHITTEST:
      // By default the whole window is client area, so nothing drags it unless a handler answers
      // HTCAPTION.
      return HTCLIENT;
    default:
      return 0;
  }
}

}  // namespace ui
