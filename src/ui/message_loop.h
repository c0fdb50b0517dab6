#pragma once
// The UI thread's message loop: window messages, posted calls from any thread,
// window timers, and the kit's hooks into the desktop (clipboard, text input,
// cursor, work area). The UI thread is the first thread that uses the kit; every
// window and control belongs to it.
#include <functional>
#include <memory>
#include <string>

#include "ui/ui_types.h"

namespace ui {

struct SendReply;

struct Msg {
  WindowId hwnd = 0;
  uint32_t message = WM_NULL;
  WParam wParam = 0;
  LParam lParam = 0;
  uint32_t keyState = 0;             // MK_SHIFT, MK_CONTROL at the time of an input message
  uint32_t time = 0;                 // milliseconds since the kit started
  std::u16string text;               // WM_IME_COMPOSITION: the text being composed
  std::function<void()> task;        // a call posted with PostToUiThread
  std::shared_ptr<SendReply> reply;  // a SendMessage from another thread waits on this
};

// Starts the kit's event handling (done on first use). The video part starts with
// the first window; SDL_VIDEODRIVER chooses the display back end (e.g. "offscreen").
bool InitKit();
// Destroys every window, closes fonts and stops SDL (UI thread).
void ShutdownKit();
bool IsUiThread();

// Waits for the next message. False when it is WM_QUIT (its wParam holds the code).
bool GetMessage(Msg* msg);
// Takes the next message if there is one, without waiting.
bool PeekMessage(Msg* msg);
// The kit's pre-translation: true when the message was consumed.
bool TranslateMessage(const Msg& msg);
LResult DispatchMessage(const Msg& msg);
// GetMessage, TranslateMessage and DispatchMessage until WM_QUIT; returns its code.
int MessageLoop();
// Handles every message that is waiting (and any due paint and timer), then returns.
int PumpPendingMessages();
void PostQuitMessage(int exitCode);

// Any thread. Messages for a window that no longer exists are dropped.
bool PostMessage(WindowId window, uint32_t message, WParam wParam = 0, LParam lParam = 0);
// Any thread; from another thread it waits until the UI thread has handled it.
// 0 when the window does not exist.
LResult SendMessage(WindowId window, uint32_t message, WParam wParam = 0, LParam lParam = 0);
// Any thread: runs `call` on the UI thread from its message loop.
bool PostToUiThread(std::function<void()> call);

// Window timers: WM_TIMER with wParam = id every `elapseMs` until killed (any thread).
bool SetTimer(WindowId window, uintptr_t id, unsigned elapseMs);
bool KillTimer(WindowId window, uintptr_t id);

bool IsWindow(WindowId window);
// A disabled window gets no mouse or keyboard input (a modal dialog disables its owner).
bool EnableWindow(WindowId window, bool enable);
bool IsWindowEnabled(WindowId window);
// The usable area of the primary screen (without panels), in screen coordinates.
Rect GetWorkArea();
uint32_t GetTickCount();

void SetClipboardText(std::u16string_view text);
std::u16string GetClipboardText();
// Text input (with the input method) for the focused edit; `caret` in client coordinates.
void StartTextInput(WindowId window, const Rect& caret);
void StopTextInput();
void SetCursorKind(CursorKind kind);

}  // namespace ui
