#pragma once
// The control base of the UI kit, its events and its notifications.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ui/ui_types.h"

namespace ui {

class CPaintManagerUI;
class CControlUI;
class CRenderTarget;

enum EventType {
  UIEVENT_MOUSEMOVE,
  UIEVENT_MOUSEENTER,
  UIEVENT_MOUSELEAVE,
  UIEVENT_BUTTONDOWN,
  UIEVENT_BUTTONUP,
  UIEVENT_DBLCLICK,
  UIEVENT_SCROLLWHEEL,  // wParam = signed notches, up > 0
  UIEVENT_KEYDOWN,      // chKey = virtual key
  UIEVENT_KEYUP,
  UIEVENT_CHAR,             // chKey = one UTF-16 unit
  UIEVENT_IME_COMPOSITION,  // text = the text being composed (empty when it ends)
  UIEVENT_SETFOCUS,
  UIEVENT_KILLFOCUS,
  UIEVENT_TIMER,  // wParam = the control's timer id
};

// An input event delivered to one control.
struct TEventUI {
  int Type = 0;
  CControlUI* pSender = nullptr;
  uint32_t dwTimestamp = 0;
  Point ptMouse;  // client coordinates
  char16_t chKey = 0;
  uint32_t wKeyState = 0;  // MK_SHIFT, MK_CONTROL
  WParam wParam = 0;
  LParam lParam = 0;
  std::u16string_view text;
};

// A notification from a control to the window's notifiers: "windowinit", "click",
// "selectchanged", "itemselect", ...
struct TNotifyUI {
  std::u16string sType;
  CControlUI* pSender = nullptr;
  uint32_t dwTimestamp = 0;
  Point ptMouse;            // the mouse position when the notification was sent
  bool byKeyboard = false;  // sent while a key was handled (a button pressed with Space or Enter)
  WParam wParam = 0;
  LParam lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

// Flags of CControlUI::FindControl.
constexpr unsigned UIFIND_ALL = 0x0;
constexpr unsigned UIFIND_VISIBLE = 0x1;
constexpr unsigned UIFIND_ENABLED = 0x2;

using FindControlTest = std::function<bool(CControlUI*)>;

class CControlUI {
 public:
  CControlUI();
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  // The kit class name ("Control", "Button", "Text", ...), also the layout element name.
  virtual std::u16string_view GetClass() const;
  // The control as the named interface ("Control", "Button", ...), or null.
  virtual void* GetInterface(std::u16string_view name);

  const std::u16string& GetName() const { return name_; }
  void SetName(TextArg name) { name_ = name; }
  virtual const std::u16string& GetText() const { return text_; }
  virtual void SetText(TextArg text);
  uintptr_t GetTag() const { return tag_; }
  void SetTag(uintptr_t tag) { tag_ = tag; }

  virtual bool IsVisible() const { return visible_; }
  virtual void SetVisible(bool visible);
  virtual bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouseEnabled_; }
  void SetMouseEnabled(bool enabled) { mouseEnabled_ = enabled; }
  // Controls that take the keyboard focus (edits, buttons, combos); Tab moves between them.
  virtual bool IsFocusable() const { return false; }
  // Whether the focused control takes this key (WM_KEYDOWN) itself; keys it leaves go on to its
  // window. Text input takes every key.
  virtual bool WantsKey(uint32_t key) const { return false; }
  virtual bool TakesTextInput() const { return false; }
  bool IsFocused() const;
  void SetFocus();

  CursorKind GetCursor() const { return cursor_; }
  void SetCursor(CursorKind cursor) { cursor_ = cursor; }

  Color GetBkColor() const { return bkColor_; }
  void SetBkColor(Color color);
  Color GetBorderColor() const { return borderColor_; }
  void SetBorderColor(Color color);
  int GetBorderSize() const { return borderSize_; }
  void SetBorderSize(int size);
  const std::u16string& GetBkImage() const { return bkImage_; }
  void SetBkImage(TextArg image);

  // Layout inputs. A fixed size of 0 means "take what the layout gives".
  int GetFixedWidth() const { return fixedWidth_; }
  void SetFixedWidth(int cx);
  int GetFixedHeight() const { return fixedHeight_; }
  void SetFixedHeight(int cy);
  const Rect& GetPadding() const { return padding_; }  // outer margins in a layout
  void SetPadding(const Rect& padding);
  bool IsFloat() const { return float_; }
  void SetFloat(bool isFloat);
  // For a floating control: its place relative to the parent's top-left corner.
  const Rect& GetFloatPos() const { return floatPos_; }
  void SetFloatPos(const Rect& pos);

  CControlUI* GetParent() const { return parent_; }
  CPaintManagerUI* GetManager() const { return manager_; }
  // Attaches the control (and its children) to a paint manager and parent.
  virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true);
  // The first control of this subtree with that name (exact), or null.
  CControlUI* FindSubControl(TextArg name);
  // The first control of this subtree, depth first, that passes the flags and the test.
  virtual CControlUI* FindControl(const FindControlTest& test, unsigned flags);
  // The innermost visible control that takes the mouse at `pt` (disabled ones too).
  virtual CControlUI* FindControlAt(Point pt);

  const Rect& GetPos() const { return pos_; }
  virtual void SetPos(const Rect& rc);
  // The size the control wants inside `available`; 0 in a direction means "stretch".
  virtual Size EstimateSize(Size available);
  // Layout of this control (or its parent, for a size change) is redone before the next paint.
  void NeedUpdate();
  void NeedParentUpdate();
  void Invalidate();

  virtual void DoPaint(CRenderTarget& target, const Rect& paintRect);
  virtual void PaintBkColor(CRenderTarget& target);
  // The background-paint hook: draws the background image; subclasses may draw more.
  virtual void PaintBkImage(CRenderTarget& target);
  virtual void PaintStatusImage(CRenderTarget& target);
  virtual void PaintText(CRenderTarget& target);
  virtual void PaintBorder(CRenderTarget& target);
  // Draws an image string over this control's rectangle.
  bool DrawImage(CRenderTarget& target, TextArg image);

  virtual void DoEvent(TEventUI& event);
  // Applies one layout attribute. Unknown names are ignored.
  virtual void SetAttribute(TextArg name, TextArg value);

  // Runs once, when the control first gets a paint manager.
  virtual void DoInit() {}

 protected:
  // Hands the event to the parent (unhandled mouse-button and wheel events go up).
  void ForwardToParent(TEventUI& event);
  bool PassesFindFlags(unsigned flags) const;

  CPaintManagerUI* manager_ = nullptr;
  CControlUI* parent_ = nullptr;
  std::u16string name_;
  std::u16string text_;
  uintptr_t tag_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouseEnabled_ = true;
  bool float_ = false;
  bool initialised_ = false;
  CursorKind cursor_ = CursorKind::Arrow;
  Color bkColor_ = 0;
  Color borderColor_ = 0;
  int borderSize_ = 0;
  std::u16string bkImage_;
  int fixedWidth_ = 0;
  int fixedHeight_ = 0;
  Rect padding_;
  Rect floatPos_;
  Rect pos_;
};

}  // namespace ui
