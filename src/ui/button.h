#pragma once
// Clickable controls: the button, the option (radio-like within its group, a toggle
// without one) and the check box.
#include "ui/label.h"

namespace ui {

class CButtonUI : public CLabelUI {
 public:
  CButtonUI();
  std::u16string_view GetClass() const override { return u"Button"; }
  void* GetInterface(std::u16string_view name) override;

  // What a click does: sends "click". False when the button is hidden or disabled.
  virtual bool Activate();
  // Tab reaches buttons; Space and Enter press the focused one.
  bool IsFocusable() const override { return IsMouseEnabled(); }
  bool WantsKey(uint32_t key) const override { return key == VK_SPACE || key == VK_RETURN; }

  bool IsHot() const { return hot_; }
  bool IsPushed() const { return pushed_ && hot_; }

  void SetNormalImage(TextArg image);
  void SetHotImage(TextArg image);
  void SetPushedImage(TextArg image);
  void SetDisabledImage(TextArg image);
  const std::u16string& GetNormalImage() const { return normalImage_; }

  void DoEvent(TEventUI& event) override;
  void PaintBkColor(CRenderTarget& target) override;
  void PaintStatusImage(CRenderTarget& target) override;
  void SetAttribute(TextArg name, TextArg value) override;

 protected:
  Color CurrentTextColor() const override;

  bool hot_ = false;
  bool pushed_ = false;
  std::u16string normalImage_;
  std::u16string hotImage_;
  std::u16string pushedImage_;
  std::u16string disabledImage_;
  Color hotBkColor_ = 0;
  Color pushedBkColor_ = 0;
  Color hotTextColor_ = 0;
  Color pushedTextColor_ = 0;
};

class COptionUI : public CButtonUI {
 public:
  COptionUI();
  ~COptionUI() override;
  std::u16string_view GetClass() const override { return u"Option"; }
  void* GetInterface(std::u16string_view name) override;

  const std::u16string& GetGroup() const { return group_; }
  void SetGroup(TextArg group);
  bool IsSelected() const { return selected_; }
  // Selecting a grouped option clears the others of its group. With
  // `triggerEvent`, a change sends "selectchanged".
  virtual void Selected(bool selected, bool triggerEvent = true);
  // Sends "click" first, then toggles (or selects, when grouped).
  bool Activate() override;

  void SetSelectedImage(TextArg image);
  void SetSelectedBkColor(Color color);

  void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
  void PaintBkColor(CRenderTarget& target) override;
  void PaintStatusImage(CRenderTarget& target) override;
  Rect TextRect() const override;
  void SetAttribute(TextArg name, TextArg value) override;

 protected:
  Color CurrentTextColor() const override;
  // Without pictures the option draws a small box of its own at its left.
  bool DrawsOwnMark() const { return normalImage_.empty() && selectedImage_.empty(); }

  std::u16string group_;
  bool selected_ = false;
  std::u16string selectedImage_;
  std::u16string selectedHotImage_;
  Color selectedBkColor_ = 0;
  Color selectedTextColor_ = 0;
};

class CCheckBoxUI : public COptionUI {
 public:
  std::u16string_view GetClass() const override { return u"CheckBox"; }
  void* GetInterface(std::u16string_view name) override;
  bool GetCheck() const { return IsSelected(); }
  void SetCheck(bool check, bool triggerEvent = true) { Selected(check, triggerEvent); }
};

}  // namespace ui
