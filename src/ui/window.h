#pragma once
// The bare window of the UI kit: a borderless desktop window with its message procedure.
#include <string>
#include <string_view>

#include "ui/ui_types.h"

struct SDL_Window;

namespace ui {

class CWindowWnd {
 public:
  CWindowWnd();
  virtual ~CWindowWnd();
  CWindowWnd(const CWindowWnd&) = delete;
  CWindowWnd& operator=(const CWindowWnd&) = delete;

  WindowId GetHWND() const { return id_; }

  // Creates the window over `owner` (0: none); WM_CREATE arrives before this returns.
  // The window is shown at once when `style` has WS_VISIBLE. Returns 0 on failure.
  WindowId Create(WindowId owner, TextArg title, uint32_t style, uint32_t exStyle, int x = CW_USEDEFAULT,
                  int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT);
  // Destroys the window now: WM_DESTROY, then OnFinalMessage (after which the object
  // may be gone).
  void DestroyWindow();
  // Asks the window to close with a value: posts WM_CLOSE (wParam = ret); unless
  // the window procedure keeps it, the window is destroyed and a running ShowModal
  // returns `ret`.
  void Close(int ret = 1);
  // Runs a loop of its own until the window is destroyed, with the owner disabled.
  // Returns the value given to Close (0 when it was destroyed otherwise).
  int ShowModal();

  void ShowWindow(bool show = true, bool takeFocus = true);
  void Minimize();
  // Centres the window over its owner, or on the screen's work area without one.
  void CenterWindow();
  void ResizeClient(int cx, int cy);
  void MoveWindow(int x, int y);
  void SetMinimumSize(int cx, int cy);
  void SetTopmost(bool topmost);
  void SetWindowText(TextArg title);
  // A popup (a menu) closes when a mouse button goes down in any other window of the program; a
  // click outside the program takes its focus, which the popup's own handling answers.
  void SetPopup(bool popup);
  // The window's icon: a picture of the skin. False when it cannot be read.
  bool SetIcon(TextArg skinImage);
  Rect GetWindowRect() const;  // screen coordinates
  Size GetClientSize() const;
  Point ClientToScreen(Point pt) const;
  Point ScreenToClient(Point pt) const;
  WindowId GetOwner() const { return owner_; }

  LResult SendMessage(uint32_t message, WParam wParam = 0, LParam lParam = 0);
  bool PostMessage(uint32_t message, WParam wParam = 0, LParam lParam = 0);

  virtual std::u16string_view GetWindowClassName() const = 0;
  // The window procedure. The default is DefWindowProc.
  virtual LResult HandleMessage(uint32_t message, WParam wParam, LParam lParam);
  // Called once the window is gone; the object may delete itself here.
  virtual void OnFinalMessage(WindowId window) {}

  SDL_Window* NativeWindow() const;

 protected:
  // What the system does with a message nobody handled: WM_CLOSE destroys the
  // window, WM_NCHITTEST gives HTCLIENT.
  LResult DefWindowProc(uint32_t message, WParam wParam, LParam lParam);

 private:
  friend class KitWindows;
  WindowId id_ = 0;
  WindowId owner_ = 0;
};

}  // namespace ui
