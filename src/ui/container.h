#pragma once
// Containers: the plain container (children stacked on its whole area), vertical and
// horizontal layouts, and the tab layout that shows one child at a time.
#include <vector>

#include "ui/control.h"

namespace ui {

class CContainerUI : public CControlUI {
 public:
  CContainerUI() = default;
  ~CContainerUI() override;

  std::u16string_view GetClass() const override { return u"Container"; }
  void* GetInterface(std::u16string_view name) override;

  int GetCount() const { return static_cast<int>(items_.size()); }
  CControlUI* GetItemAt(int index) const;
  int GetItemIndex(const CControlUI* control) const;
  virtual bool Add(CControlUI* control);
  virtual bool AddAt(CControlUI* control, int index);
  // Takes the control out of the container and deletes it (later, when an event
  // is being handled), unless `doNotDestroy` or auto-destroy is off.
  virtual bool Remove(CControlUI* control, bool doNotDestroy = false);
  virtual bool RemoveAt(int index, bool doNotDestroy = false);
  virtual void RemoveAll();
  void SetAutoDestroy(bool autoDestroy) { autoDestroy_ = autoDestroy; }

  const Rect& GetInset() const { return inset_; }
  void SetInset(const Rect& inset);
  int GetChildPadding() const { return childPadding_; }
  void SetChildPadding(int padding);

  // Vertical scrolling when the children need more height than there is.
  void EnableScrollBar(bool vertical);
  bool IsScrollBarEnabled() const { return vscrollEnabled_; }
  bool IsScrollBarShown() const { return scrollShown_; }
  int GetScrollPos() const { return scrollPos_; }
  int GetScrollRange() const { return scrollRange_; }
  void SetScrollPos(int pos);
  // Scrolls so that the child is fully in view.
  void EnsureVisible(CControlUI* child);

  void SetManager(CPaintManagerUI* manager, CControlUI* parent, bool init = true) override;
  CControlUI* FindControl(const FindControlTest& test, unsigned flags) override;
  CControlUI* FindControlAt(Point pt) override;
  void SetPos(const Rect& rc) override;
  void DoPaint(CRenderTarget& target, const Rect& paintRect) override;
  void DoEvent(TEventUI& event) override;
  void SetAttribute(TextArg name, TextArg value) override;

 protected:
  // Inner area for the children: the position less the inset and the scroll bar.
  Rect ItemArea() const;
  Rect ScrollBarRect() const;
  Rect ThumbRect() const;
  // Positions floating children relative to the container.
  void PlaceFloat(CControlUI* child);
  // Records the content height after a layout pass and returns whether the scroll
  // bar must be shown (a layout that changes it runs again).
  bool UpdateScroll(int contentHeight, int viewHeight);
  void PaintScrollBar(CRenderTarget& target);
  // Places the children one after another, top to bottom or left to right: fixed
  // sizes first, the rest shared by those without one.
  void LayoutLine(bool vertical);
  bool HandleScrollEvent(TEventUI& event);

  std::vector<CControlUI*> items_;
  bool autoDestroy_ = true;
  Rect inset_;
  int childPadding_ = 0;
  bool vscrollEnabled_ = false;
  bool scrollShown_ = false;
  int scrollPos_ = 0;
  int scrollRange_ = 0;
  bool draggingThumb_ = false;
  int dragStartY_ = 0;
  int dragStartPos_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
 public:
  std::u16string_view GetClass() const override { return u"VerticalLayout"; }
  void* GetInterface(std::u16string_view name) override;
  void SetPos(const Rect& rc) override;
};

class CHorizontalLayoutUI : public CContainerUI {
 public:
  std::u16string_view GetClass() const override { return u"HorizontalLayout"; }
  void* GetInterface(std::u16string_view name) override;
  void SetPos(const Rect& rc) override;
};

class CTabLayoutUI : public CContainerUI {
 public:
  std::u16string_view GetClass() const override { return u"TabLayout"; }
  void* GetInterface(std::u16string_view name) override;
  bool Add(CControlUI* control) override;
  bool AddAt(CControlUI* control, int index) override;
  bool Remove(CControlUI* control, bool doNotDestroy = false) override;
  void RemoveAll() override;
  int GetCurSel() const { return curSel_; }
  // Shows the child at `index` and hides the others. False for an index out of range.
  bool SelectItem(int index);
  bool SelectItem(CControlUI* control);
  void SetAttribute(TextArg name, TextArg value) override;

 private:
  void ApplySelection();
  int curSel_ = 0;
};

}  // namespace ui
