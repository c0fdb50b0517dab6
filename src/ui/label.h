#pragma once
// Text controls: the label (one line by default) and the text (wrapping).
#include "ui/control.h"
#include "ui/render.h"

namespace ui {

class CLabelUI : public CControlUI {
 public:
  CLabelUI();
  std::u16string_view GetClass() const override { return u"Label"; }
  void* GetInterface(std::u16string_view name) override;

  // DT_* bits: alignment, DT_SINGLELINE, DT_WORDBREAK, DT_END_ELLIPSIS.
  uint32_t GetTextStyle() const { return textStyle_; }
  void SetTextStyle(uint32_t style);
  Color GetTextColor() const { return textColor_; }
  void SetTextColor(Color color);
  Color GetDisabledTextColor() const { return disabledTextColor_; }
  void SetDisabledTextColor(Color color);
  int GetFont() const { return font_; }
  void SetFont(int id);
  // Room kept free between the control's edges and its text (left, top, right, bottom).
  const Rect& GetTextPadding() const { return textPadding_; }
  void SetTextPadding(const Rect& padding);

  // Where the text is drawn: the control less its text padding (and whatever a subclass keeps).
  virtual Rect TextRect() const { return pos_.Deflate(textPadding_); }
  // The font the text is drawn in.
  FontSpec TextFont() const { return FontOf(font_); }

  void PaintText(CRenderTarget& target) override;
  void SetAttribute(TextArg name, TextArg value) override;

 protected:
  FontSpec FontOf(int id) const;
  // The colour the text is drawn in now (subclasses add hot and selected states).
  virtual Color CurrentTextColor() const;

  uint32_t textStyle_ = DT_VCENTER | DT_SINGLELINE;
  Color textColor_ = 0xFF000000;
  Color disabledTextColor_ = 0xFFA0A0A0;
  int font_ = -1;
  Rect textPadding_;
};

class CTextUI : public CLabelUI {
 public:
  CTextUI();
  std::u16string_view GetClass() const override { return u"Text"; }
  void* GetInterface(std::u16string_view name) override;
};

}  // namespace ui
