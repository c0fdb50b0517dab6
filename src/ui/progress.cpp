/*
 * Implements a progress bar on top of the label: the text style defaults to one vertically
 * centred, horizontally centred line, and the part done, from the left edge to a width
 * proportional to the value, is filled with the fore colour or the fore picture. Each setter
 * re-clamps the value or repaints through Invalidate, and the layout attributes min, max, value,
 * forecolor and foreimage are parsed here before any other name falls back to the label.
 */
#include "ui/progress.h"

#include <algorithm>

#include "ui/render.h"
#include "ui/ui_text.h"

namespace ui {

CProgressUI::CProgressUI() { textStyle_ = DT_SINGLELINE | DT_VCENTER | DT_CENTER; }

void* CProgressUI::GetInterface(std::u16string_view name) {
  if (name == u"Progress") return this;
  return CLabelUI::GetInterface(name);
}

// The current value is re-clamped into the new range, e.g. with the range 0 to 100 and value 30,
// SetMinValue(50) raises the value to 50.
void CProgressUI::SetMinValue(int value) {
  min_ = value;
  SetValue(value_);
}

void CProgressUI::SetMaxValue(int value) {
  max_ = value;
  SetValue(value_);
}

void CProgressUI::SetValue(int value) {
  // An empty or inverted range pins the value to min_; an unchanged value returns early so no
  // repaint is queued.
  int v = max_ > min_ ? std::clamp(value, min_, max_) : min_;
  if (v == value_) return;
  value_ = v;
  Invalidate();
}

void CProgressUI::SetForeColor(Color color) {
  foreColor_ = color;
  Invalidate();
}

void CProgressUI::SetForeImage(TextArg image) {
  foreImage_ = image;
  Invalidate();
}

Rect CProgressUI::FillRect() const {
  if (max_ <= min_) return {pos_.left, pos_.top, pos_.left, pos_.bottom};
  // The width is computed in 64 bits so that width times value span cannot overflow; e.g. width
  // 200, range 0 to 100 and value 25 give 200 * 25 / 100 = 50 pixels.
  long long w = static_cast<long long>(pos_.Width()) * (value_ - min_) / (max_ - min_);
  return {pos_.left, pos_.top, pos_.left + static_cast<int>(w), pos_.bottom};
}

void CProgressUI::PaintStatusImage(CRenderTarget& target) {
  Rect fill = FillRect();
  if (fill.IsEmpty()) return;
  if (!foreImage_.empty()) {
    // The picture is stretched over the whole bar and shown only where it is done.
    target.PushClip(fill);
    DrawImage(target, foreImage_);
    target.PopClip();
  } else {
    target.FillRect(fill, foreColor_);
  }
}

void CProgressUI::SetAttribute(TextArg name, TextArg value) {
  long long n;
  Color color;
  if (name == u"min") {
    // A value that does not parse as an integer is ignored and the previous setting stays.
    if (ParseInt(value, &n)) SetMinValue(static_cast<int>(n));
  } else if (name == u"max") {
    if (ParseInt(value, &n)) SetMaxValue(static_cast<int>(n));
  } else if (name == u"value") {
    if (ParseInt(value, &n)) SetValue(static_cast<int>(n));
  } else if (name == u"forecolor") {
    if (ParseColor(value, &color)) SetForeColor(color);
  } else if (name == u"foreimage") {
    SetForeImage(value);
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

}  // namespace ui
