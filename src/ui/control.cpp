/*
 * Implements the base control: its stored properties, hit testing, painting in a fixed layer order
 * and attribute parsing. Setters record the value and then either repaint the control's own
 * rectangle through Invalidate or, when layout is affected, ask the manager for a new layout and
 * repaint the parent's rectangle through NeedParentUpdate. A control reaches its manager and
 * parent only through SetManager, so before that invalidation and focus calls do nothing.
 * Mouse-button and wheel events are passed on to the parent by DoEvent.
 */
#include "ui/control.h"

#include "ui/paint_manager.h"
#include "ui/render.h"
#include "ui/ui_text.h"

namespace ui {

CControlUI::CControlUI() = default;

CControlUI::~CControlUI() {
  // The manager is told to drop what it holds for this control.
  if (manager_) manager_->ReapObjects(this);
}

std::u16string_view CControlUI::GetClass() const { return u"Control"; }

void* CControlUI::GetInterface(std::u16string_view name) {
  if (name == u"Control") return this;
  return nullptr;
}

void CControlUI::SetText(TextArg text) {
  // Equal text causes no repaint.
  if (text_ == text) return;
  text_ = text;
  Invalidate();
}

void CControlUI::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  if (!visible && manager_) {
    // A hidden control, or one inside a hidden container, keeps no keyboard focus.
    for (CControlUI* c = manager_->GetFocus(); c; c = c->GetParent()) {
      if (c == this) {
        manager_->SetFocus(nullptr);
        break;
      }
    }
  }
  // Visibility changes how siblings are laid out, so the parent's layout is redone instead of only
  // repainting this control.
  NeedParentUpdate();
}

void CControlUI::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // Only focus held by this control itself is dropped, not focus inside its children.
  if (!enabled && IsFocused() && manager_) manager_->SetFocus(nullptr);
  Invalidate();
}

bool CControlUI::IsFocused() const { return manager_ && manager_->GetFocus() == this; }

void CControlUI::SetFocus() {
  if (manager_) manager_->SetFocus(this);
}

void CControlUI::SetBkColor(Color color) {
  bkColor_ = color;
  Invalidate();
}

void CControlUI::SetBorderColor(Color color) {
  borderColor_ = color;
  Invalidate();
}

void CControlUI::SetBorderSize(int size) {
  // Negative sizes clamp to 0; for the fixed sizes below that means stretch.
  borderSize_ = size < 0 ? 0 : size;
  Invalidate();
}

void CControlUI::SetBkImage(TextArg image) {
  bkImage_ = image;
  Invalidate();
}

void CControlUI::SetFixedWidth(int cx) {
  fixedWidth_ = cx < 0 ? 0 : cx;
  // A fixed size changes the parent's layout, so layout is redone and the parent's area repainted.
  NeedParentUpdate();
}

void CControlUI::SetFixedHeight(int cy) {
  fixedHeight_ = cy < 0 ? 0 : cy;
  NeedParentUpdate();
}

void CControlUI::SetPadding(const Rect& padding) {
  padding_ = padding;
  NeedParentUpdate();
}

void CControlUI::SetFloat(bool isFloat) {
  float_ = isFloat;
  NeedParentUpdate();
}

void CControlUI::SetFloatPos(const Rect& pos) {
  floatPos_ = pos;
  NeedParentUpdate();
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
  manager_ = manager;
  parent_ = parent;
  // DoInit runs at most once per control, when init is true and a manager is given; later
  // reattachments keep the flag set.
  if (init && manager_ && !initialised_) {
    initialised_ = true;
    DoInit();
  }
}

CControlUI* CControlUI::FindSubControl(TextArg name) {
  if (name.empty()) return nullptr;  // unnamed controls cannot be looked up
  // UIFIND_ALL includes hidden and disabled controls; the first exact name match in depth-first
  // order wins.
  return FindControl([name](CControlUI* c) { return c->GetName() == name; }, UIFIND_ALL);
}

bool CControlUI::PassesFindFlags(unsigned flags) const {
  // With both bits set a control must be visible and enabled to pass.
  if ((flags & UIFIND_VISIBLE) && !IsVisible()) return false;
  if ((flags & UIFIND_ENABLED) && !IsEnabled()) return false;
  return true;
}

CControlUI* CControlUI::FindControl(const FindControlTest& test, unsigned flags) {
  if (!PassesFindFlags(flags)) return nullptr;
  return test(this) ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(Point pt) {
  // Hidden, mouse-disabled or missed controls give null; the enabled state is not checked.
  if (!IsVisible() || !mouseEnabled_ || !pos_.Contains(pt)) return nullptr;
  return this;
}

void CControlUI::SetPos(const Rect& rc) {
  Rect r = rc;
  // Inverted rectangles become zero width or height and an unchanged rectangle does nothing;
  // otherwise both the old and new areas are repainted.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  if (r == pos_) return;
  if (manager_) manager_->Invalidate(pos_);
  pos_ = r;
  Invalidate();
}

// The available size is ignored: with no fixed size a control stretches in both directions of a
// layout.
Size CControlUI::EstimateSize(Size) { return {fixedWidth_, fixedHeight_}; }

void CControlUI::NeedUpdate() {
  if (manager_) manager_->NeedUpdate();
  Invalidate();
}

void CControlUI::NeedParentUpdate() {
  if (manager_) {
    manager_->NeedUpdate();
    // Repaints the parent's rectangle, or the control's own when it has no parent, since siblings
    // may move.
    manager_->Invalidate(parent_ ? parent_->GetPos() : pos_);
  }
}

void CControlUI::Invalidate() {
  // An empty rectangle, as before the first layout, is not repainted.
  if (manager_ && !pos_.IsEmpty()) manager_->Invalidate(pos_);
}

void CControlUI::DoPaint(CRenderTarget& target, const Rect& paintRect) {
  if (pos_.Intersect(paintRect).IsEmpty()) return;
  // Layers are drawn inside the control's clip in order, so the border lies over text, text over
  // images, images over the background colour.
  target.PushClip(pos_);
  PaintBkColor(target);
  PaintBkImage(target);
  PaintStatusImage(target);
  PaintText(target);
  PaintBorder(target);
  target.PopClip();
}

void CControlUI::PaintBkColor(CRenderTarget& target) { target.FillRect(pos_, bkColor_); }

void CControlUI::PaintBkImage(CRenderTarget& target) {
  if (!bkImage_.empty()) DrawImage(target, bkImage_);
}

void CControlUI::PaintStatusImage(CRenderTarget&) {}

void CControlUI::PaintText(CRenderTarget&) {}

void CControlUI::PaintBorder(CRenderTarget& target) { target.DrawBorder(pos_, borderSize_, borderColor_); }

bool CControlUI::DrawImage(CRenderTarget& target, TextArg image) {
  if (image.empty()) return false;
  return target.DrawImage(pos_, image);
}

void CControlUI::ForwardToParent(TEventUI& event) {
  if (parent_) parent_->DoEvent(event);
}

void CControlUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_BUTTONUP:
    case UIEVENT_DBLCLICK:
    case UIEVENT_SCROLLWHEEL:
      // Events of any other type stop here.
      ForwardToParent(event);
      break;
    default:
      break;
  }
}

void CControlUI::SetAttribute(TextArg name, TextArg value) {
  Rect rc;
  Color color;
  long long n;
  if (name == u"name") {
    SetName(value);
  } else if (name == u"text") {
    SetText(value);
  } else if (name == u"tag") {
    if (ParseInt(value, &n)) SetTag(static_cast<uintptr_t>(n));
  } else if (name == u"visible") {
    SetVisible(ParseBool(value, true));
  } else if (name == u"enabled") {
    SetEnabled(ParseBool(value, true));
  } else if (name == u"mouse") {
    SetMouseEnabled(ParseBool(value, true));
  } else if (name == u"bkimage") {
    SetBkImage(value);
  } else if (name == u"bkcolor") {
    if (ParseColor(value, &color)) SetBkColor(color);
  } else if (name == u"bordercolor") {
    if (ParseColor(value, &color)) SetBorderColor(color);
  } else if (name == u"bordersize") {
    if (ParseInt(value, &n)) SetBorderSize(static_cast<int>(n));
  } else if (name == u"width") {
    if (ParseInt(value, &n)) SetFixedWidth(static_cast<int>(n));
  } else if (name == u"height") {
    if (ParseInt(value, &n)) SetFixedHeight(static_cast<int>(n));
  } else if (name == u"padding") {
    if (ParseRect(value, &rc)) SetPadding(rc);
  } else if (name == u"float") {
    SetFloat(ParseBool(value, false));
  } else if (name == u"pos") {
    // pos both places a floating control and, for a positive width or height, fixes that size; a
    // zero dimension leaves its fixed size as it was.
    if (ParseRect(value, &rc)) {
      SetFloatPos(rc);
      if (rc.Width() > 0) SetFixedWidth(rc.Width());
      if (rc.Height() > 0) SetFixedHeight(rc.Height());
    }
  } else if (name == u"cursor") {
    // Matching ignores case; any other value, empty included, selects the arrow.
    if (EqualsNoCase(value, u"hand"))
      SetCursor(CursorKind::Hand);
    else if (EqualsNoCase(value, u"ibeam"))
      SetCursor(CursorKind::IBeam);
    else
      SetCursor(CursorKind::Arrow);
  }
}

}  // namespace ui
