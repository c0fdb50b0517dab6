#pragma once
// A read-only block of text of many lines that wraps at the control's width and
// scrolls vertically (wheel and scroll bar), enabled or not.
#include <vector>

#include "ui/container.h"
#include "ui/render.h"

namespace ui {

class CRichEditUI : public CContainerUI {
 public:
  CRichEditUI();
  std::u16string_view GetClass() const override { return u"RichEdit"; }
  void* GetInterface(std::u16string_view name) override;

  void SetText(TextArg text) override;
  // The text is never edited here; the flag is kept for the program's own checks.
  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  void SetTextColor(Color color);
  void SetFont(int id);
  void SetTextPadding(const Rect& padding);
  int GetLineCount() const { return static_cast<int>(lines_.size()); }

  void SetPos(const Rect& rc) override;
  void PaintText(CRenderTarget& target) override;
  void DoPaint(CRenderTarget& target, const Rect& paintRect) override;
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  Rect TextArea() const;
  void Relayout();

  bool readOnly_ = true;
  Color textColor_ = 0xFF000000;
  Color disabledTextColor_ = 0xFF808080;
  int font_ = -1;
  Rect textPadding_{4, 4, 4, 4};
  std::u32string codePoints_;
  std::vector<TextLine> lines_;
  int lineHeight_ = 0;
};

}  // namespace ui
