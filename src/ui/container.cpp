/*
 * Implements the container controls: the plain container gives each child its whole inner area,
 * the vertical and horizontal layouts place children in a line through LayoutLine, and the tab
 * layout shows one child at a time. Setting a position is the layout step: SetPos stores the
 * rectangle through CControlUI::SetPos and then positions every child, whose own SetPos lays out
 * its subtree in turn. Vertical scroll state (scrollRange_, scrollPos_, scrollShown_) is computed
 * by UpdateScroll during vertical layout and read by ItemArea, ThumbRect, painting and hit
 * testing; changing the offset runs SetPos again. Children forward mouse buttons and wheel events
 * upward, so the nearest container with a shown scroll bar consumes them in HandleScrollEvent.
 */
#include "ui/container.h"

#include <algorithm>

#include "ui/paint_manager.h"
#include "ui/render.h"
#include "ui/ui_text.h"

namespace ui {

namespace {
// Width in pixels of the scroll bar strip, taken from the right side of the inset area while the
// bar is shown.
constexpr int kScrollBarWidth = 8;
// Pixels scrolled per wheel notch, so two notches move the content by 80 pixels.
constexpr int kWheelStep = 40;
constexpr Color kScrollTrackColor = 0x18000000;
constexpr Color kScrollThumbColor = 0xA0808080;
}  // namespace

CContainerUI::~CContainerUI() {
  std::vector<CControlUI*> items;
  // Swapping the list out first leaves items_ empty while the children are deleted, so anything
  // reaching this container from a child's destructor finds no children. With auto-destroy off the
  // children are left alone for their owner.
  items.swap(items_);
  for (CControlUI* c : items) {
    if (autoDestroy_) delete c;
  }
}

// Answers "Container" itself and passes other names to the base, so the subclasses chain through
// here.
void* CContainerUI::GetInterface(std::u16string_view name) {
  if (name == u"Container") return this;
  return CControlUI::GetInterface(name);
}

CControlUI* CContainerUI::GetItemAt(int index) const {
  // Any index outside [0, count) yields null instead of touching the vector.
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

// Linear search by pointer; -1 when the control is not a child, which Remove and SelectItem treat
// as failure.
int CContainerUI::GetItemIndex(const CControlUI* control) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i] == control) return static_cast<int>(i);
  }
  return -1;
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CContainerUI::AddAt(CControlUI* control, int index) {
  // An index equal to the count appends; null controls and indexes beyond the end are rejected
  // with nothing changed.
  if (!control || index < 0 || index > GetCount()) return false;
  items_.insert(items_.begin() + index, control);
  // Attaches the child to this container's manager with this container as parent; with a manager
  // present, this runs the child's DoInit the first time.
  control->SetManager(manager_, this, true);
  NeedUpdate();
  return true;
}

bool CContainerUI::Remove(CControlUI* control, bool doNotDestroy) {
  int index = GetItemIndex(control);
  if (index < 0) return false;
  // The qualified call means a subclass override of RemoveAt is not used here.
  return CContainerUI::RemoveAt(index, doNotDestroy);
}

bool CContainerUI::RemoveAt(int index, bool doNotDestroy) {
  CControlUI* control = GetItemAt(index);
  if (!control) return false;
  items_.erase(items_.begin() + index);
  if (manager_) {
    // The manager forgets the control before it can be deleted, then the container's area is
    // repainted and layout is redone.
    manager_->ReapObjects(control);
    manager_->Invalidate(pos_);
    manager_->NeedUpdate();
  }
  if (!doNotDestroy && autoDestroy_) {
    // While the manager is dispatching an event the control goes on its delayed cleanup list
    // instead of being deleted at once, so it outlives the dispatch that may be running on it.
    if (manager_ && manager_->IsDispatching()) {
      manager_->AddDelayedCleanup(control);
    } else {
      delete control;
    }
  } else {
    // A kept control is detached from manager and parent and belongs to the caller from here on.
    control->SetManager(nullptr, nullptr, false);
  }
  return true;
}

void CContainerUI::RemoveAll() {
  while (!items_.empty()) CContainerUI::RemoveAt(GetCount() - 1);
  // Children were removed from the back, each through the qualified RemoveAt that bypasses
  // overrides; with no content left the offset returns to 0.
  scrollPos_ = 0;
}

void CContainerUI::SetInset(const Rect& inset) {
  inset_ = inset;
  NeedUpdate();
}

void CContainerUI::SetChildPadding(int padding) {
  childPadding_ = padding;
  NeedUpdate();
}

// Disabling drops the offset and hides the bar at once; enabling takes effect only at the next
// vertical layout, which decides whether the bar is shown.
void CContainerUI::EnableScrollBar(bool vertical) {
  vscrollEnabled_ = vertical;
  if (!vertical) {
    scrollPos_ = 0;
    scrollShown_ = false;
  }
  NeedUpdate();
}

void CContainerUI::SetScrollPos(int pos) {
  // The upper bound is never below zero, so with no scroll range every position clamps to 0.
  pos = std::clamp(pos, 0, std::max(0, scrollRange_));
  if (pos == scrollPos_) return;
  scrollPos_ = pos;
  // A copy avoids passing pos_ to itself; the base SetPos returns early for an unchanged
  // rectangle, but the override still lays the children out again at the new offset.
  SetPos(Rect(pos_));  // lays the children out again at the new offset
  Invalidate();
}

void CContainerUI::EnsureVisible(CControlUI* child) {
  if (!scrollShown_ || !child) return;
  Rect area = ItemArea();
  const Rect& r = child->GetPos();
  // Child positions already include the scroll offset, and the top edge is checked first. Example:
  // area top 100 and child top 60 scroll up by 40; a child bottom 20 pixels below the area scrolls
  // down by 20.
  if (r.top < area.top)
    SetScrollPos(scrollPos_ - (area.top - r.top));
  else if (r.bottom > area.bottom)
    SetScrollPos(scrollPos_ + (r.bottom - area.bottom));
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
  // Children are attached before the container itself, each with this container as parent.
  for (CControlUI* c : items_) c->SetManager(manager, this, init);
  CControlUI::SetManager(manager, parent, init);
}

CControlUI* CContainerUI::FindControl(const FindControlTest& test, unsigned flags) {
  // A container that fails the flags hides its whole subtree; otherwise it is tested before its
  // children, depth first.
  if (!PassesFindFlags(flags)) return nullptr;
  if (test(this)) return this;
  for (CControlUI* c : items_) {
    if (CControlUI* found = c->FindControl(test, flags)) return found;
  }
  return nullptr;
}

CControlUI* CContainerUI::FindControlAt(Point pt) {
  if (!IsVisible() || !pos_.Contains(pt)) return nullptr;
  // A point on the shown scroll bar belongs to the container, never to a child beneath it.
  if (scrollShown_ && ScrollBarRect().Contains(pt)) return this;
  bool inArea = ItemArea().Contains(pt);
  // Later children lie above earlier ones.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    // Scrolled children can extend past the item area, so non-floating ones are hit only inside
    // it, while floating children are tried anywhere in the container.
    if (!(*it)->IsFloat() && !inArea) continue;
    if (CControlUI* found = (*it)->FindControlAt(pt)) return found;
  }
  // The container itself answers only if it takes the mouse, though its children are found even
  // when it does not.
  return mouseEnabled_ ? this : nullptr;
}

Rect CContainerUI::ItemArea() const {
  // Inverted results are clamped to zero width or height so callers never see a negative size.
  Rect r = pos_.Deflate(inset_);
  if (scrollShown_) r.right -= kScrollBarWidth;
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

Rect CContainerUI::ScrollBarRect() const {
  // The strip is computed whether or not the bar is shown; callers check scrollShown_ first.
  Rect r = pos_.Deflate(inset_);
  return {r.right - kScrollBarWidth, r.top, r.right, r.bottom};
}

Rect CContainerUI::ThumbRect() const {
  Rect bar = ScrollBarRect();
  int view = bar.Height();
  int content = view + scrollRange_;
  if (content <= 0 || view <= 0) return bar;
  // Thumb length is view squared over content, at least 16 and at most the view; its top moves
  // over the remaining travel in proportion to the offset. Example: view 200, range 300, content
  // 500 give thumb 80 and travel 120; at offset 150 the top is 60 below the bar top.
  int thumb = std::max(16, view * view / content);
  thumb = std::min(thumb, view);
  int travel = view - thumb;
  int top = bar.top + (scrollRange_ > 0 ? travel * scrollPos_ / scrollRange_ : 0);
  return {bar.left + 1, top, bar.right - 1, top + thumb};
}

void CContainerUI::PlaceFloat(CControlUI* child) {
  const Rect& fp = child->GetFloatPos();
  // A fixed size wins over the float position's size and negative sizes collapse to 0; coordinates
  // count from the container's top-left corner, ignoring inset and scroll offset.
  int w = child->GetFixedWidth() ? child->GetFixedWidth() : fp.Width();
  int h = child->GetFixedHeight() ? child->GetFixedHeight() : fp.Height();
  int x = pos_.left + fp.left;
  int y = pos_.top + fp.top;
  child->SetPos({x, y, x + std::max(0, w), y + std::max(0, h)});
}

bool CContainerUI::UpdateScroll(int contentHeight, int viewHeight) {
  // Returns true only when the bar's visibility flips, which tells LayoutLine to redo its pass
  // with the changed item area. The range is zero while hidden and the offset is clamped into it;
  // content 500 in view 200 gives range 300.
  bool show = vscrollEnabled_ && contentHeight > viewHeight;
  scrollRange_ = show ? contentHeight - viewHeight : 0;
  scrollPos_ = std::clamp(scrollPos_, 0, scrollRange_);
  if (show != scrollShown_) {
    scrollShown_ = show;
    return true;
  }
  return false;
}

void CContainerUI::SetPos(const Rect& rc) {
  CControlUI::SetPos(rc);
  Rect area = ItemArea();
  // Every visible non-floating child gets the whole item area less its own padding, so children
  // overlap; child padding and the scroll offset play no part here.
  for (CControlUI* c : items_) {
    if (!c->IsVisible()) continue;
    if (c->IsFloat()) {
      PlaceFloat(c);
      continue;
    }
    const Rect& pad = c->GetPadding();
    c->SetPos({area.left + pad.left, area.top + pad.top, area.right - pad.right, area.bottom - pad.bottom});
  }
}

void CContainerUI::PaintScrollBar(CRenderTarget& target) {
  if (!scrollShown_) return;
  target.FillRect(ScrollBarRect(), kScrollTrackColor);
  target.FillRect(ThumbRect(), kScrollThumbColor);
}

void CContainerUI::DoPaint(CRenderTarget& target, const Rect& paintRect) {
  if (pos_.Intersect(paintRect).IsEmpty()) return;
  CControlUI::DoPaint(target, paintRect);
  // Everything is clipped to the inset area: floating children get the whole position as clip, the
  // others the item area, and children wholly outside the item area are skipped. The scroll bar is
  // painted last so it lies over them.
  target.PushClip(pos_.Deflate(inset_));
  Rect area = ItemArea();
  for (CControlUI* c : items_) {
    if (!c->IsVisible()) continue;
    if (c->IsFloat()) {
      target.PushClip(pos_);
      c->DoPaint(target, paintRect);
      target.PopClip();
      continue;
    }
    if (c->GetPos().Intersect(area).IsEmpty()) continue;
    target.PushClip(area);
    c->DoPaint(target, paintRect);
    target.PopClip();
  }
  PaintScrollBar(target);
  target.PopClip();
}

bool CContainerUI::HandleScrollEvent(TEventUI& event) {
  if (!scrollShown_) return false;
  switch (event.Type) {
    case UIEVENT_SCROLLWHEEL:
      // wParam holds signed notches with up positive, so scrolling up lowers the offset: two
      // notches up from 100 give 20.
      SetScrollPos(scrollPos_ - static_cast<int>(static_cast<intptr_t>(event.wParam)) * kWheelStep);
      return true;
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK: {
      if (!ScrollBarRect().Contains(event.ptMouse)) return false;
      Rect thumb = ThumbRect();
      // Pressing on the thumb starts a drag from the current pointer and offset; pressing
      // elsewhere on the bar pages by one item-area height toward the pointer.
      if (thumb.Contains(event.ptMouse)) {
        draggingThumb_ = true;
        dragStartY_ = event.ptMouse.y;
        dragStartPos_ = scrollPos_;
      } else {
        int page = ItemArea().Height();
        SetScrollPos(scrollPos_ + (event.ptMouse.y < thumb.top ? -page : page));
      }
      return true;
    }
    case UIEVENT_MOUSEMOVE:
      if (!draggingThumb_) return false;
      {
        Rect bar = ScrollBarRect();
        int travel = bar.Height() - ThumbRect().Height();
        // Pointer movement is scaled from thumb travel to scroll range. Example: range 300, travel
        // 120, dragging 40 pixels down moves the offset by 100.
        if (travel > 0) SetScrollPos(dragStartPos_ + (event.ptMouse.y - dragStartY_) * scrollRange_ / travel);
      }
      return true;
    case UIEVENT_BUTTONUP:
      if (!draggingThumb_) return false;
      draggingThumb_ = false;
      return true;
    default:
      return false;
  }
}

void CContainerUI::DoEvent(TEventUI& event) {
  // Scroll events stop here; others go to the base, which forwards mouse buttons and wheel further
  // up.
  if (HandleScrollEvent(event)) return;
  CControlUI::DoEvent(event);
}

void CContainerUI::SetAttribute(TextArg name, TextArg value) {
  Rect rc;
  long long n;
  if (name == u"inset") {
    if (ParseRect(value, &rc)) SetInset(rc);
  } else if (name == u"childpadding") {
    if (ParseInt(value, &n)) SetChildPadding(static_cast<int>(n));
  } else if (name == u"vscrollbar") {
    EnableScrollBar(ParseBool(value, false));
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

// ---- vertical and horizontal layouts ----------------------------------------

void CContainerUI::LayoutLine(bool vertical) {
  // "Along" is the direction the children follow each other in, "across" the other one.
  auto along = [vertical](Size s) { return vertical ? s.cy : s.cx; };
  auto across = [vertical](Size s) { return vertical ? s.cx : s.cy; };
  // before and after pick the padding edges along the line, side and otherSide the edges across
  // it.
  auto before = [vertical](const Rect& p) { return vertical ? p.top : p.left; };
  auto after = [vertical](const Rect& p) { return vertical ? p.bottom : p.right; };
  auto side = [vertical](const Rect& p) { return vertical ? p.left : p.top; };
  auto otherSide = [vertical](const Rect& p) { return vertical ? p.right : p.bottom; };
  // Showing the scroll bar narrows the area: then the children are laid out once more.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass measures against the current item area; visible non-floating children with a zero
    // along-size share what is left after fixed sizes, their padding and the padding between
    // children.
    Rect area = ItemArea();
    Size avail{area.Width(), area.Height()};
    int fixed = 0;
    int stretchCount = 0;
    int visibleCount = 0;
    std::vector<Size> sizes(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
      CControlUI* c = items_[i];
      if (!c->IsVisible() || c->IsFloat()) continue;
      sizes[i] = c->EstimateSize(avail);
      fixed += before(c->GetPadding()) + after(c->GetPadding());
      if (along(sizes[i]) == 0)
        ++stretchCount;
      else
        fixed += along(sizes[i]);
      ++visibleCount;
    }
    // Child padding goes only between children: three visible children add it twice.
    if (visibleCount > 1) fixed += childPadding_ * (visibleCount - 1);
    int stretchSpace = std::max(0, along(avail) - fixed);
    if (vertical) {
      // With scrolling enabled the stretch space is left out of the content height, so only fixed
      // sizes and padding can call for the bar. A flip on the first pass restarts with the changed
      // area; the second pass lays out regardless.
      int content = fixed + (!vscrollEnabled_ && stretchCount > 0 ? stretchSpace : 0);
      if (UpdateScroll(content, avail.cy) && pass == 0) continue;
    }
    // Vertical layouts shift the start by the scroll offset; horizontal ones never scroll.
    int cursor = (vertical ? area.top - scrollPos_ : area.left);
    int stretchLeft = stretchCount;
    for (size_t i = 0; i < items_.size(); ++i) {
      CControlUI* c = items_[i];
      if (!c->IsVisible()) continue;
      if (c->IsFloat()) {
        PlaceFloat(c);
        continue;
      }
      const Rect& pad = c->GetPadding();
      int length = along(sizes[i]);
      if (length == 0) {
        // Stretch space is split evenly and the last stretch child takes the remainder: 100 pixels
        // over three children give 33, 33 and 34.
        length = stretchLeft > 1 ? stretchSpace / stretchLeft : stretchSpace;
        stretchSpace -= length;
        --stretchLeft;
      }
      int room = across(avail);
      // A zero across-size fills the room less both side paddings; a fixed one is capped at the
      // room without subtracting padding.
      int breadth = across(sizes[i]) == 0 ? room - side(pad) - otherSide(pad) : std::min(across(sizes[i]), room);
      breadth = std::max(0, breadth);
      cursor += before(pad);
      int start = (vertical ? area.left : area.top) + side(pad);
      if (vertical)
        c->SetPos({start, cursor, start + breadth, cursor + length});
      else
        c->SetPos({cursor, start, cursor + length, start + breadth});
      cursor += length + after(pad) + childPadding_;
    }
    break;
  }
}

void* CVerticalLayoutUI::GetInterface(std::u16string_view name) {
  if (name == u"VerticalLayout") return this;
  return CContainerUI::GetInterface(name);
}

void CVerticalLayoutUI::SetPos(const Rect& rc) {
  // Only the base stores the rectangle, so the children are placed in a column instead of the
  // plain container's overlapping placement.
  CControlUI::SetPos(rc);
  LayoutLine(true);
}

void* CHorizontalLayoutUI::GetInterface(std::u16string_view name) {
  if (name == u"HorizontalLayout") return this;
  return CContainerUI::GetInterface(name);
}

void CHorizontalLayoutUI::SetPos(const Rect& rc) {
  // Same as the vertical layout, but in a row and without scrolling.
  CControlUI::SetPos(rc);
  LayoutLine(false);
}

// ---- tab layout ----------------------------------------------------------------

void* CTabLayoutUI::GetInterface(std::u16string_view name) {
  if (name == u"TabLayout") return this;
  return CContainerUI::GetInterface(name);
}

bool CTabLayoutUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CTabLayoutUI::AddAt(CControlUI* control, int index) {
  if (!CContainerUI::AddAt(control, index)) return false;
  // A new page stays hidden unless it lands at the selected index.
  ApplySelection();
  return true;
}

bool CTabLayoutUI::Remove(CControlUI* control, bool doNotDestroy) {
  int index = GetItemIndex(control);
  if (index < 0) return false;
  bool ok = CContainerUI::RemoveAt(index, doNotDestroy);
  // Removing a page before the selection shifts the selection down to keep the same page shown:
  // selected 2, remove 0, selection becomes 1.
  if (index < curSel_) --curSel_;
  ApplySelection();
  return ok;
}

void CTabLayoutUI::RemoveAll() {
  CContainerUI::RemoveAll();
  // The base RemoveAll never calls this class's Remove, so the selection is reset here.
  curSel_ = 0;
}

void CTabLayoutUI::ApplySelection() {
  // Visibility is set for every page each time, so only the page at curSel_ is shown, and none
  // while it is out of range.
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->SetVisible(static_cast<int>(i) == curSel_);
  NeedUpdate();
}

bool CTabLayoutUI::SelectItem(int index) {
  // Out-of-range indexes, including -1 from an unknown control, leave the selection as it is.
  if (index < 0 || index >= GetCount()) return false;
  curSel_ = index;
  ApplySelection();
  return true;
}

bool CTabLayoutUI::SelectItem(CControlUI* control) { return SelectItem(GetItemIndex(control)); }

void CTabLayoutUI::SetAttribute(TextArg name, TextArg value) {
  long long n;
  if (name == u"selectedid") {
    // The layout names the page before its pages exist; it applies as they come.
    if (ParseInt(value, &n) && n >= 0) {
      // An index beyond the current count is stored anyway; each later AddAt reapplies it, so the
      // page shows once it is added.
      curSel_ = static_cast<int>(n);
      ApplySelection();
    }
  } else {
    CContainerUI::SetAttribute(name, value);
  }
}

}  // namespace ui
