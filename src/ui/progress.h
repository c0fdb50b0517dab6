#pragma once
// A horizontal progress bar: the fore colour or picture fills the part done.
#include "ui/label.h"

namespace ui {

class CProgressUI : public CLabelUI {
 public:
  CProgressUI();
  std::u16string_view GetClass() const override { return u"Progress"; }
  void* GetInterface(std::u16string_view name) override;

  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  void SetMinValue(int value);
  void SetMaxValue(int value);
  int GetValue() const { return value_; }
  // Clamped to the range (0 to 100 unless the layout says otherwise).
  void SetValue(int value);
  void SetForeColor(Color color);
  void SetForeImage(TextArg image);
  // The filled part of the control for the current value.
  Rect FillRect() const;

  void PaintStatusImage(CRenderTarget& target) override;
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  Color foreColor_ = 0xFF2A7AE2;
  std::u16string foreImage_;
};

}  // namespace ui
