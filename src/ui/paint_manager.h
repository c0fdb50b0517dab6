#pragma once
// The paint manager: owns a window's control tree, lays it out, draws it double
// buffered, routes mouse and keyboard input to controls and sends their
// notifications to the registered notifiers. Also usable without a window
// (layout, look-up and notifications work the same; drawing goes to its buffer).
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/control.h"
#include "ui/render.h"
#include "ui/ui_types.h"

struct SDL_Surface;

namespace ui {

class CWindowWnd;
struct Msg;

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // Binds the manager to its window; `name` lets FindManagerByName find it.
  void Init(CWindowWnd* window, std::u16string_view name = {});
  CWindowWnd* GetWindow() const { return window_; }
  WindowId GetWindowId() const;
  const std::u16string& GetName() const { return name_; }
  // A manager bound to a window, by name; null when none.
  static CPaintManagerUI* FindManagerByName(TextArg name);
  static CPaintManagerUI* FindManagerByWindow(WindowId window);

  // Takes ownership of the root built from a layout; the window takes the layout's size.
  bool AttachDialog(CControlUI* root);
  CControlUI* GetRoot() const { return root_; }

  bool AddNotifier(INotifyUI* notifier);
  bool RemoveNotifier(INotifyUI* notifier);
  // Calls every notifier, in the order they were added, at once.
  void SendNotify(CControlUI* control, TextArg type, WParam wParam = 0, LParam lParam = 0);
  void SendNotify(TNotifyUI& msg);

  // By name: the first control of the tree, depth first (names may repeat).
  CControlUI* FindControl(TextArg name) const;
  // By point: the innermost visible, enabled control that takes the mouse there.
  CControlUI* FindControl(Point pt) const;
  CControlUI* FindSubControlByName(CControlUI* parent, TextArg name) const;

  // Option groups: every option or check box with the same group name, across the
  // whole window (lists included).
  void AddOptionGroup(std::u16string_view group, CControlUI* control);
  const std::vector<CControlUI*>* GetOptionGroup(std::u16string_view group) const;
  void RemoveOptionGroup(std::u16string_view group, CControlUI* control);

  // Window values from the layout.
  Size GetInitSize() const { return initSize_; }
  void SetInitSize(int cx, int cy);
  Size GetMinInfo() const { return minInfo_; }
  void SetMinInfo(int cx, int cy);
  // Insets left, top, right, bottom; a bottom of -1 means the whole client height.
  const Rect& GetCaptionRect() const { return captionRect_; }
  void SetCaptionRect(const Rect& rc) { captionRect_ = rc; }
  Size GetClientSize() const { return clientSize_; }
  // Without a window, sets the size the tree is laid out in.
  void SetClientSize(int cx, int cy);

  // Fonts of the layout by id; -1 is the default font.
  void AddFont(int id, const FontSpec& font);
  void SetDefaultFont(const FontSpec& font) { defaultFont_ = font; }
  FontSpec GetFont(int id) const;
  // Attributes that every control of a class gets before its own (layout "Default").
  void AddDefaultAttribute(std::u16string_view className, std::u16string_view name, std::u16string_view value);
  const std::vector<std::pair<std::u16string, std::u16string>>* GetDefaultAttributes(
      std::u16string_view className) const;

  CControlUI* GetFocus() const { return focus_; }
  void SetFocus(CControlUI* control);
  CControlUI* GetHover() const { return hover_; }
  Point GetMousePos() const { return mouse_; }
  // Moves the focus to the next (or previous) focusable control; false when there is none.
  bool SetNextTabControl(bool forward = true);
  // Draws the focus frame until the next mouse press (the keyboard moved the focus).
  void ShowKeyboardCues() {
    keyboardCues_ = true;
    Invalidate();
  }

  // A drop-down or similar drawn above everything and offered the mouse first.
  void SetOverlay(CControlUI* overlay);
  CControlUI* GetOverlay() const { return overlay_; }

  // Timers that deliver UIEVENT_TIMER to a control (window needed).
  bool SetTimer(CControlUI* control, unsigned id, unsigned elapseMs);
  void KillTimer(CControlUI* control, unsigned id);
  void KillTimers(CControlUI* control);

  void Invalidate();
  void Invalidate(const Rect& rc);
  void NeedUpdate() { updateNeeded_ = true; }
  bool IsUpdateNeeded() const { return updateNeeded_; }
  // Lays the tree out now when needed; the first layout sends "windowinit".
  void UpdateLayout();
  // Lays out and draws the whole client area into the back buffer, then shows it.
  bool Paint();
  SDL_Surface* GetBackBuffer() const { return backBuffer_; }
  Color GetBackBufferPixel(int x, int y) const;
  bool SaveBackBufferPng(const std::string& path) const;

  // Handles the kit's input, paint, size and timer messages for the window.
  bool MessageHandler(uint32_t msg, WParam wParam, LParam lParam, LResult& result);
  // Pre-translation: keys go to the focused edit and Tab moves the focus, before
  // the window procedure sees them. True when the message was consumed.
  bool PreMessageHandler(const Msg& msg);

  // Called by containers when a control leaves the tree: every pointer the manager
  // keeps into that subtree is dropped; deletion waits until the current event ends.
  void ReapObjects(CControlUI* control);
  // Whether the focused control takes a key message itself.
  bool FocusTakes(uint32_t message, uint32_t key) const;
  void AddDelayedCleanup(CControlUI* control);
  bool IsDispatching() const { return dispatchDepth_ > 0; }

 private:
  struct ControlTimer {
    CControlUI* control;
    unsigned id;
    unsigned windowTimerId;
  };
  void EnsureBackBuffer();
  void SetHover(CControlUI* control);
  void DeliverMouse(int type, Point pt, uint32_t keyState, WParam wParam);
  void DeliverKey(int type, char16_t key, uint32_t keyState, std::u16string_view text);
  void ReleaseDelayedCleanup();
  void ApplyCursor(CControlUI* control);
  bool InSubtree(CControlUI* control, CControlUI* root) const;

  CWindowWnd* window_ = nullptr;
  std::u16string name_;
  CControlUI* root_ = nullptr;
  CControlUI* focus_ = nullptr;
  CControlUI* hover_ = nullptr;
  CControlUI* captured_ = nullptr;  // the control that got the button press
  CControlUI* overlay_ = nullptr;
  std::vector<INotifyUI*> notifiers_;
  std::map<std::u16string, std::vector<CControlUI*>> groups_;
  std::map<int, FontSpec> fonts_;
  FontSpec defaultFont_;
  std::vector<std::pair<std::u16string, std::vector<std::pair<std::u16string, std::u16string>>>> defaults_;
  std::vector<ControlTimer> timers_;
  unsigned nextTimerId_ = 1;
  std::vector<CControlUI*> delayedCleanup_;
  int dispatchDepth_ = 0;
  int keyDepth_ = 0;  // keys being delivered: notifications sent meanwhile came from the keyboard
  // Set by Tab, cleared by a mouse press: whether the focus frame is drawn.
  bool keyboardCues_ = false;
  Size initSize_;
  Size minInfo_;
  Size clientSize_;
  Rect captionRect_;
  Point mouse_;
  bool updateNeeded_ = true;
  bool firstLayout_ = true;
  bool buttonDown_ = false;
  SDL_Surface* backBuffer_ = nullptr;
};

}  // namespace ui
