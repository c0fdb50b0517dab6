#pragma once
// The settings menu that drops down from the main window's menu button: one check box per switch.
// It closes after any click and when it loses the focus (a click elsewhere).
#include "ui/ui_kit.h"

class MainMenu final : public ui::WindowImplBase {
 public:
  std::u16string_view GetWindowClassName() const override { return u"MainMenu"; }
  std::u16string GetSkinFile() override;
  // Creates the menu owned by `mainWindow` with its top-left corner at `clientPoint` of that window,
  // showing the switches' states.
  void ShowAt(ui::WindowId mainWindow, ui::Point clientPoint);
  void Notify(ui::TNotifyUI& msg) override;
  ui::LResult OnKillFocus(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;
  // Escape closes the menu, an underlined letter chooses its item, Up and Down move between items.
  ui::LResult HandleCustomMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;
  void OnFinalMessage(ui::WindowId window) override { delete this; }

 private:
  void ChooseByLetter(char16_t letter);
};
