/*
 * Shows a text as wrapped lines of code points in a vertically scrolling container. Setting the
 * text, font or padding, or a new position, reruns the layout. The layout measures with the
 * manager's font, splits the code points into lines at the text width and passes the content
 * height to the scroll logic. Painting then draws only the lines that meet the clip, shifted by
 * the scroll position. No layout happens until the control has a non-empty position.
 */
#include "ui/rich_edit.h"

#include "ui/paint_manager.h"
#include "ui/ui_text.h"

namespace ui {

CRichEditUI::CRichEditUI() {
  // Vertical scrolling is on from the start and the background is opaque white.
  vscrollEnabled_ = true;
  bkColor_ = 0xFFFFFFFF;
}

void* CRichEditUI::GetInterface(std::u16string_view name) {
  if (name == u"RichEdit") return this;
  return CContainerUI::GetInterface(name);
}

void CRichEditUI::SetText(TextArg text) {
  text_ = text;
  codePoints_.clear();
  // Carriage returns are dropped, so "a\r\nb" lays out as "a\nb", and each tab becomes one space;
  // these code points, not text_, are what is laid out and drawn.
  for (char32_t c : ToCodePoints(text_)) {
    if (c == U'\r') continue;
    codePoints_ += c == U'\t' ? U' ' : c;
  }
  // A new text always starts at the top.
  scrollPos_ = 0;
  Relayout();
  Invalidate();
}

void CRichEditUI::SetTextColor(Color color) {
  textColor_ = color;
  Invalidate();
}

void CRichEditUI::SetFont(int id) {
  font_ = id;
  Relayout();
  Invalidate();
}

void CRichEditUI::SetTextPadding(const Rect& padding) {
  textPadding_ = padding;
  Relayout();
  Invalidate();
}

Rect CRichEditUI::TextArea() const { return ItemArea().Deflate(textPadding_); }

void CRichEditUI::Relayout() {
  if (pos_.IsEmpty()) return;
  TextMetrics metrics(manager_ ? manager_->GetFont(font_) : FontSpec{});
  lineHeight_ = metrics.LineHeight();
  // Laying out may show the scroll bar, which narrows the text: a second pass then.
  for (int pass = 0; pass < 2; ++pass) {
    Rect area = TextArea();
    lines_ = metrics.Layout(codePoints_, area.Width(), true);
    // Content height counts the top and bottom padding: 10 lines of 16 pixels with padding 4 gives
    // 168, compared against the item area's height.
    int content = lineHeight_ * static_cast<int>(lines_.size()) + textPadding_.top + textPadding_.bottom;
    // A true result means the scroll bar changed and the text width with it, so the lines are laid
    // out once more; there are at most two passes.
    if (!UpdateScroll(content, ItemArea().Height())) break;
  }
}

void CRichEditUI::SetPos(const Rect& rc) {
  CControlUI::SetPos(rc);
  Relayout();
}

void CRichEditUI::DoPaint(CRenderTarget& target, const Rect& paintRect) {
  if (pos_.Intersect(paintRect).IsEmpty()) return;
  CControlUI::DoPaint(target, paintRect);
  target.PushClip(pos_);
  PaintScrollBar(target);
  target.PopClip();
}

void CRichEditUI::PaintText(CRenderTarget& target) {
  if (lines_.empty() || lineHeight_ <= 0) return;
  FontSpec font = manager_ ? manager_->GetFont(font_) : FontSpec{};
  Rect area = TextArea();
  Color color = IsEnabled() ? textColor_ : disabledTextColor_;
  target.PushClip(ItemArea());
  // Lines start scrollPos_ above the text area's top: with top 4, scroll 45 and line height 20,
  // the first line sits at -41 and the third at -1.
  int y = area.top - scrollPos_;
  for (const TextLine& line : lines_) {
    // Lines wholly above or below the current clip, and empty lines, are not drawn.
    if (y + lineHeight_ > target.Clip().top && y < target.Clip().bottom && line.end > line.begin) {
      std::u32string_view part = std::u32string_view(codePoints_).substr(line.begin, line.end - line.begin);
      // The slice goes through UTF-8 to become the UTF-16 text that DrawTextLine takes.
      target.DrawTextLine(area.left, y, FromUtf8(ToUtf8(part)), font, color);
    }
    y += lineHeight_;
  }
  target.PopClip();
}

void CRichEditUI::SetAttribute(TextArg name, TextArg value) {
  Color color;
  Rect rc;
  long long n;
  if (name == u"readonly") {
    SetReadOnly(ParseBool(value, true));
  } else if (name == u"textcolor") {
    // A value that fails to parse leaves the setting unchanged; unknown names go on to the
    // container.
    if (ParseColor(value, &color)) SetTextColor(color);
  } else if (name == u"disabledtextcolor") {
    if (ParseColor(value, &color)) disabledTextColor_ = color;
  } else if (name == u"font") {
    if (ParseInt(value, &n)) SetFont(static_cast<int>(n));
  } else if (name == u"textpadding") {
    if (ParseRect(value, &rc)) SetTextPadding(rc);
  } else {
    CContainerUI::SetAttribute(name, value);
  }
}

}  // namespace ui
