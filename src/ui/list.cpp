/*
 * List controls share selection and item colours through the owner interface. The two item classes
 * paint and select through ListItemState, which holds an owner, an index and a selected flag, and
 * they read colours, font, padding and alignment from the owner's TListInfoUI. CListUI is a
 * vertical layout that passes item insertion, removal and selection to ListModel together with its
 * items_ and curSel_, then scrolls a newly selected item into view; when it has no children it
 * draws emptyText_ in the middle. SetListInfoAttribute turns the item attributes of a layout into
 * TListInfoUI fields.
 */
#include "ui/list.h"

#include "ui/list_model.h"
#include "ui/paint_manager.h"
#include "ui/ui_text.h"

namespace ui {

namespace {
constexpr Color kEmptyTextColor = 0xFF718096;
}  // namespace

IListItemUI* AsListItem(CControlUI* control) {
  // Gives null for a null control, and whatever the control returns when asked for "ListItem".
  return control ? static_cast<IListItemUI*>(control->GetInterface(u"ListItem")) : nullptr;
}

// Returns false for names it does not know, so the caller can pass them on. A value that fails to
// parse still counts as handled and leaves the field unchanged.
bool SetListInfoAttribute(TListInfoUI* info, std::u16string_view name, std::u16string_view value) {
  Color color;
  Rect rc;
  long long n;
  if (name == u"itemfont") {
    if (ParseInt(value, &n)) info->font = static_cast<int>(n);
  } else if (name == u"itemtextcolor") {
    if (ParseColor(value, &color)) info->textColor = color;
  } else if (name == u"itemdisabledtextcolor") {
    if (ParseColor(value, &color)) info->disabledTextColor = color;
  } else if (name == u"itembkcolor") {
    if (ParseColor(value, &color)) info->bkColor = color;
  } else if (name == u"itemhotbkcolor") {
    if (ParseColor(value, &color)) info->hotBkColor = color;
  } else if (name == u"itemhottextcolor") {
    if (ParseColor(value, &color)) info->hotTextColor = color;
  } else if (name == u"itemselectedbkcolor") {
    if (ParseColor(value, &color)) info->selectedBkColor = color;
  } else if (name == u"itemselectedtextcolor") {
    if (ParseColor(value, &color)) info->selectedTextColor = color;
  } else if (name == u"itemtextpadding") {
    if (ParseRect(value, &rc)) info->textPadding = rc;
  } else if (name == u"itemalign") {
    // Any value other than center or right means left alignment.
    info->textStyle &= ~(DT_CENTER | DT_RIGHT);
    if (EqualsNoCase(value, u"center"))
      info->textStyle |= DT_CENTER;
    else if (EqualsNoCase(value, u"right"))
      info->textStyle |= DT_RIGHT;
  } else {
    return false;
  }
  return true;
}

// ---- item state -----------------------------------------------------------------

bool ListItemState::Select(bool select, bool triggerEvent) {
  // An item without an owner just stores the flag.
  if (!owner_) {
    selected_ = select;
    return true;
  }
  // With an owner, selection goes through the owner's SelectItem. Deselecting clears the owner's
  // selection only when this item is its current one; otherwise nothing changes and true is
  // returned.
  if (select) return owner_->SelectItem(index_, false, triggerEvent);
  if (selected_ && owner_->GetCurSel() == index_) return owner_->SelectItem(-1, false, triggerEvent);
  return true;
}

void ListItemState::PaintStateBk(CRenderTarget& target, const Rect& rc, Color ownBkColor, bool hot) const {
  // The owner's item colour, the item's own, then the state colour over them (a
  // transparent state colour leaves the item as it is).
  const TListInfoUI* info = owner_ ? owner_->GetListInfo() : nullptr;
  if (info) target.FillRect(rc, info->bkColor);
  target.FillRect(rc, ownBkColor);
  // Without an owner, only the item's own colour is painted.
  if (!info) return;
  if (selected_)
    target.FillRect(rc, info->selectedBkColor);
  else if (hot)
    target.FillRect(rc, info->hotBkColor);
}

// Disabled text wins over every other state. A selected or hot colour of zero counts as unset and
// falls through to the plain text colour. Without an owner the result is 0xFF000000.
Color ListItemState::StateTextColor(bool hot, bool enabled) const {
  if (!owner_) return 0xFF000000;
  const TListInfoUI* info = owner_->GetListInfo();
  if (!enabled) return info->disabledTextColor;
  if (selected_ && info->selectedTextColor) return info->selectedTextColor;
  if (hot && info->hotTextColor) return info->hotTextColor;
  return info->textColor;
}

// ---- label item -----------------------------------------------------------------

CListLabelElementUI::CListLabelElementUI() = default;

void* CListLabelElementUI::GetInterface(std::u16string_view name) {
  if (name == u"ListLabelElement") return this;
  if (name == u"ListItem") return static_cast<IListItemUI*>(this);
  return CControlUI::GetInterface(name);
}

void CListLabelElementUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    case UIEVENT_MOUSEENTER:
      // Hot state follows the mouse entering and leaving, and only triggers a repaint.
      hot_ = true;
      Invalidate();
      return;
    case UIEVENT_MOUSELEAVE:
      hot_ = false;
      Invalidate();
      return;
    case UIEVENT_BUTTONDOWN:
      if (IsEnabled()) Select();
      return;
    case UIEVENT_DBLCLICK:
      if (IsEnabled()) {
        Select();
        // The owner's window learns of the double click (its list, or the item without one).
        if (manager_) manager_->SendNotify(this, u"itemactivate");
      }
      return;
    default:
      CControlUI::DoEvent(event);
  }
}

void CListLabelElementUI::PaintBkColor(CRenderTarget& target) { PaintStateBk(target, pos_, bkColor_, hot_); }

void CListLabelElementUI::PaintText(CRenderTarget& target) {
  if (text_.empty()) return;
  // An item without an owner uses a default TListInfoUI, so its text is still drawn with the
  // default font, padding and style.
  TListInfoUI fallback;
  const TListInfoUI* info = owner_ ? owner_->GetListInfo() : &fallback;
  FontSpec font = manager_ ? manager_->GetFont(info->font) : FontSpec{};
  target.DrawText(pos_.Deflate(info->textPadding), text_, font, StateTextColor(hot_, IsEnabled()), info->textStyle);
}

Size CListLabelElementUI::EstimateSize(Size available) {
  Size s = CControlUI::EstimateSize(available);
  // A height of 0 from the base estimate becomes the default item height.
  if (s.cy == 0) s.cy = kListItemDefaultHeight;
  return s;
}

void CListLabelElementUI::SetAttribute(TextArg name, TextArg value) {
  // The selected attribute calls Select with triggerEvent false.
  if (name == u"selected")
    Select(ParseBool(value, false), false);
  else
    CControlUI::SetAttribute(name, value);
}

// ---- composite row --------------------------------------------------------------

void* CListContainerElementUI::GetInterface(std::u16string_view name) {
  if (name == u"ListContainerElement") return this;
  if (name == u"ListItem") return static_cast<IListItemUI*>(this);
  return CHorizontalLayoutUI::GetInterface(name);
}

// The row counts as hot when the hovered control is the row or any control inside it, so hovering
// a child keeps the row highlighted.
bool CListContainerElementUI::IsHot() const {
  if (!manager_) return false;
  for (CControlUI* c = manager_->GetHover(); c; c = c->GetParent()) {
    if (c == this) return true;
  }
  return false;
}

void CListContainerElementUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    // Both single and double clicks select the row. These events are not passed to the layout, and
    // no itemactivate is sent.
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
      if (IsEnabled()) Select();
      return;
    default:
      CHorizontalLayoutUI::DoEvent(event);
  }
}

void CListContainerElementUI::PaintBkColor(CRenderTarget& target) { PaintStateBk(target, pos_, bkColor_, IsHot()); }

void CListContainerElementUI::SetAttribute(TextArg name, TextArg value) {
  if (name == u"selected")
    Select(ParseBool(value, false), false);
  else
    CHorizontalLayoutUI::SetAttribute(name, value);
}

// ---- list -----------------------------------------------------------------------

CListUI::CListUI() { vscrollEnabled_ = true; }

void* CListUI::GetInterface(std::u16string_view name) {
  if (name == u"List") return this;
  if (name == u"IListOwner") return static_cast<IListOwnerUI*>(this);
  return CVerticalLayoutUI::GetInterface(name);
}

bool CListUI::AddAt(CControlUI* control, int index) {
  // The layout adds the control first; ListModel attaches it only when that succeeded.
  if (!CVerticalLayoutUI::AddAt(control, index)) return false;
  ListModel::Attach(this, items_, curSel_, control, index);
  return true;
}

bool CListUI::RemoveAt(int index, bool doNotDestroy) {
  CControlUI* control = GetItemAt(index);
  if (!control) return false;
  // The model is updated before the layout removes the control, which may destroy it.
  ListModel::Detach(items_, curSel_, control, index);
  return CVerticalLayoutUI::RemoveAt(index, doNotDestroy);
}

void CListUI::RemoveAll() {
  // The selection is reset before the layout removes every child.
  curSel_ = -1;
  CVerticalLayoutUI::RemoveAll();
}

bool CListUI::SelectItem(int index, bool takeFocus, bool triggerEvent) {
  if (!ListModel::Select(this, items_, curSel_, index, triggerEvent)) return false;
  // The item is scrolled into view only when the model accepted the selection and the index is not
  // -1.
  if (index >= 0) EnsureVisible(GetItemAt(index));
  return true;
}

void CListUI::SetItemBkColor(Color color) {
  info_.bkColor = color;
  Invalidate();
}

void CListUI::SetItemHotBkColor(Color color) {
  info_.hotBkColor = color;
  Invalidate();
}

void CListUI::SetItemSelectedBkColor(Color color) {
  info_.selectedBkColor = color;
  Invalidate();
}

void CListUI::SetItemTextColor(Color color) {
  info_.textColor = color;
  Invalidate();
}

void CListUI::SetEmptyText(TextArg text) {
  emptyText_ = std::u16string(text);
  Invalidate();
}

void CListUI::DoPaint(CRenderTarget& target, const Rect& paintRect) {
  CVerticalLayoutUI::DoPaint(target, paintRect);
  // The empty text is drawn over the layout only when there are no children, the text is not empty
  // and there is a manager. It sits inside the inset plus 24 pixels on each side and is clipped to
  // the control.
  if (GetCount() > 0 || emptyText_.empty() || !manager_) return;
  Rect area = pos_.Deflate(inset_).Deflate({24, 24, 24, 24});
  target.PushClip(pos_);
  target.DrawText(area, emptyText_, manager_->GetFont(info_.font), kEmptyTextColor,
                  DT_CENTER | DT_VCENTER | DT_WORDBREAK);
  target.PopClip();
}

void CListUI::SetAttribute(TextArg name, TextArg value) {
  // Item attributes are tried first, then emptytext, then the layout's own attributes.
  if (SetListInfoAttribute(&info_, name, value)) {
    Invalidate();
    return;
  }
  if (name == u"emptytext") {
    SetEmptyText(value);
    return;
  }
  CVerticalLayoutUI::SetAttribute(name, value);
}

}  // namespace ui
