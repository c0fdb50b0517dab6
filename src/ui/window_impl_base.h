#pragma once
// A kit window whose content is a skin layout drawn by its paint manager; it handles the usual
// messages.
#include <string>
#include <string_view>

#include "ui/control.h"
#include "ui/dialog_builder.h"
#include "ui/paint_manager.h"
#include "ui/ui_types.h"
#include "ui/window.h"

namespace ui {

// A window whose content is a skin layout: builds it on WM_CREATE (custom controls
// through CreateControl), registers itself as notifier, drags by the layout's
// caption area and closes its paint manager's work on destruction.
class WindowImplBase : public CWindowWnd, public INotifyUI, public IDialogBuilderCallback {
 public:
  WindowImplBase() = default;
  ~WindowImplBase() override = default;

  // Skin path of the layout ("zh-CN/menu.xml").
  virtual std::u16string GetSkinFile() = 0;
  CControlUI* CreateControl(std::u16string_view className) override { return nullptr; }
  void Notify(TNotifyUI& msg) override {}
  LResult HandleMessage(uint32_t message, WParam wParam, LParam lParam) override;
  void OnFinalMessage(WindowId window) override {}

  virtual LResult OnCreate(uint32_t message, WParam wParam, LParam lParam, bool& handled);
  virtual LResult OnClose(uint32_t message, WParam wParam, LParam lParam, bool& handled);
  virtual LResult OnDestroy(uint32_t message, WParam wParam, LParam lParam, bool& handled);
  virtual LResult OnKillFocus(uint32_t message, WParam wParam, LParam lParam, bool& handled);
  virtual LResult OnNcHitTest(uint32_t message, WParam wParam, LParam lParam, bool& handled);
  // Messages no other handler took.
  virtual LResult HandleCustomMessage(uint32_t message, WParam wParam, LParam lParam, bool& handled);

  CPaintManagerUI& PaintManager() { return paintManager_; }

 protected:
  CPaintManagerUI paintManager_;
};

// The caption rule of kit windows: inside the layout's caption area, a point over
// no control or over a control that is neither a "Button" nor a "Text" drags the
// window (HTCAPTION); everywhere else it is HTCLIENT.
LResult CaptionHitTest(const CWindowWnd& window, const CPaintManagerUI& manager, LParam screenPoint);

}  // namespace ui
