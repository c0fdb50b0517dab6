#pragma once
// Book-keeping shared by the message loop and the window class (kit-private).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ui/message_loop.h"
#include "ui/ui_types.h"

struct SDL_Surface;
struct SDL_Window;
struct SDL_Cursor;

namespace platform {
class SharedLibrary;
}

namespace ui {

class CWindowWnd;

struct SendReply {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  LResult result = 0;
};

namespace internal {

struct ModalState {
  bool ended = false;
  int result = 0;
};

struct WindowEntry {
  CWindowWnd* wnd = nullptr;
  SDL_Window* sdl = nullptr;
  WindowId owner = 0;
  bool enabled = true;
  bool dirty = true;
  bool destroying = false;
  bool popup = false;  // closes when a button goes down in another window
  int closeResult = 0;
  ModalState* modal = nullptr;
  Size lastSize;
};

struct Timer {
  WindowId window = 0;
  uintptr_t id = 0;
  unsigned interval = 0;
  uint64_t due = 0;
};

struct KitState {
  // Set once by the first thread that uses the kit.
  std::thread::id uiThread;
  bool uiThreadSet = false;
  bool eventsReady = false;
  bool videoReady = false;
  uint32_t wakeEvent = 0;
  bool composing = false;

  // Shared with other threads, under `mutex`.
  std::mutex mutex;
  std::deque<Msg> posted;
  std::vector<Timer> timers;
  std::set<WindowId> live;
  bool quit = false;
  int quitCode = 0;

  // UI thread only.
  std::deque<Msg> input;
  std::map<WindowId, WindowEntry> windows;
  std::map<uint32_t, WindowId> bySdlId;
  WindowId nextId = 1;
  SDL_Cursor* cursors[3] = {nullptr, nullptr, nullptr};
};

KitState& Kit();
bool EnsureVideo();
// On X11: protocol errors are logged instead of ending the process. Called before video starts.
void KeepXErrorsFromEndingTheProgram();
// libX11, loaded at run time and kept for the process; null when it cannot be loaded.
const platform::SharedLibrary* X11Library();
// On X11: asks the window manager to treat the window as a modal box of its owner.
void MarkModal(SDL_Window* window);
// Raises a window that runs modally and gives it the keyboard.
void FocusModal(WindowId id);
WindowEntry* FindWindow(WindowId id);
void Wake();
uint64_t NowMs();

void InvalidateWindow(WindowId id);
bool PresentWindow(WindowId id, SDL_Surface* surface);
uint32_t CurrentKeyState();

}  // namespace internal
}  // namespace ui
