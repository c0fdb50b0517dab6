#pragma once
// The combo: a box showing the selected item's text; a click drops down the list of
// its items (text and tag each) over the window.
#include <memory>

#include "ui/container.h"
#include "ui/list.h"

namespace ui {

class CComboDropUI;

class CComboUI : public CContainerUI, public IListOwnerUI {
 public:
  CComboUI();
  ~CComboUI() override;
  std::u16string_view GetClass() const override { return u"Combo"; }
  void* GetInterface(std::u16string_view name) override;

  bool AddAt(CControlUI* control, int index) override;
  bool RemoveAt(int index, bool doNotDestroy = false) override;
  void RemoveAll() override;

  TListInfoUI* GetListInfo() override { return &info_; }
  int GetCurSel() const override { return curSel_; }
  bool SelectItem(int index, bool takeFocus = false, bool triggerEvent = true) override;
  // The selected item's text (empty without a selection).
  const std::u16string& GetText() const override;

  // Tab reaches the combo; Up, Down, Home, End, Page Up and Page Down choose, Space and F4 drop
  // the list down, Enter takes the highlighted item of the dropped list.
  bool IsFocusable() const override { return IsMouseEnabled(); }
  bool WantsKey(uint32_t key) const override;
  // Where the box draws its text, and with which font.
  Rect TextRect() const { return pos_.Deflate(textPadding_); }
  FontSpec TextFont() const;
  // What the box says while no item is chosen, whether or not it holds any ("emptytext").
  void SetEmptyText(TextArg text);
  const std::u16string& GetEmptyText() const { return emptyText_; }

  bool IsDropped() const;
  // The dropped list's first shown item and whether it shows a scroll bar (0 and false when it is
  // not dropped).
  int GetDropFirstShown() const;
  bool DropShowsScrollBar() const;
  void DropDown();
  void CloseUp();
  int GetDropItemHeight() const { return dropItemHeight_; }

  void SetPos(const Rect& rc) override;
  CControlUI* FindControlAt(Point pt) override;
  void DoPaint(CRenderTarget& target, const Rect& paintRect) override;
  void PaintText(CRenderTarget& target) override;
  void DoEvent(TEventUI& event) override;
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  TListInfoUI info_;
  int curSel_ = -1;
  Color textColor_ = 0xFF000000;
  Color disabledTextColor_ = 0xFFA0A0A0;
  Rect textPadding_{4, 0, 20, 0};
  int font_ = -1;
  int dropItemHeight_ = 24;
  int dropMaxItems_ = 8;
  Color emptyTextColor_ = 0xFF718096;
  std::u16string emptyText_;
  std::unique_ptr<CComboDropUI> drop_;
  friend class CComboDropUI;
};

}  // namespace ui
