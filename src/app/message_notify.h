#pragma once
// A filter of the main window's messages. The window offers every message to its filters after its
// own handling (on the UI thread), and releases a filter when WM_PROGRESS_DONE names it.
#include <cstdint>

#include "ui/ui_types.h"

class MessageNotify {
 public:
  virtual void OnMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam) = 0;
  // The serial id the window matches filters by.
  virtual int GetId() = 0;
  // Gives up the window's share of the filter; the filter may be gone when this returns.
  virtual void Release() = 0;

 protected:
  ~MessageNotify() = default;
};
