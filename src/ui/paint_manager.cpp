/*
 * Manages the control tree of one window: it lays the tree out to the client size, paints it into
 * an off-screen surface and presents that surface, and turns window messages into control events
 * and notifications. The window forwards keys to PreMessageHandler before translation and every
 * other message to MessageHandler, which routes mouse input through hover, capture and an optional
 * overlay (such as a drop-down) and routes keys to the focused control. Control timers are window
 * timers whose ids carry a high marker bit. Each event dispatch raises a depth counter, and
 * controls queued with AddDelayedCleanup are deleted only when the outermost dispatch ends, so a
 * handler can discard a control while the events that reached it are still unwinding.
 */
#include "ui/paint_manager.h"

#include <SDL.h>

#include <algorithm>

#include "ui/container.h"
#include "ui/kit_internal.h"
#include "ui/message_loop.h"
#include "ui/ui_text.h"
#include "ui/window.h"

namespace ui {

namespace {

// Set on every window timer id made for a control, so WM_TIMER can tell control timers from the
// window's own ones.
constexpr unsigned kControlTimerBit = 0x80000000u;
constexpr Color kWindowBackground = 0xFFFFFFFF;
constexpr Color kFocusFrameColor = 0xFF2D3748;

// A function-local static registry of live managers, in the order they first called Init;
// FindManagerByName walks it newest first.
std::vector<CPaintManagerUI*>& Managers() {
  static std::vector<CPaintManagerUI*> managers;
  return managers;
}

// Keeps the dispatch depth for one event; deferred deletions run when it ends.
class DispatchScope {
 public:
  // The depth is a reference to a manager counter, so nested scopes share it and only the
  // outermost one's end reaches zero and runs onEnd.
  DispatchScope(int& depth, std::function<void()> onEnd) : depth_(depth), onEnd_(std::move(onEnd)) { ++depth_; }
  ~DispatchScope() {
    if (--depth_ == 0) onEnd_();
  }

 private:
  int& depth_;
  std::function<void()> onEnd_;
};

}  // namespace

CPaintManagerUI::CPaintManagerUI() = default;

CPaintManagerUI::~CPaintManagerUI() {
  auto& all = Managers();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  if (overlay_) overlay_ = nullptr;
  // Resetting the depth lets the deferred deletions run now instead of waiting for a dispatch that
  // will never end.
  dispatchDepth_ = 0;
  ReleaseDelayedCleanup();
  // root_ is cleared before the delete, so the manager no longer points at the tree while it is
  // being destroyed.
  CControlUI* root = root_;
  root_ = nullptr;
  delete root;
  // Runs a second time for controls queued while the tree was being deleted.
  ReleaseDelayedCleanup();
  WindowId id = GetWindowId();
  // The window id can already be 0 here; then only the records go, with nothing to kill.
  for (const ControlTimer& t : timers_) {
    if (id) ui::KillTimer(id, t.windowTimerId);
  }
  if (focus_) StopTextInput();
  if (backBuffer_) FreeSurface(backBuffer_);
}

void CPaintManagerUI::Init(CWindowWnd* window, std::u16string_view name) {
  window_ = window;
  name_ = name;
  auto& all = Managers();
  // Calling Init again only updates the window and name; the manager is registered once.
  if (std::find(all.begin(), all.end(), this) == all.end()) all.push_back(this);
  if (window_) {
    Size s = window_->GetClientSize();
    clientSize_ = s;
  }
}

WindowId CPaintManagerUI::GetWindowId() const { return window_ ? window_->GetHWND() : 0; }

CPaintManagerUI* CPaintManagerUI::FindManagerByName(TextArg name) {
  // The newest first: of two dialogs open over each other, the one on top.
  const auto& all = Managers();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    CPaintManagerUI* m = *it;
    // Managers whose window has no handle yet, or no longer has one, are skipped.
    if (m->window_ && m->GetWindowId() && m->name_ == name) return m;
  }
  return nullptr;
}

CPaintManagerUI* CPaintManagerUI::FindManagerByWindow(WindowId window) {
  if (!window) return nullptr;
  for (CPaintManagerUI* m : Managers()) {
    if (m->GetWindowId() == window) return m;
  }
  return nullptr;
}

bool CPaintManagerUI::AttachDialog(CControlUI* root) {
  if (!root) return false;
  // Before the old tree is deleted, the overlay, focus, hover and capture pointers into it are
  // cleared. Attaching the same root again skips this and only lays it out anew.
  if (root_ && root_ != root) {
    SetOverlay(nullptr);
    CControlUI* old = root_;
    root_ = nullptr;
    focus_ = hover_ = captured_ = nullptr;
    delete old;
  }
  root_ = root;
  root_->SetManager(this, nullptr, true);
  // With a live window, the stored sizes are applied to it and the real client size is read back;
  // without one, initSize_ serves as the client size until the window exists.
  if (window_ && window_->GetHWND()) {
    if (initSize_.cx > 0 && initSize_.cy > 0) window_->ResizeClient(initSize_.cx, initSize_.cy);
    if (minInfo_.cx > 0 || minInfo_.cy > 0) window_->SetMinimumSize(minInfo_.cx, minInfo_.cy);
    clientSize_ = window_->GetClientSize();
  } else if (clientSize_.cx == 0 && clientSize_.cy == 0) {
    clientSize_ = initSize_;
  }
  // Makes the next UpdateLayout send "windowinit" once this tree has been laid out.
  firstLayout_ = true;
  NeedUpdate();
  Invalidate();
  return true;
}

bool CPaintManagerUI::AddNotifier(INotifyUI* notifier) {
  // Null and duplicate notifiers are refused, so each notifier gets a notification at most once.
  if (!notifier || std::find(notifiers_.begin(), notifiers_.end(), notifier) != notifiers_.end()) return false;
  notifiers_.push_back(notifier);
  return true;
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* notifier) {
  auto it = std::find(notifiers_.begin(), notifiers_.end(), notifier);
  if (it == notifiers_.end()) return false;
  notifiers_.erase(it);
  return true;
}

void CPaintManagerUI::SendNotify(CControlUI* control, TextArg type, WParam wParam, LParam lParam) {
  TNotifyUI msg;
  msg.sType = type;
  msg.pSender = control;
  msg.wParam = wParam;
  msg.lParam = lParam;
  SendNotify(msg);
}

void CPaintManagerUI::SendNotify(TNotifyUI& msg) {
  // Deletions queued by notifiers wait until this notification, and any dispatch around it, has
  // finished.
  DispatchScope scope(dispatchDepth_, [this] { ReleaseDelayedCleanup(); });
  msg.ptMouse = mouse_;
  // keyDepth_ is above zero only while DeliverKey is running, so a notification raised by a key
  // handler is marked as coming from the keyboard.
  msg.byKeyboard = keyDepth_ > 0;
  msg.dwTimestamp = GetTickCount();
  std::vector<INotifyUI*> notifiers = notifiers_;  // a notifier may remove itself
  for (INotifyUI* n : notifiers) {
    // A notifier removed by an earlier notifier during this loop is skipped; one added during the
    // loop is not called until the next notification.
    if (std::find(notifiers_.begin(), notifiers_.end(), n) != notifiers_.end()) n->Notify(msg);
  }
}

CControlUI* CPaintManagerUI::FindControl(TextArg name) const { return root_ ? root_->FindSubControl(name) : nullptr; }

CControlUI* CPaintManagerUI::FindControl(Point pt) const {
  // The overlay is drawn above the tree, so inside its bounds it is searched first; a point on an
  // empty part of the overlay falls through to the tree.
  if (overlay_ && overlay_->GetPos().Contains(pt)) {
    if (CControlUI* c = overlay_->FindControlAt(pt)) return c;
  }
  return root_ ? root_->FindControlAt(pt) : nullptr;
}

CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* parent, TextArg name) const {
  return parent ? parent->FindSubControl(name) : nullptr;
}

void CPaintManagerUI::AddOptionGroup(std::u16string_view group, CControlUI* control) {
  // operator[] creates the group on first use; a control already in the group is not added twice.
  auto& members = groups_[std::u16string(group)];
  if (std::find(members.begin(), members.end(), control) == members.end()) members.push_back(control);
}

const std::vector<CControlUI*>* CPaintManagerUI::GetOptionGroup(std::u16string_view group) const {
  auto it = groups_.find(std::u16string(group));
  return it == groups_.end() ? nullptr : &it->second;
}

void CPaintManagerUI::RemoveOptionGroup(std::u16string_view group, CControlUI* control) {
  auto it = groups_.find(std::u16string(group));
  if (it == groups_.end()) return;
  auto& members = it->second;
  members.erase(std::remove(members.begin(), members.end(), control), members.end());
  // An emptied group is erased, so GetOptionGroup then returns nullptr rather than an empty list.
  if (members.empty()) groups_.erase(it);
}

void CPaintManagerUI::SetInitSize(int cx, int cy) {
  initSize_ = {cx, cy};
  // The size is always kept for AttachDialog, but it is applied to the window only when the window
  // exists and both sides are positive.
  if (window_ && window_->GetHWND() && cx > 0 && cy > 0) {
    window_->ResizeClient(cx, cy);
    clientSize_ = window_->GetClientSize();
  }
}

void CPaintManagerUI::SetMinInfo(int cx, int cy) {
  minInfo_ = {cx, cy};
  if (window_ && window_->GetHWND()) window_->SetMinimumSize(cx, cy);
}

void CPaintManagerUI::SetClientSize(int cx, int cy) {
  clientSize_ = {cx, cy};
  NeedUpdate();
  Invalidate();
}

void CPaintManagerUI::AddFont(int id, const FontSpec& font) { fonts_[id] = font; }

FontSpec CPaintManagerUI::GetFont(int id) const {
  auto it = fonts_.find(id);
  // An id never added gives defaultFont_.
  return it == fonts_.end() ? defaultFont_ : it->second;
}

void CPaintManagerUI::AddDefaultAttribute(std::u16string_view className, std::u16string_view name,
                                          std::u16string_view value) {
  // Class names match without regard to case; a second value for the same attribute name is
  // appended, not replaced.
  for (auto& [cls, attrs] : defaults_) {
    if (EqualsNoCase(cls, className)) {
      attrs.emplace_back(std::u16string(name), std::u16string(value));
      return;
    }
  }
  defaults_.push_back({std::u16string(className), {{std::u16string(name), std::u16string(value)}}});
}

const std::vector<std::pair<std::u16string, std::u16string>>* CPaintManagerUI::GetDefaultAttributes(
    std::u16string_view className) const {
  for (const auto& [cls, attrs] : defaults_) {
    if (EqualsNoCase(cls, className)) return &attrs;
  }
  return nullptr;
}

namespace {
TEventUI MakeEvent(int type, CControlUI* target, Point mouse, uint32_t keyState) {
  TEventUI ev;
  ev.Type = type;
  ev.pSender = target;
  ev.ptMouse = mouse;
  ev.wKeyState = keyState;
  ev.dwTimestamp = GetTickCount();
  return ev;
}
}  // namespace

void CPaintManagerUI::SetFocus(CControlUI* control) {
  if (control == focus_) return;
  DispatchScope scope(dispatchDepth_, [this] { ReleaseDelayedCleanup(); });
  CControlUI* old = focus_;
  // focus_ changes before UIEVENT_KILLFOCUS, so the losing control's handler already sees the new
  // focus.
  focus_ = control;
  if (old) {
    TEventUI ev = MakeEvent(UIEVENT_KILLFOCUS, old, mouse_, 0);
    old->DoEvent(ev);
  }
  // The kill-focus handler may have moved the focus again; then the control given here gets no
  // UIEVENT_SETFOCUS.
  if (focus_ && focus_ == control) {
    TEventUI ev = MakeEvent(UIEVENT_SETFOCUS, control, mouse_, 0);
    control->DoEvent(ev);
  }
}

namespace {
// Hidden controls and everything inside them are left out; a disabled container is still walked,
// so its enabled children stay reachable.
void CollectFocusable(CControlUI* c, std::vector<CControlUI*>& out) {
  if (!c->IsVisible()) return;
  if (c->IsFocusable() && c->IsEnabled()) out.push_back(c);
  if (auto* container = static_cast<CContainerUI*>(c->GetInterface(u"Container"))) {
    for (int i = 0; i < container->GetCount(); ++i) CollectFocusable(container->GetItemAt(i), out);
  }
}
}  // namespace

bool CPaintManagerUI::SetNextTabControl(bool forward) {
  if (!root_) return false;
  std::vector<CControlUI*> list;
  CollectFocusable(root_, list);
  if (list.empty()) return false;
  auto it = std::find(list.begin(), list.end(), focus_);
  size_t index;
  if (it == list.end()) {
    // With no focused control in the list, forward starts at the first control and backward at the
    // last.
    index = forward ? 0 : list.size() - 1;
  } else {
    size_t cur = static_cast<size_t>(it - list.begin());
    // Wraps in both directions: with three controls, forward from index 2 gives (2 + 1) % 3 = 0
    // and backward from index 0 gives (0 + 3 - 1) % 3 = 2.
    index = forward ? (cur + 1) % list.size() : (cur + list.size() - 1) % list.size();
  }
  SetFocus(list[index]);
  return true;
}

void CPaintManagerUI::SetOverlay(CControlUI* overlay) {
  if (overlay_ == overlay) return;
  // Hover and capture inside the overlay being removed are dropped, so mouse events no longer
  // reach its controls.
  if (overlay_ && InSubtree(hover_, overlay_)) hover_ = nullptr;
  if (overlay_ && InSubtree(captured_, overlay_)) captured_ = nullptr;
  overlay_ = overlay;
  Invalidate();
}

bool CPaintManagerUI::SetTimer(CControlUI* control, unsigned id, unsigned elapseMs) {
  WindowId window = GetWindowId();
  if (!window || !control) return false;
  for (const ControlTimer& t : timers_) {
    // An existing (control, id) pair keeps its window timer id and only gets the new interval.
    if (t.control == control && t.id == id) return ui::SetTimer(window, t.windowTimerId, elapseMs);
  }
  // The counter is masked to 31 bits, so the marker bit always stays clear of it: a counter of 5
  // gives 0x80000005.
  ControlTimer t{control, id, kControlTimerBit | (nextTimerId_++ & 0x7FFFFFFFu)};
  if (!ui::SetTimer(window, t.windowTimerId, elapseMs)) return false;
  timers_.push_back(t);
  return true;
}

void CPaintManagerUI::KillTimer(CControlUI* control, unsigned id) {
  WindowId window = GetWindowId();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->control == control && it->id == id) {
      // The record is removed even when the window is gone and no window timer can be killed.
      if (window) ui::KillTimer(window, it->windowTimerId);
      timers_.erase(it);
      return;
    }
  }
}

void CPaintManagerUI::KillTimers(CControlUI* control) {
  WindowId window = GetWindowId();
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->control == control) {
      if (window) ui::KillTimer(window, it->windowTimerId);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

void CPaintManagerUI::Invalidate() {
  if (WindowId id = GetWindowId()) internal::InvalidateWindow(id);
}

void CPaintManagerUI::Invalidate(const Rect&) {
  // Every paint redraws the whole client area from the tree, so any change
  // simply asks for the next paint.
  Invalidate();
}

void CPaintManagerUI::UpdateLayout() {
  if (!root_) return;
  if (window_ && window_->GetHWND()) clientSize_ = window_->GetClientSize();
  // Runs only while updateNeeded_ is set; NeedUpdate presumably sets it, and so can a "windowinit"
  // handler.
  int passes = 0;
  // "windowinit" handlers may change the tree; their changes are laid out too.
  while (updateNeeded_ && passes++ < 4) {
    updateNeeded_ = false;
    root_->SetPos({0, 0, clientSize_.cx, clientSize_.cy});
    if (firstLayout_) {
      firstLayout_ = false;
      SendNotify(root_, u"windowinit");
    }
  }
}

void CPaintManagerUI::EnsureBackBuffer() {
  // A client area of zero width or height still gets a 1×1 surface; the surface is recreated only
  // when the size changes.
  int w = std::max(1, clientSize_.cx);
  int h = std::max(1, clientSize_.cy);
  if (backBuffer_ && backBuffer_->w == w && backBuffer_->h == h) return;
  if (backBuffer_) FreeSurface(backBuffer_);
  backBuffer_ = CreateArgbSurface(w, h);
}

bool CPaintManagerUI::Paint() {
  UpdateLayout();
  EnsureBackBuffer();
  // Fails when the surface could not be created; nothing is presented then.
  if (!backBuffer_) return false;
  CRenderTarget target(backBuffer_);
  Rect all{0, 0, target.Width(), target.Height()};
  target.FillRect(all, kWindowBackground);
  if (root_) root_->DoPaint(target, all);
  // The focus is marked once the keyboard moved it: a mouse user sees no frame around a clicked button.
  if (keyboardCues_ && focus_ && !focus_->TakesTextInput() && focus_->IsVisible() && InSubtree(focus_, root_))
    target.DrawBorder(focus_->GetPos().Deflate({2, 2, 2, 2}), 1, kFocusFrameColor);
  // The overlay is painted last so it lies over the tree and the focus frame.
  if (overlay_) overlay_->DoPaint(target, all);
  // Without a window handle, the frame stays in the back buffer, where GetBackBufferPixel and
  // SaveBackBufferPng can read it.
  if (WindowId id = GetWindowId()) return internal::PresentWindow(id, backBuffer_);
  return true;
}

Color CPaintManagerUI::GetBackBufferPixel(int x, int y) const {
  // Returns 0 before the first paint has created a buffer.
  if (!backBuffer_) return 0;
  CRenderTarget target(backBuffer_);
  return target.PixelAt(x, y);
}

bool CPaintManagerUI::SaveBackBufferPng(const std::string& path) const { return SaveSurfacePng(backBuffer_, path); }

bool CPaintManagerUI::InSubtree(CControlUI* control, CControlUI* root) const {
  if (!control || !root) return false;
  // Walks the parent chain up from control, so a control counts as inside its own subtree.
  for (CControlUI* p = control; p; p = p->GetParent()) {
    if (p == root) return true;
  }
  return false;
}

void CPaintManagerUI::ApplyCursor(CControlUI* control) {
  if (!GetWindowId()) return;
  // Disabled controls and empty space show the arrow, whatever cursor the control asks for.
  SetCursorKind(control && control->IsEnabled() ? control->GetCursor() : CursorKind::Arrow);
}

void CPaintManagerUI::SetHover(CControlUI* control) {
  if (control == hover_) return;
  CControlUI* old = hover_;
  hover_ = control;
  if (old) {
    TEventUI ev = MakeEvent(UIEVENT_MOUSELEAVE, old, mouse_, 0);
    old->DoEvent(ev);
  }
  // Same rule as SetFocus: if the leave handler changed the hover, the control given here gets no
  // enter event.
  if (hover_ && hover_ == control) {
    TEventUI ev = MakeEvent(UIEVENT_MOUSEENTER, control, mouse_, 0);
    control->DoEvent(ev);
  }
  ApplyCursor(hover_);
  Invalidate();
}

void CPaintManagerUI::DeliverMouse(int type, Point pt, uint32_t keyState, WParam wParam) {
  DispatchScope scope(dispatchDepth_, [this] { ReleaseDelayedCleanup(); });
  // Layout runs first, so hit testing uses the positions the next paint will show.
  if (updateNeeded_) UpdateLayout();  // input hits what the next paint will show
  mouse_ = pt;
  auto send = [&](CControlUI* target, int evType) {
    TEventUI ev = MakeEvent(evType, target, pt, keyState);
    ev.wParam = wParam;
    target->DoEvent(ev);
  };
  switch (type) {
    case UIEVENT_MOUSEMOVE: {
      // A captured control gets every move, while hover still follows whatever is under the
      // pointer.
      if (captured_) send(captured_, UIEVENT_MOUSEMOVE);
      CControlUI* target = FindControl(pt);
      SetHover(target);
      // Without capture, the control under the pointer gets the move only if it is still the hover
      // after the enter and leave handlers ran.
      if (!captured_ && hover_ && hover_ == target) send(target, UIEVENT_MOUSEMOVE);
      return;
    }
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK: {
      // A mouse press hides the focus frame until Tab shows it again.
      keyboardCues_ = false;
      CControlUI* target = FindControl(pt);
      if (overlay_ && !InSubtree(target, overlay_)) {
        // A press outside an open drop-down only closes it.
        SetOverlay(nullptr);
        return;
      }
      // Pressing empty space or a disabled control takes the focus away and delivers nothing.
      if (!target || !target->IsEnabled()) {
        SetFocus(nullptr);
        return;
      }
      // A press in a drop-down leaves the focus with the control that dropped it.
      if (!(overlay_ && InSubtree(target, overlay_))) SetFocus(target->IsFocusable() ? target : nullptr);
      if (!target->IsVisible()) return;  // a focus handler may have hidden it
      // Capture is taken before the event is sent, so the matching UIEVENT_BUTTONUP reaches the
      // same control even after the pointer has left it.
      captured_ = target;
      send(target, type);
      return;
    }
    case UIEVENT_BUTTONUP: {
      // Capture is cleared before the event, so the control's handler can already see that the
      // button is up.
      CControlUI* target = captured_;
      captured_ = nullptr;
      if (target) send(target, UIEVENT_BUTTONUP);
      return;
    }
    case UIEVENT_SCROLLWHEEL: {
      CControlUI* target = FindControl(pt);
      if (target) send(target, UIEVENT_SCROLLWHEEL);
      return;
    }
    case UIEVENT_MOUSELEAVE:
      // While a button is held, leaving the window keeps the hover on the captured control.
      if (!captured_) SetHover(nullptr);
      return;
    default:
      return;
  }
}

void CPaintManagerUI::DeliverKey(int type, char16_t key, uint32_t keyState, std::u16string_view text) {
  // With no focused control, the key is dropped before any dispatch scope opens.
  if (!focus_) return;
  DispatchScope scope(dispatchDepth_, [this] { ReleaseDelayedCleanup(); });
  // Raises keyDepth_ for the whole key handler; it needs no end action.
  DispatchScope keys(keyDepth_, [] {});
  TEventUI ev = MakeEvent(type, focus_, mouse_, keyState);
  ev.chKey = key;
  ev.text = text;
  focus_->DoEvent(ev);
}

bool CPaintManagerUI::MessageHandler(uint32_t msg, WParam wParam, LParam lParam, LResult& result) {
  // Returns true when the manager used the message; false lets the window handle it too.
  result = 0;
  Point pt{LParamX(lParam), LParamY(lParam)};
  uint32_t keyState = internal::CurrentKeyState();
  switch (msg) {
    case WM_PAINT:
      Paint();
      return true;
    case WM_SIZE: {
      // The new client width and height are taken from the low 16 bits of each half of lParam; an
      // unchanged size does nothing, and a changed one closes the overlay.
      Size s{LParamX(lParam) & 0xFFFF, LParamY(lParam) & 0xFFFF};
      if (s.cx != clientSize_.cx || s.cy != clientSize_.cy) {
        clientSize_ = s;
        SetOverlay(nullptr);
        NeedUpdate();
        Invalidate();
      }
      return false;
    }
    case WM_TIMER: {
      // Timers without the marker bit belong to the window itself and are left to it.
      if (!(wParam & kControlTimerBit)) return false;
      for (const ControlTimer& t : timers_) {
        if (t.windowTimerId == wParam) {
          DispatchScope scope(dispatchDepth_, [this] { ReleaseDelayedCleanup(); });
          TEventUI ev = MakeEvent(UIEVENT_TIMER, t.control, mouse_, 0);
          ev.wParam = t.id;
          t.control->DoEvent(ev);
          return true;
        }
      }
      // A marked id with no record left is killed so it stops firing.
      ui::KillTimer(GetWindowId(), wParam);  // the control is gone
      return true;
    }
    case WM_MOUSEMOVE:
      DeliverMouse(UIEVENT_MOUSEMOVE, pt, keyState, 0);
      return true;
    case WM_LBUTTONDOWN:
      DeliverMouse(UIEVENT_BUTTONDOWN, pt, keyState, 0);
      return true;
    case WM_LBUTTONDBLCLK:
      DeliverMouse(UIEVENT_DBLCLICK, pt, keyState, 0);
      return true;
    case WM_LBUTTONUP:
      DeliverMouse(UIEVENT_BUTTONUP, pt, keyState, 0);
      return true;
    case WM_MOUSEWHEEL:
      DeliverMouse(UIEVENT_SCROLLWHEEL, pt, keyState, wParam);
      return true;
    case WM_MOUSELEAVE:
      DeliverMouse(UIEVENT_MOUSELEAVE, mouse_, keyState, 0);
      return true;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE && overlay_) {
        SetOverlay(nullptr);
        return true;
      }
      // Keys the focused control does not take go to the window instead.
      if (!FocusTakes(msg, static_cast<uint32_t>(wParam))) return false;
      DeliverKey(UIEVENT_KEYDOWN, static_cast<char16_t>(wParam), keyState, {});
      return true;
    case WM_KEYUP:
    case WM_CHAR:
      if (!FocusTakes(msg, static_cast<uint32_t>(wParam))) return false;
      DeliverKey(msg == WM_KEYUP ? UIEVENT_KEYUP : UIEVENT_CHAR, static_cast<char16_t>(wParam), keyState, {});
      return true;
    case WM_IME_COMPOSITION: {
      if (!FocusTakes(msg, 0)) return false;
      // For this message, lParam points to the composed text; a null pointer gives empty text.
      const auto* text = reinterpret_cast<const std::u16string*>(lParam);
      DeliverKey(UIEVENT_IME_COMPOSITION, 0, keyState, text ? std::u16string_view(*text) : std::u16string_view());
      return true;
    }
    case WM_KILLFOCUS:
      // When the window loses focus, the overlay closes and the capture is released; the focused
      // control is told, but it stays the manager's focus.
      SetOverlay(nullptr);
      captured_ = nullptr;
      if (focus_) DeliverKey(UIEVENT_KILLFOCUS, 0, 0, {});
      return false;
    case WM_SETFOCUS:
      if (focus_) DeliverKey(UIEVENT_SETFOCUS, 0, 0, {});
      return false;
    default:
      return false;
  }
}

bool CPaintManagerUI::PreMessageHandler(const Msg& msg) {
  switch (msg.message) {
    case WM_KEYDOWN:
      // Escape closes an open overlay before the focused control sees the key.
      if (msg.wParam == VK_ESCAPE && overlay_) {
        SetOverlay(nullptr);
        return true;
      }
      if (msg.wParam == VK_TAB) {
        ShowKeyboardCues();
        // Shift+Tab moves backward. With no focusable control this returns false, so the Tab goes
        // on to normal handling.
        return SetNextTabControl((msg.keyState & MK_SHIFT) == 0);
      }
      [[fallthrough]];
    case WM_KEYUP:
    case WM_CHAR:
    case WM_IME_COMPOSITION:
      // A focus that has become unfocusable or disabled gets no keys here.
      if (!focus_ || !focus_->IsFocusable() || !focus_->IsEnabled()) return false;
      if (!FocusTakes(msg.message, static_cast<uint32_t>(msg.wParam))) return false;
      if (msg.message == WM_IME_COMPOSITION) {
        // Here the composed text comes from the message's own text field, not from lParam.
        DeliverKey(UIEVENT_IME_COMPOSITION, 0, msg.keyState, msg.text);
      } else {
        int type = msg.message == WM_KEYDOWN ? UIEVENT_KEYDOWN : msg.message == WM_KEYUP ? UIEVENT_KEYUP : UIEVENT_CHAR;
        DeliverKey(type, static_cast<char16_t>(msg.wParam), msg.keyState, {});
      }
      return true;
    default:
      return false;
  }
}

bool CPaintManagerUI::FocusTakes(uint32_t message, uint32_t key) const {
  if (!focus_) return false;
  // A control that takes text input gets every key-up, character and composition, but only the
  // key-downs it wants.
  if (focus_->TakesTextInput()) return message != WM_KEYDOWN || focus_->WantsKey(key);
  // Other controls take only the keys they act on, when they go down; the rest reach the window
  // (Enter and Escape of a dialog, a menu's letters).
  return message == WM_KEYDOWN && focus_->WantsKey(key);
}

void CPaintManagerUI::ReapObjects(CControlUI* control) {
  if (!control) return;
  // Stops text input when the focus was inside the subtree being removed.
  if (InSubtree(focus_, control)) {
    focus_ = nullptr;
    StopTextInput();
  }
  if (InSubtree(hover_, control)) hover_ = nullptr;
  if (InSubtree(captured_, control)) captured_ = nullptr;
  if (InSubtree(overlay_, control)) overlay_ = nullptr;
  // Option groups lose every control inside the subtree, and groups that become empty are erased.
  for (auto it = groups_.begin(); it != groups_.end();) {
    auto& members = it->second;
    members.erase(std::remove_if(members.begin(), members.end(), [&](CControlUI* c) { return InSubtree(c, control); }),
                  members.end());
    it = members.empty() ? groups_.erase(it) : std::next(it);
  }
  WindowId window = GetWindowId();
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (InSubtree(it->control, control)) {
      if (window) ui::KillTimer(window, it->windowTimerId);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  // Only the control itself is dropped from the deferred-deletion list, so ReleaseDelayedCleanup
  // will not delete it.
  delayedCleanup_.erase(std::remove(delayedCleanup_.begin(), delayedCleanup_.end(), control), delayedCleanup_.end());
}

void CPaintManagerUI::AddDelayedCleanup(CControlUI* control) {
  if (control) delayedCleanup_.push_back(control);
}

void CPaintManagerUI::ReleaseDelayedCleanup() {
  // Takes from the back and checks again after each delete, so controls queued by a destructor are
  // deleted in the same call.
  while (!delayedCleanup_.empty()) {
    CControlUI* c = delayedCleanup_.back();
    delayedCleanup_.pop_back();
    delete c;
  }
}

}  // namespace ui
