/*
 * Implements the button and its option and check-box subclasses. A button tracks hot (pointer over
 * it) and pushed (pressed) from mouse events. Activate sends "click" and runs when a press is
 * released inside the control, or on a key the control wants. The current state picks the
 * background colour, text colour and image, and each falls back to the plain one while its own is
 * unset (zero or empty). An option adds a selected flag that stays exclusive within a named group
 * held by the paint manager, so it must leave that group when destroyed, regrouped or moved to
 * another manager.
 */
#include "ui/button.h"

#include "ui/paint_manager.h"
#include "ui/ui_text.h"

namespace ui {

namespace {
// Side of the square mark drawn by an option that has no images, in pixels.
constexpr int kMarkSize = 12;
constexpr int kMarkRoom = 18;  // the mark and the gap after it
constexpr Color kMarkBorder = 0xFF606060;
constexpr Color kMarkFill = 0xFFFFFFFF;
constexpr Color kMarkTick = 0xFF2A7AE2;
}  // namespace

// ---- button -------------------------------------------------------------------

CButtonUI::CButtonUI() { textStyle_ = DT_SINGLELINE | DT_VCENTER | DT_CENTER; }

void* CButtonUI::GetInterface(std::u16string_view name) {
  if (name == u"Button") return this;
  return CLabelUI::GetInterface(name);
}

bool CButtonUI::Activate() {
  // The result tells COptionUI::Activate whether to go on and change the selection.
  if (!IsVisible() || !IsEnabled()) return false;
  if (manager_) manager_->SendNotify(this, u"click");
  return true;
}

void CButtonUI::SetNormalImage(TextArg image) {
  normalImage_ = image;
  Invalidate();
}
void CButtonUI::SetHotImage(TextArg image) {
  hotImage_ = image;
  Invalidate();
}
void CButtonUI::SetPushedImage(TextArg image) {
  pushedImage_ = image;
  Invalidate();
}
void CButtonUI::SetDisabledImage(TextArg image) {
  disabledImage_ = image;
  Invalidate();
}

void CButtonUI::DoEvent(TEventUI& event) {
  switch (event.Type) {
    case UIEVENT_MOUSEENTER:
      hot_ = true;
      Invalidate();
      return;
    case UIEVENT_MOUSELEAVE:
      hot_ = false;
      Invalidate();
      return;
    // A double click counts as a press, so the second click of a double click activates again on
    // release.
    case UIEVENT_BUTTONDOWN:
    case UIEVENT_DBLCLICK:
      if (!IsEnabled()) return;
      pushed_ = true;
      hot_ = true;
      Invalidate();
      return;
    case UIEVENT_MOUSEMOVE:
      // While the button is pressed, hot follows the pointer. IsPushed (pushed and hot) therefore
      // drops the pushed look when the pointer is dragged out and restores it when the pointer
      // comes back.
      if (pushed_) {
        bool inside = pos_.Contains(event.ptMouse);
        if (inside != hot_) {
          hot_ = inside;
          Invalidate();
        }
      }
      return;
    case UIEVENT_BUTTONUP:
      if (pushed_) {
        pushed_ = false;
        Invalidate();
        // Releasing outside the control cancels the click.
        if (pos_.Contains(event.ptMouse)) Activate();
      }
      return;
    case UIEVENT_KEYDOWN:
      // WantsKey accepts only Space and Enter here; subclasses may accept more keys.
      if (WantsKey(event.chKey)) Activate();
      return;
    default:
      CLabelUI::DoEvent(event);
  }
}

Color CButtonUI::CurrentTextColor() const {
  // Disabled always wins and uses disabledTextColor_. The later checks treat zero as unset, so the
  // order is pushed, then hot, then the normal colour.
  if (!IsEnabled()) return disabledTextColor_;
  if (IsPushed() && pushedTextColor_) return pushedTextColor_;
  if (hot_ && hotTextColor_) return hotTextColor_;
  return textColor_;
}

void CButtonUI::PaintBkColor(CRenderTarget& target) {
  Color c = bkColor_;
  // A disabled button always fills with bkColor_, whatever its hot or pushed state.
  if (IsEnabled()) {
    if (IsPushed() && pushedBkColor_)
      c = pushedBkColor_;
    else if (hot_ && hotBkColor_)
      c = hotBkColor_;
  }
  target.FillRect(pos_, c);
}

void CButtonUI::PaintStatusImage(CRenderTarget& target) {
  const std::u16string* image = &normalImage_;
  // A disabled button without a disabled image keeps the normal image. Pushed is checked before
  // hot because IsPushed already implies hot.
  if (!IsEnabled()) {
    if (!disabledImage_.empty()) image = &disabledImage_;
  } else if (IsPushed() && !pushedImage_.empty()) {
    image = &pushedImage_;
  } else if (hot_ && !hotImage_.empty()) {
    image = &hotImage_;
  }
  DrawImage(target, *image);
}

void CButtonUI::SetAttribute(TextArg name, TextArg value) {
  // Each colour attribute leaves its field unchanged when the value does not parse.
  Color color;
  if (name == u"normalimage")
    SetNormalImage(value);
  else if (name == u"hotimage")
    SetHotImage(value);
  else if (name == u"pushedimage")
    SetPushedImage(value);
  else if (name == u"disabledimage")
    SetDisabledImage(value);
  else if (name == u"hotbkcolor") {
    if (ParseColor(value, &color)) hotBkColor_ = color;
  } else if (name == u"pushedbkcolor") {
    if (ParseColor(value, &color)) pushedBkColor_ = color;
  } else if (name == u"hottextcolor") {
    if (ParseColor(value, &color)) hotTextColor_ = color;
  } else if (name == u"pushedtextcolor") {
    if (ParseColor(value, &color)) pushedTextColor_ = color;
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

// ---- option -------------------------------------------------------------------

COptionUI::COptionUI() { textStyle_ = DT_SINGLELINE | DT_VCENTER | DT_LEFT; }

COptionUI::~COptionUI() {
  // The manager's group holds a pointer to this option, so the option must be removed before it is
  // gone.
  if (manager_ && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
}

void* COptionUI::GetInterface(std::u16string_view name) {
  if (name == u"Option") return this;
  return CButtonUI::GetInterface(name);
}

void COptionUI::SetGroup(TextArg group) {
  // The early return avoids removing the option from a group and adding it straight back.
  if (group_ == group) return;
  if (manager_ && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
  group_ = group;
  if (manager_ && !group_.empty()) {
    manager_->AddOptionGroup(group_, this);
    // Clearing selected_ first lets Selected(true, false) pass its equality check. It then
    // deselects the other members of the new group without sending a notification for this option.
    if (selected_) {
      selected_ = false;
      Selected(true, false);  // the newest selected member wins
    }
  }
}

void COptionUI::SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init) {
  // Leaving the old manager's group has to happen while manager_ still names that manager, that
  // is, before the base call replaces it.
  if (manager_ != manager && manager_ && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
  // This is worked out before the base call, because afterwards manager_ already equals manager
  // and the comparison could no longer be made.
  bool joins = manager && manager != manager_ && !group_.empty();
  CButtonUI::SetManager(manager, parent, init);
  if (joins) manager_->AddOptionGroup(group_, this);
}

void COptionUI::Selected(bool selected, bool triggerEvent) {
  // The early return on an unchanged state also ends the nested calls made while deselecting the
  // other members.
  if (selected_ == selected) return;
  selected_ = selected;
  if (selected && manager_ && !group_.empty()) {
    if (const std::vector<CControlUI*>* members = manager_->GetOptionGroup(group_)) {
      std::vector<CControlUI*> others = *members;  // handlers may change the group
      for (CControlUI* c : others) {
        // Members are stored as plain controls, so GetInterface screens out any member that is not
        // an option.
        auto* option = static_cast<COptionUI*>(c->GetInterface(u"Option"));
        // Each cleared member receives triggerEvent and so sends its own "selectchanged" before
        // this option sends one.
        if (option && option != this && option->IsSelected()) option->Selected(false, triggerEvent);
      }
    }
  }
  if (triggerEvent && manager_) manager_->SendNotify(this, u"selectchanged");
  Invalidate();
}

bool COptionUI::Activate() {
  // The notifier sees the state that was shown before the click.
  if (!CButtonUI::Activate()) return false;
  // A grouped option only selects: clicking one that is already selected sends "click" and changes
  // nothing. An ungrouped option flips its state on each click.
  if (!group_.empty())
    Selected(true);
  else
    Selected(!selected_);
  return true;
}

void COptionUI::SetSelectedImage(TextArg image) {
  selectedImage_ = image;
  Invalidate();
}

void COptionUI::SetSelectedBkColor(Color color) {
  selectedBkColor_ = color;
  Invalidate();
}

Color COptionUI::CurrentTextColor() const {
  // A disabled option skips the selected text colour and takes the disabled colour from the base.
  if (IsEnabled() && selected_ && selectedTextColor_) return selectedTextColor_;
  return CButtonUI::CurrentTextColor();
}

void COptionUI::PaintBkColor(CRenderTarget& target) {
  // The selected background takes precedence over the hot and pushed colours, even while disabled.
  if (selected_ && selectedBkColor_) {
    target.FillRect(pos_, selectedBkColor_);
    return;
  }
  CButtonUI::PaintBkColor(target);
}

void COptionUI::PaintStatusImage(CRenderTarget& target) {
  if (DrawsOwnMark()) {
    // Centres the 12-pixel box vertically, 2 pixels in from the left. For example, an option 24
    // pixels high with its top at 100 gets a box from y 106 to 118.
    int top = pos_.top + (pos_.Height() - kMarkSize) / 2;
    Rect box{pos_.left + 2, top, pos_.left + 2 + kMarkSize, top + kMarkSize};
    target.FillRect(box, kMarkFill);
    target.DrawBorder(box, 1, IsEnabled() ? kMarkBorder : disabledTextColor_);
    // Deflating by 3 on each side leaves a 6-pixel square as the tick.
    if (selected_) target.FillRect(box.Deflate({3, 3, 3, 3}), IsEnabled() ? kMarkTick : disabledTextColor_);
    return;
  }
  if (selected_) {
    // selectedHotImage_ is used only while both selected and hot; otherwise selectedImage_ is
    // used, and failing both, the button's state images.
    if (hot_ && !selectedHotImage_.empty()) {
      DrawImage(target, selectedHotImage_);
      return;
    }
    if (!selectedImage_.empty()) {
      DrawImage(target, selectedImage_);
      return;
    }
  }
  CButtonUI::PaintStatusImage(target);
}

Rect COptionUI::TextRect() const {
  Rect r = CButtonUI::TextRect();
  // The mark spans left+2 to left+14, so the text starts 4 pixels past it.
  if (DrawsOwnMark()) r.left += kMarkRoom;
  return r;
}

void COptionUI::SetAttribute(TextArg name, TextArg value) {
  Color color;
  if (name == u"group")
    SetGroup(value);
  else if (name == u"selected")
    Selected(ParseBool(value, false), false);
  else if (name == u"selectedimage")
    SetSelectedImage(value);
  else if (name == u"selectedhotimage")
    selectedHotImage_ = value;
  else if (name == u"selectedbkcolor") {
    if (ParseColor(value, &color)) SetSelectedBkColor(color);
  } else if (name == u"selectedtextcolor") {
    if (ParseColor(value, &color)) selectedTextColor_ = color;
  } else {
    CButtonUI::SetAttribute(name, value);
  }
}

// A check box answers to "CheckBox", "Option" and "Button", because each level passes unknown
// names up the chain.
void* CCheckBoxUI::GetInterface(std::u16string_view name) {
  if (name == u"CheckBox") return this;
  return COptionUI::GetInterface(name);
}

}  // namespace ui
