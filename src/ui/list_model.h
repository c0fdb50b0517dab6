#pragma once
// Selection and index book-keeping shared by the owners of list items (list, combo).
#include <vector>

#include "ui/list.h"

namespace ui {

constexpr int kListItemDefaultHeight = 24;

struct ListModel {
  // After `control` was inserted at `index`: owner and indexes set, the selection
  // kept on the same item; an item that came marked as selected becomes the selection.
  static void Attach(CControlUI* ownerControl, std::vector<CControlUI*>& items, int& curSel, CControlUI* control,
                     int index);
  // Before the item at `index` is taken out; removing the selected item leaves none.
  static void Detach(std::vector<CControlUI*>& items, int& curSel, CControlUI* control, int index);
  static bool Select(CControlUI* ownerControl, std::vector<CControlUI*>& items, int& curSel, int index,
                     bool triggerEvent);
};

}  // namespace ui
