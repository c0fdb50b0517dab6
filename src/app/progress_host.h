#pragma once
// What the progress sinks need of the main window. The main window implements it.
//
// Every operation may be called from any thread (a job's worker, the download-engine thread, the
// UI thread). Whatever touches the window, its controls or its filter list is carried over to the
// UI thread, so the window itself is only ever changed there; operations called from one thread take
// effect in the order they were called. The host object stays valid, answering IsWindowAlive() with
// false, for as long as a sink may still call it.
#include <cstdint>

#include "app/message_notify.h"
#include "ui/ui_types.h"

class ProgressHost {
 public:
  // false once the window is gone (the program is closing).
  virtual bool IsWindowAlive() = 0;
  // Posts a message to the window's queue.
  virtual void PostMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam) = 0;
  // Adds a filter at the end of the window's filter list.
  virtual void AddMessageFilter(MessageNotify* filter) = 0;
  // Window timer `id`: WM_TIMER with wParam = id every `periodMs` until killed.
  virtual void SetTimer(uintptr_t id, unsigned periodMs) = 0;
  virtual void KillTimer(uintptr_t id) = 0;
  // Whether the window has a control of this name.
  virtual bool HasControl(const char16_t* name) = 0;
  // Sets a label's text (copied before the call returns) / a progress bar's value.
  virtual void SetControlText(const char16_t* name, const char16_t* text) = 0;
  virtual void SetControlValue(const char16_t* name, int value) = 0;

 protected:
  ~ProgressHost() = default;
};
