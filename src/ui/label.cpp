/*
 * CLabelUI draws its text with one DrawText call into TextRect using textStyle_. It picks the
 * colour from the enabled state and the font from the manager's font table, and each setter stores
 * its value and invalidates. SetAttribute maps layout attributes onto those setters and passes
 * unknown names to CControlUI. CTextUI changes only the starting style, to wrapping.
 */
#include "ui/label.h"

#include "ui/paint_manager.h"
#include "ui/ui_text.h"

namespace ui {

CLabelUI::CLabelUI() = default;

void* CLabelUI::GetInterface(std::u16string_view name) {
  if (name == u"Label") return this;
  return CControlUI::GetInterface(name);
}

void CLabelUI::SetTextStyle(uint32_t style) {
  textStyle_ = style;
  Invalidate();
}

void CLabelUI::SetTextColor(Color color) {
  textColor_ = color;
  Invalidate();
}

void CLabelUI::SetDisabledTextColor(Color color) {
  disabledTextColor_ = color;
  Invalidate();
}

void CLabelUI::SetFont(int id) {
  font_ = id;
  Invalidate();
}

void CLabelUI::SetTextPadding(const Rect& padding) {
  textPadding_ = padding;
  Invalidate();
}

// Without a manager the default FontSpec is used. Otherwise the id, -1 unless set, is looked up in
// the manager's table as given.
FontSpec CLabelUI::FontOf(int id) const { return manager_ ? manager_->GetFont(id) : FontSpec{}; }

Color CLabelUI::CurrentTextColor() const { return IsEnabled() ? textColor_ : disabledTextColor_; }

void CLabelUI::PaintText(CRenderTarget& target) {
  if (text_.empty()) return;
  target.DrawText(TextRect(), text_, FontOf(font_), CurrentTextColor(), textStyle_);
}

void CLabelUI::SetAttribute(TextArg name, TextArg value) {
  Color color;
  Rect rc;
  long long n;
  if (name == u"align") {
    // Both horizontal bits are cleared first, so any value other than center or right means left
    // alignment.
    uint32_t s = textStyle_ & ~(DT_CENTER | DT_RIGHT);
    if (EqualsNoCase(value, u"center"))
      s |= DT_CENTER;
    else if (EqualsNoCase(value, u"right"))
      s |= DT_RIGHT;
    SetTextStyle(s);
  } else if (name == u"valign") {
    // "center" and "vcenter" are the same here, and any other value means top alignment.
    uint32_t s = textStyle_ & ~(DT_VCENTER | DT_BOTTOM);
    if (EqualsNoCase(value, u"center") || EqualsNoCase(value, u"vcenter"))
      s |= DT_VCENTER;
    else if (EqualsNoCase(value, u"bottom"))
      s |= DT_BOTTOM;
    SetTextStyle(s);
  } else if (name == u"wordbreak") {
    // DT_SINGLELINE and DT_WORDBREAK are swapped both ways, so the two bits are not set together.
    if (ParseBool(value, false))
      SetTextStyle((textStyle_ & ~DT_SINGLELINE) | DT_WORDBREAK);
    else
      SetTextStyle((textStyle_ & ~DT_WORDBREAK) | DT_SINGLELINE);
  } else if (name == u"prefix") {
    SetTextStyle(ParseBool(value, false) ? textStyle_ | DT_PREFIX : textStyle_ & ~DT_PREFIX);
  } else if (name == u"endellipsis") {
    if (ParseBool(value, false))
      SetTextStyle(textStyle_ | DT_END_ELLIPSIS);
    else
      SetTextStyle(textStyle_ & ~DT_END_ELLIPSIS);
  } else if (name == u"textcolor") {
    if (ParseColor(value, &color)) SetTextColor(color);
  } else if (name == u"disabledtextcolor") {
    if (ParseColor(value, &color)) SetDisabledTextColor(color);
  } else if (name == u"font") {
    if (ParseInt(value, &n)) SetFont(static_cast<int>(n));
  } else if (name == u"textpadding") {
    if (ParseRect(value, &rc)) SetTextPadding(rc);
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

// The whole style is replaced, so a CTextUI starts without DT_VCENTER or DT_SINGLELINE.
CTextUI::CTextUI() { textStyle_ = DT_WORDBREAK; }

void* CTextUI::GetInterface(std::u16string_view name) {
  if (name == u"Text") return this;
  return CLabelUI::GetInterface(name);
}

}  // namespace ui
