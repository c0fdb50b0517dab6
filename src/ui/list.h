#pragma once
// Lists: items that know their owner and index, the plain text item, the composite
// row (a horizontal layout of other controls), and the scrolling list that owns rows.
// The combo (combo.h) owns the same kind of items.
#include "ui/container.h"
#include "ui/label.h"
#include "ui/render.h"

namespace ui {

// How an owner draws its items.
struct TListInfoUI {
  int font = -1;
  uint32_t textStyle = DT_VCENTER | DT_SINGLELINE;
  Rect textPadding{4, 0, 4, 0};
  Color textColor = 0xFF000000;
  Color disabledTextColor = 0xFFA0A0A0;
  Color bkColor = 0;
  Color hotBkColor = 0xFFE8F0FB;
  Color hotTextColor = 0;
  Color selectedBkColor = 0xFFC4DAF5;
  Color selectedTextColor = 0;
};

class IListOwnerUI {
 public:
  virtual ~IListOwnerUI() = default;
  virtual TListInfoUI* GetListInfo() = 0;
  virtual int GetCurSel() const = 0;
  // Selects the item at `index` (-1: none). A change sends "itemselect" with the new
  // index as wParam and the old one as lParam, unless `triggerEvent` is false.
  virtual bool SelectItem(int index, bool takeFocus = false, bool triggerEvent = true) = 0;
};

// Items answer GetInterface(u"ListItem") with this interface.
class IListItemUI {
 public:
  virtual ~IListItemUI() = default;
  virtual int GetIndex() const = 0;
  virtual void SetIndex(int index) = 0;
  virtual IListOwnerUI* GetOwner() const = 0;
  virtual void SetOwner(IListOwnerUI* owner) = 0;
  virtual bool IsSelected() const = 0;
  // Asks the owner to select this item (or marks it when there is no owner yet).
  virtual bool Select(bool select = true, bool triggerEvent = true) = 0;
  // Only the owner calls this, to mirror its selection.
  virtual void SetSelectedState(bool selected) = 0;
};

// The list-item behaviour shared by the two item kinds.
class ListItemState : public IListItemUI {
 public:
  int GetIndex() const override { return index_; }
  void SetIndex(int index) override { index_ = index; }
  IListOwnerUI* GetOwner() const override { return owner_; }
  void SetOwner(IListOwnerUI* owner) override { owner_ = owner; }
  bool IsSelected() const override { return selected_; }
  bool Select(bool select = true, bool triggerEvent = true) override;
  void SetSelectedState(bool selected) override { selected_ = selected; }

 protected:
  void PaintStateBk(CRenderTarget& target, const Rect& rc, Color ownBkColor, bool hot) const;
  Color StateTextColor(bool hot, bool enabled) const;

  int index_ = -1;
  IListOwnerUI* owner_ = nullptr;
  bool selected_ = false;
};

// One line of text with a tag; the item of combos (and of simple lists).
class CListLabelElementUI : public CControlUI, public ListItemState {
 public:
  CListLabelElementUI();
  std::u16string_view GetClass() const override { return u"ListLabelElement"; }
  void* GetInterface(std::u16string_view name) override;
  void DoEvent(TEventUI& event) override;
  void PaintBkColor(CRenderTarget& target) override;
  void PaintText(CRenderTarget& target) override;
  Size EstimateSize(Size available) override;
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  bool hot_ = false;
};

// A row made of other controls; clicking anywhere on it selects it.
class CListContainerElementUI : public CHorizontalLayoutUI, public ListItemState {
 public:
  std::u16string_view GetClass() const override { return u"ListContainerElement"; }
  void* GetInterface(std::u16string_view name) override;
  void DoEvent(TEventUI& event) override;
  void PaintBkColor(CRenderTarget& target) override;
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  bool IsHot() const;
};

class CListUI : public CVerticalLayoutUI, public IListOwnerUI {
 public:
  CListUI();
  std::u16string_view GetClass() const override { return u"List"; }
  void* GetInterface(std::u16string_view name) override;

  bool AddAt(CControlUI* control, int index) override;
  bool RemoveAt(int index, bool doNotDestroy = false) override;
  void RemoveAll() override;

  TListInfoUI* GetListInfo() override { return &info_; }
  int GetCurSel() const override { return curSel_; }
  bool SelectItem(int index, bool takeFocus = false, bool triggerEvent = true) override;

  void SetItemBkColor(Color color);
  void SetItemHotBkColor(Color color);
  void SetItemSelectedBkColor(Color color);
  void SetItemTextColor(Color color);

  // What the list says while it holds no row ("emptytext"), wrapped in its middle.
  void SetEmptyText(TextArg text);
  const std::u16string& GetEmptyText() const { return emptyText_; }
  void DoPaint(CRenderTarget& target, const Rect& paintRect) override;

  void SetAttribute(TextArg name, TextArg value) override;

 private:
  TListInfoUI info_;
  int curSel_ = -1;
  std::u16string emptyText_;
};

// Applies an owner's "item..." attribute to its list info; false when it is not one.
bool SetListInfoAttribute(TListInfoUI* info, std::u16string_view name, std::u16string_view value);
IListItemUI* AsListItem(CControlUI* control);

}  // namespace ui
