/*
 * Keeps item indexes, owner links and the owner's current selection consistent as items come and
 * go. It works directly on the owner's item vector and selection index, both passed by reference.
 * Attach runs after an insertion and Detach before a removal. Select moves the selected mark from
 * one item to another and reports the change through the owner's manager.
 */
#include "ui/list_model.h"

#include "ui/paint_manager.h"

namespace ui {

namespace {
// Yields null when the control does not answer "IListOwner", so the attached item is left with a
// null owner.
IListOwnerUI* OwnerOf(CControlUI* ownerControl) {
  return static_cast<IListOwnerUI*>(ownerControl->GetInterface(u"IListOwner"));
}
}  // namespace

void ListModel::Attach(CControlUI* ownerControl, std::vector<CControlUI*>& items, int& curSel, CControlUI* control,
                       int index) {
  IListItemUI* item = AsListItem(control);
  // The loop starts at `index`, so the new item is numbered too, along with every item shifted
  // right by the insertion.
  for (size_t i = static_cast<size_t>(index); i < items.size(); ++i) {
    if (IListItemUI* it = AsListItem(items[i])) it->SetIndex(static_cast<int>(i));
  }
  // The selected item moved one place right if it sat at or after the insertion point. For
  // example, with curSel 2 and an insert at 1, curSel becomes 3.
  if (curSel != -1 && curSel >= index) ++curSel;
  if (!item) return;
  item->SetOwner(OwnerOf(ownerControl));
  // An item that was marked before insertion takes over the selection, without an "itemselect"
  // notification. Its own mark is cleared first so that only Select sets it.
  if (item->IsSelected()) {
    item->SetSelectedState(false);
    Select(ownerControl, items, curSel, index, false);
  }
}

void ListModel::Detach(std::vector<CControlUI*>& items, int& curSel, CControlUI* control, int index) {
  if (IListItemUI* item = AsListItem(control)) {
    item->SetOwner(nullptr);
    item->SetSelectedState(false);
    item->SetIndex(-1);
  }
  // This runs before the removal, so the items after `index` are still in place and each moves
  // down by one.
  for (size_t i = static_cast<size_t>(index) + 1; i < items.size(); ++i) {
    if (IListItemUI* it = AsListItem(items[i])) it->SetIndex(static_cast<int>(i) - 1);
  }
  // For example, with curSel 4 and removal at 2, curSel becomes 3. With curSel 2 it becomes -1,
  // and with curSel 1 it stays.
  if (curSel == index)
    curSel = -1;
  else if (curSel > index)
    --curSel;
}

bool ListModel::Select(CControlUI* ownerControl, std::vector<CControlUI*>& items, int& curSel, int index,
                       bool triggerEvent) {
  // -1 is accepted and means no selection. Any other value outside the vector fails.
  if (index < -1 || index >= static_cast<int>(items.size())) return false;
  // A control that is not a list item cannot be selected.
  if (index >= 0 && !AsListItem(items[static_cast<size_t>(index)])) return false;
  // Selecting the current item again succeeds without repainting or sending a notification.
  if (index == curSel) return true;
  int old = curSel;
  if (old >= 0) {
    if (IListItemUI* it = AsListItem(items[static_cast<size_t>(old)])) it->SetSelectedState(false);
    items[static_cast<size_t>(old)]->Invalidate();
  }
  curSel = index;
  if (index >= 0) {
    AsListItem(items[static_cast<size_t>(index)])->SetSelectedState(true);
    items[static_cast<size_t>(index)]->Invalidate();
  }
  ownerControl->Invalidate();
  // The notification needs a manager; a detached owner changes its selection silently.
  if (triggerEvent && ownerControl->GetManager()) {
    ownerControl->GetManager()->SendNotify(ownerControl, u"itemselect",
                                           static_cast<WParam>(static_cast<intptr_t>(index)), static_cast<LParam>(old));
  }
  return true;
}

}  // namespace ui
