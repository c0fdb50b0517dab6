/*
 * Runs the kit's Windows-style message loop on top of SDL. SDL events become Msg records on a
 * UI-thread input queue, while messages, tasks and the quit request from any thread go into a
 * mutex-guarded posted queue. NextMessage serves work in a fixed order: queued input, posted
 * messages, quit, newly polled events, due timers, and finally a WM_PAINT for a dirty window.
 * DispatchMessage hands each message to its window's HandleMessage, closing popups and forwarding
 * clicks to modal boxes, and wakes SendMessage callers blocked on another thread. Wake pushes a
 * registered SDL event so that a waiting loop returns early.
 */
#include "ui/message_loop.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <chrono>

#include "base/debug_log.h"
#include "ui/kit_internal.h"
#include "ui/paint_manager.h"
#include "ui/render.h"
#include "ui/ui_text.h"
#include "ui/window.h"

namespace ui {

using internal::Kit;
using internal::KitState;
using internal::WindowEntry;

namespace internal {

KitState& Kit() {
  static KitState* kit = new KitState;  // lives for the process: other threads may post late
  return *kit;
}

uint64_t NowMs() {
  // Times count milliseconds from the first call, so the first NowMs returns 0.
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void Wake() {
  KitState& kit = Kit();
  // Before InitKit, or when no wake event could be registered, nothing is pushed. The loop still
  // looks again within WaitTimeout's 500 ms.
  if (!kit.eventsReady || !kit.wakeEvent) return;
  SDL_Event ev{};
  ev.type = kit.wakeEvent;
  SDL_PushEvent(&ev);
}

WindowEntry* FindWindow(WindowId id) {
  auto& windows = Kit().windows;
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : &it->second;
}

namespace {

// Whether a Wayland display could be reached at all: its socket is handed over, or named by a path,
// or lies in the runtime folder. Without one, the Wayland library complains on the terminal (as
// under sudo, which drops XDG_RUNTIME_DIR) before the program can say what is missing.
bool WaylandSocketCanBeFound() {
  // Only absolute paths count. A WAYLAND_DISPLAY given as a bare name is covered by the
  // XDG_RUNTIME_DIR check.
  auto absolute = [](const char* name) {
    const char* value = SDL_getenv(name);
    return value && value[0] == '/';
  };
  return SDL_getenv("WAYLAND_SOCKET") || absolute("WAYLAND_DISPLAY") || absolute("XDG_RUNTIME_DIR");
}

}  // namespace

bool EnsureVideo() {
  KitState& kit = Kit();
  // Video is only brought up after InitKit, so the UI thread is recorded and the events subsystem
  // is running.
  if (!InitKit()) return false;
  if (kit.videoReady) return true;
  // A driver asked for by name is tried as asked; else Wayland only where its socket can be found.
  if (!SDL_getenv("SDL_VIDEODRIVER") && !WaylandSocketCanBeFound()) {
    // Without a reachable Wayland socket, X11 is forced, and an unset or empty DISPLAY fails at
    // once.
    const char* x = SDL_getenv("DISPLAY");
    if (!x || !*x) {
      DebugLog("UI display cannot be opened: no display\n");
      return false;
    }
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  }
  // A click on a window that is not active still reaches its controls.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // The kit draws in software; the window gets its pixels without a GL renderer.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  KeepXErrorsFromEndingTheProgram();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    DebugLog("UI display cannot be opened: %s\n", SDL_GetError());
    return false;
  }
  // Without a display SDL falls back to drawing into memory, where a window nobody can see or
  // close would run for ever: that display is taken only when asked for by name (tests do).
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* asked = SDL_getenv("SDL_VIDEODRIVER");
  // For example, SDL_VIDEODRIVER=dummy with the dummy driver running is kept. If nothing was asked
  // for and SDL picked offscreen, video is shut again.
  if (driver != nullptr && (SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0) &&
      (asked == nullptr || SDL_strcasecmp(asked, driver) != 0)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    DebugLog("UI display cannot be opened: no display\n");
    return false;
  }
  kit.videoReady = true;
  SDL_StopTextInput();  // only while an edit has the focus
  return true;
}

void InvalidateWindow(WindowId id) {
  if (WindowEntry* e = FindWindow(id)) {
    // Only the first invalidation of a clean window wakes the loop, so repeated invalidations lead
    // to a single WM_PAINT.
    if (!e->dirty) {
      e->dirty = true;
      Wake();
    }
  }
}

bool PresentWindow(WindowId id, SDL_Surface* surface) {
  WindowEntry* e = FindWindow(id);
  // Fails for an unknown window, a window with no SDL window, or a null surface.
  if (!e || !e->sdl || !surface) return false;
  SDL_Surface* target = SDL_GetWindowSurface(e->sdl);
  if (!target) return false;
  // The surface is copied unscaled to the top-left of the window surface.
  SDL_BlitSurface(surface, nullptr, target, nullptr);
  return SDL_UpdateWindowSurface(e->sdl) == 0;
}

// Only Shift and Control become key-state bits, and the state is 0 before events are ready.
uint32_t CurrentKeyState() {
  if (!Kit().eventsReady) return 0;
  SDL_Keymod mod = SDL_GetModState();
  uint32_t state = 0;
  if (mod & KMOD_SHIFT) state |= MK_SHIFT;
  if (mod & KMOD_CTRL) state |= MK_CONTROL;
  return state;
}

void FocusModal(WindowId id) {
  WindowEntry* e = FindWindow(id);
  // A window that is being destroyed is not raised.
  if (!e || !e->sdl || e->destroying) return;
  SDL_RaiseWindow(e->sdl);
  SDL_SetWindowInputFocus(e->sdl);
}

}  // namespace internal

namespace {

// DispatchMessage drops messages in these ranges for a disabled window. This depends on the key,
// IME and mouse message numbers lying in contiguous ranges.
bool IsInputMessage(uint32_t m) {
  return (m >= WM_KEYDOWN && m <= WM_IME_COMPOSITION) || (m >= WM_MOUSEMOVE && m <= WM_MOUSEWHEEL) ||
         m == WM_MOUSELEAVE;
}

// Letters map to uppercase codes and digits to '0'..'9'. F1 gives 0x70 and F12 gives 0x7B. Any key
// not listed gives 0, and ConvertEvent drops it.
uint32_t VirtualKey(SDL_Keycode k) {
  if (k >= SDLK_a && k <= SDLK_z) return static_cast<uint32_t>('A' + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return static_cast<uint32_t>('0' + (k - SDLK_0));
  if (k >= SDLK_F1 && k <= SDLK_F12) return 0x70u + static_cast<uint32_t>(k - SDLK_F1);
  switch (k) {
    case SDLK_BACKSPACE:
      return VK_BACK;
    case SDLK_TAB:
      return VK_TAB;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return VK_RETURN;
    case SDLK_ESCAPE:
      return VK_ESCAPE;
    case SDLK_SPACE:
      return VK_SPACE;
    case SDLK_PAGEUP:
      return VK_PRIOR;
    case SDLK_PAGEDOWN:
      return VK_NEXT;
    case SDLK_END:
      return VK_END;
    case SDLK_HOME:
      return VK_HOME;
    case SDLK_LEFT:
      return VK_LEFT;
    case SDLK_UP:
      return VK_UP;
    case SDLK_RIGHT:
      return VK_RIGHT;
    case SDLK_DOWN:
      return VK_DOWN;
    case SDLK_INSERT:
      return VK_INSERT;
    case SDLK_DELETE:
      return VK_DELETE;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
      return VK_SHIFT;
    case SDLK_LCTRL:
    case SDLK_RCTRL:
      return VK_CONTROL;
    default:
      return 0;
  }
}

// Gives 0 for an SDL window the kit does not know, and PushInput ignores window 0.
WindowId WindowOf(uint32_t sdlId) {
  auto& map = Kit().bySdlId;
  auto it = map.find(sdlId);
  return it == map.end() ? 0 : it->second;
}

Msg MakeMsg(WindowId window, uint32_t message, WParam wParam, LParam lParam) {
  Msg m;
  m.hwnd = window;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  return m;
}

void PushInput(WindowId window, uint32_t message, WParam wParam, LParam lParam) {
  if (!window) return;
  Msg m = MakeMsg(window, message, wParam, lParam);
  // The modifier state is sampled when the event is converted, not when the message is later
  // dispatched.
  m.keyState = internal::CurrentKeyState();
  Kit().input.push_back(std::move(m));
}

void ConvertEvent(const SDL_Event& ev) {
  KitState& kit = Kit();
  // Wake events only end a wait; they never become messages.
  if (ev.type == kit.wakeEvent) return;
  switch (ev.type) {
    case SDL_WINDOWEVENT: {
      WindowId id = WindowOf(ev.window.windowID);
      WindowEntry* e = internal::FindWindow(id);
      if (!e) return;
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          PushInput(id, WM_CLOSE, 0, 0);
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          PushInput(id, WM_SETFOCUS, 0, 0);
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          PushInput(id, WM_KILLFOCUS, 0, 0);
          break;
        case SDL_WINDOWEVENT_LEAVE:
          PushInput(id, WM_MOUSELEAVE, 0, 0);
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          // WM_SIZE is queued only when the size differs from the last one seen, but the window is
          // repainted either way.
          if (ev.window.data1 != e->lastSize.cx || ev.window.data2 != e->lastSize.cy) {
            e->lastSize = {ev.window.data1, ev.window.data2};
            PushInput(id, WM_SIZE, 0, MakeLParam(ev.window.data1, ev.window.data2));
          }
          e->dirty = true;
          break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
          e->dirty = true;
          break;
        default:
          break;
      }
      return;
    }
    case SDL_MOUSEMOTION:
      PushInput(WindowOf(ev.motion.windowID), WM_MOUSEMOVE, 0, MakeLParam(ev.motion.x, ev.motion.y));
      return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      bool down = ev.type == SDL_MOUSEBUTTONDOWN;
      uint32_t message;
      if (ev.button.button == SDL_BUTTON_LEFT) {
        // SDL counts clicks in a run. Even counts (2, 4) give a double-click and odd counts (1, 3)
        // a plain press, so a triple click arrives as a double-click followed by a press.
        message = down ? (ev.button.clicks >= 2 && ev.button.clicks % 2 == 0 ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN)
                       : WM_LBUTTONUP;
      } else if (ev.button.button == SDL_BUTTON_RIGHT) {
        message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
      } else {
        // Middle and extra buttons produce no message.
        return;
      }
      PushInput(WindowOf(ev.button.windowID), message, 0, MakeLParam(ev.button.x, ev.button.y));
      return;
    }
    case SDL_MOUSEWHEEL: {
      int notches = ev.wheel.y;
      // A flipped wheel is negated so that notches keep one meaning. A pure horizontal scroll,
      // with y 0, is dropped.
      if (ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
      if (notches == 0) return;
      PushInput(WindowOf(ev.wheel.windowID), WM_MOUSEWHEEL, static_cast<WParam>(static_cast<intptr_t>(notches)),
                MakeLParam(ev.wheel.mouseX, ev.wheel.mouseY));
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      uint32_t vk = VirtualKey(ev.key.keysym.sym);
      if (!vk) return;
      PushInput(WindowOf(ev.key.windowID), ev.type == SDL_KEYDOWN ? WM_KEYDOWN : WM_KEYUP, vk, 0);
      return;
    }
    case SDL_TEXTEDITING: {
      WindowId id = WindowOf(ev.edit.windowID);
      // The cursor start goes in wParam. The text is attached to the message just pushed, which
      // exists only when `id` is non-zero, because PushInput drops window 0.
      PushInput(id, WM_IME_COMPOSITION, static_cast<WParam>(ev.edit.start), 0);
      if (!kit.input.empty() && id) kit.input.back().text = FromUtf8(ev.edit.text);
      kit.composing = ev.edit.text[0] != '\0';
      return;
    }
    case SDL_TEXTINPUT: {
      WindowId id = WindowOf(ev.text.windowID);
      if (kit.composing) {
        // An empty composition message closes the preedit before the committed characters arrive.
        PushInput(id, WM_IME_COMPOSITION, 0, 0);  // the composition ends with the committed text
        kit.composing = false;
      }
      // Each UTF-16 unit becomes its own WM_CHAR, so a character outside the BMP arrives as two
      // surrogate messages.
      for (char16_t unit : FromUtf8(ev.text.text)) PushInput(id, WM_CHAR, unit, 0);
      return;
    }
    default:
      return;
  }
}

bool TakeDueTimer(Msg* msg) {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  uint64_t now = internal::NowMs();
  internal::Timer* due = nullptr;
  for (internal::Timer& t : kit.timers) {
    // The earliest due timer wins; on equal due times, the first one in the vector does.
    if (t.due <= now && (!due || t.due < due->due)) due = &t;
  }
  if (!due) return false;
  // Rescheduling from now, rather than from the old due time, means a late timer fires once
  // instead of catching up. An interval of 0 still waits at least 1 ms.
  due->due = now + std::max(1u, due->interval);
  *msg = Msg{};
  msg->hwnd = due->window;
  msg->message = WM_TIMER;
  msg->wParam = due->id;
  msg->time = static_cast<uint32_t>(now);
  return true;
}

int WaitTimeout() {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  uint64_t now = internal::NowMs();
  uint64_t wait = 500;  // the queue is looked at again at least this often
  // The wait never exceeds 500 ms and becomes 0 when any timer is already due.
  for (const internal::Timer& t : kit.timers) wait = std::min(wait, t.due > now ? t.due - now : 0);
  return static_cast<int>(wait);
}

bool NextMessage(Msg* msg, bool wait) {
  KitState& kit = Kit();
  if (!InitKit()) return false;
  for (;;) {
    if (!kit.input.empty()) {
      *msg = std::move(kit.input.front());
      kit.input.pop_front();
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(kit.mutex);
      if (!kit.posted.empty()) {
        *msg = std::move(kit.posted.front());
        kit.posted.pop_front();
        return true;
      }
      // Quit is served once and reset. It comes only after the posted queue is empty, so messages
      // posted before it are still delivered.
      if (kit.quit) {
        kit.quit = false;
        *msg = Msg{};
        msg->message = WM_QUIT;
        msg->wParam = static_cast<WParam>(static_cast<intptr_t>(kit.quitCode));
        return true;
      }
    }
    SDL_Event ev;
    bool any = false;
    while (SDL_PollEvent(&ev)) {
      ConvertEvent(ev);
      any = true;
    }
    // Newly converted input is served before timers and paints.
    if (any && !kit.input.empty()) continue;
    if (TakeDueTimer(msg)) return true;
    // The dirty flag is cleared by DispatchMessage, not here, so a WM_PAINT that is never
    // dispatched is returned again.
    for (auto& [id, e] : kit.windows) {
      if (e.dirty && !e.destroying) {
        *msg = Msg{};
        msg->hwnd = id;
        msg->message = WM_PAINT;
        return true;
      }
    }
    // Without `wait`, as in PeekMessage, an idle loop reports false here.
    if (!wait) return false;
    // Blocks until an SDL event, a Wake, or the next timer or 500 ms poll, and then starts the
    // loop again.
    if (SDL_WaitEventTimeout(&ev, WaitTimeout())) ConvertEvent(ev);
  }
}

}  // namespace

bool InitKit() {
  KitState& kit = Kit();
  // The first thread ever to call InitKit becomes the UI thread, and ShutdownKit does not reset
  // that.
  if (!kit.uiThreadSet) {
    kit.uiThread = std::this_thread::get_id();
    kit.uiThreadSet = true;
  }
  if (kit.eventsReady) return true;
  // Termination signals stay the program's own business.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return false;
  kit.wakeEvent = SDL_RegisterEvents(1);
  // SDL_RegisterEvents signals failure with (Uint32)-1. Storing 0 instead turns Wake off.
  if (kit.wakeEvent == static_cast<uint32_t>(-1)) kit.wakeEvent = 0;
  kit.eventsReady = true;
  return true;
}

void ShutdownKit() {
  KitState& kit = Kit();
  std::vector<WindowId> ids;
  // Top-level windows, those without an owner, are destroyed first; any windows still left are
  // destroyed next.
  for (auto& [id, e] : kit.windows) {
    if (!e.owner) ids.push_back(id);
  }
  for (WindowId id : ids) {
    if (WindowEntry* e = internal::FindWindow(id)) e->wnd->DestroyWindow();
  }
  while (!kit.windows.empty()) kit.windows.begin()->second.wnd->DestroyWindow();
  std::deque<Msg> posted;
  {
    std::lock_guard<std::mutex> lock(kit.mutex);
    posted.swap(kit.posted);
    kit.timers.clear();
    kit.quit = false;
  }
  // SendMessage callers still waiting on posted messages are released with finished set and the
  // default result.
  for (Msg& m : posted) {
    if (m.reply) {
      std::lock_guard<std::mutex> lock(m.reply->mutex);
      m.reply->finished = true;
      m.reply->done.notify_all();
    }
  }
  kit.input.clear();
  ClearFontCache();
  ClearImageCache();
  for (SDL_Cursor*& c : kit.cursors) {
    if (c) SDL_FreeCursor(c);
    c = nullptr;
  }
  // Fonts, images and cursors are freed before SDL and SDL_ttf quit. The flags are reset so a
  // later InitKit starts fresh.
  if (TTF_WasInit()) TTF_Quit();
  SDL_Quit();
  kit.eventsReady = false;
  kit.videoReady = false;
  kit.composing = false;
  kit.bySdlId.clear();
}

bool IsUiThread() {
  const KitState& kit = Kit();
  return kit.uiThreadSet && kit.uiThread == std::this_thread::get_id();
}

bool GetMessage(Msg* msg) {
  // When the kit cannot start, a WM_QUIT is fabricated so callers see the same stop as a quit.
  if (!NextMessage(msg, true)) {
    *msg = Msg{};
    msg->message = WM_QUIT;
    return false;
  }
  return msg->message != WM_QUIT;
}

bool PeekMessage(Msg* msg) { return NextMessage(msg, false); }

// Only key, character and composition messages are offered to the manager's PreMessageHandler. A
// true result means the message was handled and is not dispatched.
bool TranslateMessage(const Msg& msg) {
  switch (msg.message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_IME_COMPOSITION:
      break;
    default:
      return false;
  }
  if (!IsWindowEnabled(msg.hwnd)) return false;
  CPaintManagerUI* manager = CPaintManagerUI::FindManagerByWindow(msg.hwnd);
  return manager && manager->PreMessageHandler(msg);
}

namespace {

// The innermost window running modally over `owner`; 0 when none does.
WindowId ModalOver(WindowId owner) {
  // Follows the chain of modal boxes. If B is modal over A and C is modal over B, ModalOver(A)
  // returns C.
  WindowId found = 0;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (auto& [id, entry] : Kit().windows) {
      if (entry.modal && entry.owner == owner && !entry.destroying) {
        found = owner = id;
        deeper = true;
        break;
      }
    }
  }
  return found;
}

// A button pressed in one window closes the popups open over the others.
void ClosePopupsOutside(WindowId target) {
  // The ids are collected first, because closing a window may change the window map.
  std::vector<WindowId> close;
  for (auto& [id, entry] : Kit().windows) {
    if (entry.popup && id != target && !entry.destroying) close.push_back(id);
  }
  for (WindowId id : close) {
    if (WindowEntry* entry = internal::FindWindow(id)) entry->wnd->Close(0);
  }
}

}  // namespace

LResult DispatchMessage(const Msg& msg) {
  // Tasks from PostToUiThread have no window and simply run.
  if (msg.task) {
    msg.task();
    return 0;
  }
  if (msg.message == WM_LBUTTONDOWN || msg.message == WM_RBUTTONDOWN || msg.message == WM_LBUTTONDBLCLK) {
    ClosePopupsOutside(msg.hwnd);
  }
  LResult result = 0;
  WindowEntry* e = internal::FindWindow(msg.hwnd);
  if (e && !e->enabled &&
      (msg.message == WM_LBUTTONDOWN || msg.message == WM_RBUTTONDOWN || msg.message == WM_LBUTTONDBLCLK ||
       msg.message == WM_SETFOCUS)) {
    // A window waiting for its modal box hands a click or the focus on to the box, which keeps the keyboard.
    if (WindowId box = ModalOver(msg.hwnd)) internal::FocusModal(box);
    e = internal::FindWindow(msg.hwnd);
  }
  // Input to a disabled window is dropped, while other messages still reach it. The dirty flag is
  // cleared before painting, so an invalidation made during the paint schedules another WM_PAINT.
  if (e && !(IsInputMessage(msg.message) && !e->enabled)) {
    if (msg.message == WM_PAINT) e->dirty = false;
    LParam lParam = msg.lParam;
    // The composition text travels as a pointer in lParam and is valid only during this call.
    if (msg.message == WM_IME_COMPOSITION) lParam = reinterpret_cast<LParam>(&msg.text);
    result = e->wnd->HandleMessage(msg.message, msg.wParam, lParam);
  } else if (msg.message == WM_TIMER && !e) {
    // A timer whose window is gone is killed so that it stops firing.
    KillTimer(msg.hwnd, msg.wParam);
  }
  // The waiting sender is signalled even when no window handled the message; the result is then 0.
  if (msg.reply) {
    std::lock_guard<std::mutex> lock(msg.reply->mutex);
    msg.reply->result = result;
    msg.reply->finished = true;
    msg.reply->done.notify_all();
  }
  return result;
}

int MessageLoop() {
  Msg msg;
  while (GetMessage(&msg)) {
    if (!TranslateMessage(msg)) DispatchMessage(msg);
  }
  // The exit code is the wParam of the final WM_QUIT.
  return static_cast<int>(static_cast<intptr_t>(msg.wParam));
}

int PumpPendingMessages() {
  int count = 0;
  Msg msg;
  while (PeekMessage(&msg)) {
    // PeekMessage has already consumed the quit request, so it is posted again for the outer loop;
    // it is not counted.
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(static_cast<intptr_t>(msg.wParam)));
      break;
    }
    if (!TranslateMessage(msg)) DispatchMessage(msg);
    ++count;
  }
  return count;
}

void PostQuitMessage(int exitCode) {
  KitState& kit = Kit();
  {
    std::lock_guard<std::mutex> lock(kit.mutex);
    kit.quit = true;
    kit.quitCode = exitCode;
  }
  internal::Wake();
}

bool PostMessage(WindowId window, uint32_t message, WParam wParam, LParam lParam) {
  KitState& kit = Kit();
  Msg m = MakeMsg(window, message, wParam, lParam);
  {
    std::lock_guard<std::mutex> lock(kit.mutex);
    // Posting to a window that is not live fails. The live set is checked under the mutex, so any
    // thread may post.
    if (!kit.live.count(window)) return false;
    kit.posted.push_back(std::move(m));
  }
  internal::Wake();
  return true;
}

LResult SendMessage(WindowId window, uint32_t message, WParam wParam, LParam lParam) {
  KitState& kit = Kit();
  // On the UI thread the message is handled at once, bypassing the queue, TranslateMessage and the
  // enabled check.
  if (IsUiThread()) {
    WindowEntry* e = internal::FindWindow(window);
    return e ? e->wnd->HandleMessage(message, wParam, lParam) : 0;
  }
  auto reply = std::make_shared<SendReply>();
  Msg m = MakeMsg(window, message, wParam, lParam);
  m.reply = reply;
  {
    std::lock_guard<std::mutex> lock(kit.mutex);
    // A dead window gives 0 without waiting.
    if (!kit.live.count(window)) return 0;
    kit.posted.push_back(std::move(m));
  }
  internal::Wake();
  std::unique_lock<std::mutex> lock(reply->mutex);
  // Blocks until the UI thread dispatches the message or ShutdownKit releases it.
  reply->done.wait(lock, [&] { return reply->finished; });
  return reply->result;
}

bool PostToUiThread(std::function<void()> call) {
  if (!call) return false;
  KitState& kit = Kit();
  Msg m;
  m.task = std::move(call);
  {
    std::lock_guard<std::mutex> lock(kit.mutex);
    kit.posted.push_back(std::move(m));
  }
  internal::Wake();
  return true;
}

bool SetTimer(WindowId window, uintptr_t id, unsigned elapseMs) {
  KitState& kit = Kit();
  {
    std::lock_guard<std::mutex> lock(kit.mutex);
    if (!kit.live.count(window)) return false;
    // An elapse of 0 is treated as 1 ms. Setting the same window and id again reschedules the
    // timer instead of adding a second one.
    uint64_t due = internal::NowMs() + std::max(1u, elapseMs);
    bool found = false;
    for (internal::Timer& t : kit.timers) {
      if (t.window == window && t.id == id) {
        t.interval = elapseMs;
        t.due = due;
        found = true;
      }
    }
    if (!found) kit.timers.push_back({window, id, elapseMs, due});
  }
  internal::Wake();
  return true;
}

bool KillTimer(WindowId window, uintptr_t id) {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  auto& timers = kit.timers;
  auto it = std::remove_if(timers.begin(), timers.end(),
                           [&](const internal::Timer& t) { return t.window == window && t.id == id; });
  // False when no timer matched; every match is removed.
  bool found = it != timers.end();
  timers.erase(it, timers.end());
  return found;
}

bool IsWindow(WindowId window) {
  KitState& kit = Kit();
  std::lock_guard<std::mutex> lock(kit.mutex);
  // Window 0 is never a window.
  return window && kit.live.count(window) > 0;
}

bool EnableWindow(WindowId window, bool enable) {
  WindowEntry* e = internal::FindWindow(window);
  if (!e) return false;
  bool was = e->enabled;
  e->enabled = enable;
  // Disabling passes WM_KILLFOCUS straight to the window's manager. The return value is the
  // previous enabled state.
  if (!enable) {
    // A disabled window lets go of its drop-downs and pressed buttons.
    if (CPaintManagerUI* m = CPaintManagerUI::FindManagerByWindow(window)) {
      LResult r;
      m->MessageHandler(WM_KILLFOCUS, 0, 0, r);
    }
  }
  return was;
}

bool IsWindowEnabled(WindowId window) {
  WindowEntry* e = internal::FindWindow(window);
  return e && e->enabled;
}

Rect GetWorkArea() {
  // Without a display, a 1024×768 area is assumed. Display 0's usable bounds are preferred, with
  // its full bounds as a fallback.
  if (!internal::EnsureVideo()) return {0, 0, 1024, 768};
  SDL_Rect r;
  if (SDL_GetDisplayUsableBounds(0, &r) != 0 && SDL_GetDisplayBounds(0, &r) != 0) return {0, 0, 1024, 768};
  return {r.x, r.y, r.x + r.w, r.y + r.h};
}

uint32_t GetTickCount() { return static_cast<uint32_t>(internal::NowMs()); }

void SetClipboardText(std::u16string_view text) {
  if (!internal::EnsureVideo()) return;
  SDL_SetClipboardText(ToUtf8(text).c_str());
}

std::u16string GetClipboardText() {
  if (!internal::EnsureVideo()) return {};
  char* text = SDL_GetClipboardText();
  if (!text) return {};
  std::u16string out = FromUtf8(text);
  SDL_free(text);
  return out;
}

void StartTextInput(WindowId window, const Rect& caret) {
  if (!Kit().videoReady || !internal::FindWindow(window)) return;
  // A zero-width or zero-height caret is widened to 1 pixel for SDL.
  SDL_Rect r{caret.left, caret.top, std::max(1, caret.Width()), std::max(1, caret.Height())};
  SDL_SetTextInputRect(&r);
  if (!SDL_IsTextInputActive()) SDL_StartTextInput();
}

void StopTextInput() {
  if (Kit().videoReady && SDL_IsTextInputActive()) SDL_StopTextInput();
}

void SetCursorKind(CursorKind kind) {
  KitState& kit = Kit();
  if (!kit.videoReady) return;
  int index = static_cast<int>(kind);
  // Each cursor kind is created once and cached until ShutdownKit. Any kind other than Hand or
  // IBeam uses the arrow.
  if (!kit.cursors[index]) {
    SDL_SystemCursor id = kind == CursorKind::Hand    ? SDL_SYSTEM_CURSOR_HAND
                          : kind == CursorKind::IBeam ? SDL_SYSTEM_CURSOR_IBEAM
                                                      : SDL_SYSTEM_CURSOR_ARROW;
    kit.cursors[index] = SDL_CreateSystemCursor(id);
  }
  if (kit.cursors[index]) SDL_SetCursor(kit.cursors[index]);
}

}  // namespace ui
