/*
 * Implements the combo box and its drop-down list. CComboUI keeps its items as container children
 * and the selection in curSel_, with ListModel handling insertion, removal and selection; in place
 * it paints only the chosen item's text and an arrow. Dropping down creates a CComboDropUI once,
 * keeps it in drop_, and installs it as the paint manager's overlay. The combo counts as dropped
 * exactly while the manager's overlay is that object, and CloseUp clears the overlay. The drop
 * draws a window of rows starting at first_, keeps a highlighted row, and scrolls by wheel, scroll
 * bar and the keys the combo forwards.
 */
#include "ui/combo.h"

#include <algorithm>

#include "ui/list_model.h"
#include "ui/paint_manager.h"
#include "ui/render.h"
#include "ui/ui_text.h"

namespace ui {

namespace {
constexpr Color kDropBkColor = 0xFFFFFFFF;
constexpr Color kDropBorderColor = 0xFF808080;
constexpr Color kArrowColor = 0xFF606060;
constexpr Color kBarTrackColor = 0xFFF0F2F5;
constexpr Color kBarThumbColor = 0xFFA9B4C2;
constexpr int kBarWidth = 10;
constexpr uint32_t VK_F4 = 0x73;

// Returns an unclamped index, which callers clamp to [0, count-1]. With no current item (-1), Up
// and Page Up give 0, Down gives 0, and Page Down gives the last row of the first page. For
// example, current 5 with page 8 gives -3 on Page Up, which is clamped to 0.
int KeyTarget(uint32_t key, int current, int count, int page) {
  switch (key) {
    case VK_UP:
      return current < 0 ? 0 : current - 1;
    case VK_DOWN:
      return current + 1;
    case VK_PRIOR:
      return current < 0 ? 0 : current - page;
    case VK_NEXT:
      return current < 0 ? page - 1 : current + page;
    case VK_HOME:
      return 0;
    case VK_END:
      return count - 1;
    default:
      return current;
  }
}
}  // namespace

// The dropped list, drawn as the window's overlay. A list longer than the drop shows a scroll bar
// that the wheel, the keys and the mouse move.
class CComboDropUI : public CControlUI {
 public:
  explicit CComboDropUI(CComboUI* combo) : combo_(combo) {}
  std::u16string_view GetClass() const override { return u"ComboDrop"; }

  void Open() {
    int count = combo_->GetCount();
    // Shows at least one row, even for an empty list, and at most dropMaxItems_. For example, 20
    // items, a maximum of 8 and 24-pixel rows give 8*24+2 = 194 pixels, the 2 being the border.
    int shown = std::max(1, std::min(count, combo_->dropMaxItems_));
    int h = shown * combo_->dropItemHeight_ + 2;
    const Rect& c = combo_->GetPos();
    Size client = manager_->GetClientSize();
    int top = c.bottom;
    // The drop opens below the combo unless that overflows the client area and the space above is
    // large enough; otherwise it stays below, even if it gets clipped.
    if (top + h > client.cy && c.top - h >= 0) top = c.top - h;
    // first_ is reset before ScrollTo, so the current selection is brought into view starting from
    // the top.
    first_ = 0;
    hot_ = combo_->GetCurSel();
    dragging_ = false;
    visibleRows_ = shown;
    SetPos({c.left, top, c.right, top + h});
    ScrollTo(combo_->GetCurSel());
  }

  int Hot() const { return hot_; }
  int FirstShown() const { return first_; }
  int RowsShown() const { return visibleRows_; }
  bool HasScrollBar() const { return combo_->GetCount() > visibleRows_; }
  Rect BarRect() const { return {pos_.right - 1 - kBarWidth, pos_.top + 1, pos_.right - 1, pos_.bottom - 1}; }
  Rect ThumbRect() const {
    Rect bar = BarRect();
    int count = std::max(1, combo_->GetCount());
    // The thumb's length is proportional to the shown share of rows, with a 16-pixel minimum. For
    // example, a 192-pixel bar showing 8 of 32 rows gives a 48-pixel thumb and 144 pixels of
    // travel; first_ 12 of MaxFirst 24 puts the thumb 72 pixels below the bar top.
    int h = std::max(16, bar.Height() * visibleRows_ / count);
    int travel = bar.Height() - h;
    // The MaxFirst check avoids dividing by zero when every row fits.
    int top = bar.top + (MaxFirst() > 0 ? travel * first_ / MaxFirst() : 0);
    return {bar.left + 2, top, bar.right - 2, top + h};
  }

  // The keyboard moves the highlight and keeps it in view.
  void MoveHot(uint32_t key) {
    int count = combo_->GetCount();
    // In an empty list, hot_ is left alone, since there is no range to clamp into.
    if (count == 0) return;
    hot_ = std::clamp(KeyTarget(key, hot_, count, visibleRows_), 0, count - 1);
    ScrollTo(hot_);
    Invalidate();
  }

  void DoEvent(TEventUI& event) override {
    switch (event.Type) {
      case UIEVENT_MOUSEMOVE:
        if (dragging_) {
          Rect bar = BarRect();
          int travel = bar.Height() - ThumbRect().Height();
          // Converts the pointer's movement since the press into rows at MaxFirst/travel rows per
          // pixel, counted from the first_ saved at the press, so the thumb follows the pointer;
          // SetFirst clamps the result.
          if (travel > 0) SetFirst(dragFirst_ + (event.ptMouse.y - dragY_) * MaxFirst() / travel);
          return;
        }
        SetHot(RowAt(event.ptMouse));
        return;
      // Leaving keeps the highlight where it was.
      case UIEVENT_MOUSELEAVE:
        return;
      case UIEVENT_SCROLLWHEEL:
        // wParam is taken as a count of rows; positive values scroll toward the top.
        SetFirst(first_ - static_cast<int>(static_cast<intptr_t>(event.wParam)));
        return;
      case UIEVENT_BUTTONUP:
        dragging_ = false;
        return;
      case UIEVENT_BUTTONDOWN:
      case UIEVENT_DBLCLICK: {
        // On the scroll bar, a press on the thumb starts a drag, and a press above or below it
        // pages by visibleRows_.
        if (HasScrollBar() && BarRect().Contains(event.ptMouse)) {
          Rect thumb = ThumbRect();
          if (thumb.Contains(event.ptMouse)) {
            dragging_ = true;
            dragY_ = event.ptMouse.y;
            dragFirst_ = first_;
          } else {
            SetFirst(first_ + (event.ptMouse.y < thumb.top ? -visibleRows_ : visibleRows_));
          }
          return;
        }
        // The row is found before CloseUp. A click that hits no row closes the list without
        // changing the selection.
        int row = RowAt(event.ptMouse);
        CComboUI* combo = combo_;
        combo->CloseUp();  // may delete nothing: the combo keeps this object
        // Selecting after the close means handlers of the selection notification see the list
        // already closed.
        if (row >= 0) combo->SelectItem(row);
        return;
      }
      default:
        return;
    }
  }

  void DoPaint(CRenderTarget& target, const Rect&) override {
    target.PushClip(pos_);
    target.FillRect(pos_, kDropBkColor);
    const TListInfoUI* info = combo_->GetListInfo();
    FontSpec font = manager_->GetFont(info->font);
    for (int i = 0; i < visibleRows_; ++i) {
      int index = first_ + i;
      CControlUI* item = combo_->GetItemAt(index);
      // Stops early when the shown window runs past the last item.
      if (!item) break;
      Rect row = RowRect(i);
      bool selected = index == combo_->GetCurSel();
      // The selected row keeps its selected background even while hot, and a row that is both gets
      // a border instead. Plain rows fill with 0.
      Color bk = selected ? info->selectedBkColor : (index == hot_ ? info->hotBkColor : 0);
      target.FillRect(row, bk);
      if (index == hot_ && selected) target.DrawBorder(row, 1, kDropBorderColor);
      Color text = info->textColor;
      if (selected && info->selectedTextColor)
        text = info->selectedTextColor;
      else if (index == hot_ && info->hotTextColor)
        text = info->hotTextColor;
      target.DrawText(row.Deflate(info->textPadding), item->GetText(), font, text, info->textStyle);
    }
    if (HasScrollBar()) {
      target.FillRect(BarRect(), kBarTrackColor);
      target.FillRect(ThumbRect(), kBarThumbColor);
    }
    target.DrawBorder(pos_, 1, kDropBorderColor);
    target.PopClip();
  }

 private:
  int MaxFirst() const { return std::max(0, combo_->GetCount() - visibleRows_); }
  void SetFirst(int first) {
    first = std::clamp(first, 0, MaxFirst());
    if (first == first_) return;
    first_ = first;
    Invalidate();
  }
  Rect RowRect(int visibleIndex) const {
    int top = pos_.top + 1 + visibleIndex * combo_->dropItemHeight_;
    int right = HasScrollBar() ? BarRect().left : pos_.right - 1;
    return {pos_.left + 1, top, right, top + combo_->dropItemHeight_};
  }
  int RowAt(Point pt) const {
    if (!pos_.Contains(pt)) return -1;
    if (HasScrollBar() && BarRect().Contains(pt)) return -1;
    // Works out the row from the y offset inside the 1-pixel border; the max keeps a zero item
    // height from dividing by zero.
    int i = (pt.y - pos_.top - 1) / std::max(1, combo_->dropItemHeight_);
    if (i < 0 || i >= visibleRows_) return -1;
    int index = first_ + i;
    return index < combo_->GetCount() ? index : -1;
  }
  void SetHot(int index) {
    if (index < 0 || index == hot_) return;  // the highlight stays where the mouse or keys left it
    hot_ = index;
    Invalidate();
  }
  void ScrollTo(int index) {
    if (index < 0) return;
    // Moves first_ just far enough to show index. For example, with 8 rows shown, first_ 0 and
    // index 10 give first_ 3.
    if (index < first_)
      first_ = index;
    else if (index >= first_ + visibleRows_)
      first_ = index - visibleRows_ + 1;
    // The clamp also pulls first_ back when the list is shorter than the window it would show.
    first_ = std::clamp(first_, 0, MaxFirst());
  }

  // The combo owns this drop through drop_, so the drop never outlives it.
  CComboUI* combo_;
  int first_ = 0;
  int hot_ = -1;
  int visibleRows_ = 1;
  bool dragging_ = false;
  int dragY_ = 0;
  int dragFirst_ = 0;
};

CComboUI::CComboUI() = default;

CComboUI::~CComboUI() {
  // The overlay is cleared only while it still is this combo's drop, so the manager is not left
  // pointing at the drop destroyed with drop_.
  if (drop_ && manager_ && manager_->GetOverlay() == drop_.get()) manager_->SetOverlay(nullptr);
}

void* CComboUI::GetInterface(std::u16string_view name) {
  if (name == u"Combo") return this;
  // Cast explicitly, because with two bases the IListOwnerUI part does not share this's address.
  if (name == u"IListOwner") return static_cast<IListOwnerUI*>(this);
  return CContainerUI::GetInterface(name);
}

bool CComboUI::AddAt(CControlUI* control, int index) {
  // ListModel sees the control only after the container has accepted it.
  if (!CContainerUI::AddAt(control, index)) return false;
  ListModel::Attach(this, items_, curSel_, control, index);
  return true;
}

bool CComboUI::RemoveAt(int index, bool doNotDestroy) {
  CControlUI* control = GetItemAt(index);
  if (!control) return false;
  // Closing first keeps the drop from painting or hitting rows that are being removed.
  if (IsDropped()) CloseUp();
  // Detached before the base call, which may destroy the control.
  ListModel::Detach(items_, curSel_, control, index);
  return CContainerUI::RemoveAt(index, doNotDestroy);
}

void CComboUI::RemoveAll() {
  if (IsDropped()) CloseUp();
  // Every item goes, so there is no selection left to adjust.
  curSel_ = -1;
  CContainerUI::RemoveAll();
  Invalidate();
}

// takeFocus is ignored.
bool CComboUI::SelectItem(int index, bool, bool triggerEvent) {
  return ListModel::Select(this, items_, curSel_, index, triggerEvent);
}

const std::u16string& CComboUI::GetText() const {
  // A static empty string keeps the returned reference valid when nothing is selected.
  static const std::u16string empty;
  CControlUI* item = GetItemAt(curSel_);
  return item ? item->GetText() : empty;
}

int CComboUI::GetDropFirstShown() const { return IsDropped() ? drop_->FirstShown() : 0; }

bool CComboUI::DropShowsScrollBar() const { return IsDropped() && drop_->HasScrollBar(); }

bool CComboUI::IsDropped() const { return drop_ && manager_ && manager_->GetOverlay() == drop_.get(); }

void CComboUI::DropDown() {
  if (!manager_ || IsDropped() || !IsEnabled()) return;
  // Created on first use and kept, so later drops reuse the same object.
  if (!drop_) drop_ = std::make_unique<CComboDropUI>(this);
  // The manager must be set before Open, because Open reads the client size from it.
  drop_->SetManager(manager_, this, false);
  drop_->Open();
  manager_->SetOverlay(drop_.get());
}

void CComboUI::CloseUp() {
  if (IsDropped()) manager_->SetOverlay(nullptr);
  Invalidate();
}

void CComboUI::SetPos(const Rect& rc) {
  // The items are drawn by the drop-down, never in place.
  CControlUI::SetPos(rc);
}

// Hits resolve to the combo itself and never to an item child.
CControlUI* CComboUI::FindControlAt(Point pt) { return CControlUI::FindControlAt(pt); }

void CComboUI::DoPaint(CRenderTarget& target, const Rect& paintRect) {
  CControlUI::DoPaint(target, paintRect);
  if (pos_.Intersect(paintRect).IsEmpty()) return;
  // A small downward triangle at the right edge.
  int cx = pos_.right - 10;
  // Four 1-pixel rows that narrow by one on each side (widths 8, 6, 4 and 2), centred 10 pixels
  // from the right edge and 2 above the middle.
  int cy = pos_.top + pos_.Height() / 2 - 2;
  Color c = IsEnabled() ? kArrowColor : disabledTextColor_;
  target.PushClip(pos_);
  for (int i = 0; i < 4; ++i) target.FillRect({cx - 4 + i, cy + i, cx + 4 - i, cy + i + 1}, c);
  target.PopClip();
}

bool CComboUI::WantsKey(uint32_t key) const {
  switch (key) {
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_HOME:
    case VK_END:
    case VK_SPACE:
    case VK_F4:
      return true;
    case VK_RETURN:
      // Enter is taken only while the list is dropped.
      return IsDropped();
    default:
      return false;
  }
}

FontSpec CComboUI::TextFont() const { return manager_ ? manager_->GetFont(font_) : FontSpec{}; }

void CComboUI::SetEmptyText(TextArg text) {
  emptyText_ = std::u16string(text);
  Invalidate();
}

void CComboUI::PaintText(CRenderTarget& target) {
  const std::u16string& text = GetText();
  FontSpec font = manager_ ? manager_->GetFont(font_) : FontSpec{};
  // Without a selection, the empty text shows in its own colour, even while disabled.
  if (text.empty()) {
    if (!emptyText_.empty())
      target.DrawText(pos_.Deflate(textPadding_), emptyText_, font, emptyTextColor_,
                      DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    return;
  }
  target.DrawText(pos_.Deflate(textPadding_), text, font, IsEnabled() ? textColor_ : disabledTextColor_,
                  DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
}

void CComboUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
      if (!IsEnabled()) return;
      if (IsDropped())
        CloseUp();
      else
        DropDown();
      return;
    case UIEVENT_KILLFOCUS:
      // Losing focus closes the list without changing the selection.
      CloseUp();
      return;
    case UIEVENT_KEYDOWN: {
      if (!IsEnabled()) return;
      uint32_t key = event.chKey;
      if (key == VK_SPACE || key == VK_F4) {
        if (IsDropped())
          CloseUp();
        else
          DropDown();
        return;
      }
      // While dropped, Enter takes the highlight and other keys only move it; the selection
      // changes only on Enter or a click.
      if (IsDropped()) {
        if (key == VK_RETURN) {
          int hot = drop_->Hot();
          CloseUp();
          if (hot >= 0) SelectItem(hot);
        } else {
          drop_->MoveHot(key);
        }
        return;
      }
      int count = GetCount();
      // While closed, keys change the selection directly, paging by dropMaxItems_. For example,
      // Down with nothing selected picks item 0, and End picks the last item.
      if (count > 0) SelectItem(std::clamp(KeyTarget(key, curSel_, count, dropMaxItems_), 0, count - 1));
      return;
    }
    default:
      CControlUI::DoEvent(event);
  }
}

void CComboUI::SetAttribute(TextArg name, TextArg value) {
  Color color;
  Rect rc;
  long long n;
  // SetListInfoAttribute is tried first, so any name it accepts never reaches the combo's own
  // attributes below.
  if (SetListInfoAttribute(&info_, name, value)) {
    Invalidate();
  } else if (name == u"textcolor") {
    if (ParseColor(value, &color)) textColor_ = color;
  } else if (name == u"disabledtextcolor") {
    if (ParseColor(value, &color)) disabledTextColor_ = color;
  } else if (name == u"textpadding") {
    if (ParseRect(value, &rc)) textPadding_ = rc;
  } else if (name == u"font") {
    if (ParseInt(value, &n)) font_ = static_cast<int>(n);
  } else if (name == u"itemheight") {
    // Only positive values are accepted, so the row arithmetic always has a non-zero height.
    if (ParseInt(value, &n) && n > 0) dropItemHeight_ = static_cast<int>(n);
  } else if (name == u"dropitems") {
    if (ParseInt(value, &n) && n > 0) dropMaxItems_ = static_cast<int>(n);
  } else if (name == u"emptytext") {
    SetEmptyText(value);
  } else if (name == u"emptytextcolor") {
    if (ParseColor(value, &color)) emptyTextColor_ = color;
  } else {
    CContainerUI::SetAttribute(name, value);
  }
}

}  // namespace ui
