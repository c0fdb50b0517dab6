#pragma once
// The program's secondary windows, each built from a skin layout: the modal dialog base with the
// data-folder and boot-repair dialogs, the start-up notice, and the skin message box.
#include <initializer_list>
#include <memory>
#include <string>

#include "base/wide_string.h"
#include "ui/ui_kit.h"

class Partition;

// A borderless kit window over a layout of the language folder whose paint manager has a name.
class SkinWindow : public ui::WindowImplBase {
 public:
  SkinWindow(const char16_t* layoutFile, const char16_t* managerName);
  std::u16string GetSkinFile() override { return layoutPath_; }
  ui::LResult OnCreate(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;
  ui::CControlUI* FindControl(const char16_t* name) { return paintManager_.FindControl(name); }

 protected:
  // The class's own step after the layout is built.
  virtual void OnLayoutBuilt() {}
  // Labels that wrap their text.
  void MakeWrapping(const char16_t* labelName);
  // Presses the first of the named buttons that the layout has; false when it has none.
  bool PressButton(std::initializer_list<const char16_t*> names);

 private:
  std::u16string layoutPath_;
  std::u16string managerName_;
};

class DuiDialog : public SkinWindow {
 public:
  explicit DuiDialog(const char16_t* layoutFile) : SkinWindow(layoutFile, u"DuiDialog") {}
  std::u16string_view GetWindowClassName() const override { return u"DuiDialog"; }
  // Shows the dialog over `owner` and returns when it is closed (with the value it was closed with).
  int DoModal(ui::WindowId owner);
  // Escape acts as the close button.
  ui::LResult HandleCustomMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;
};

// Chooses the folder downloads go to ("AppDataDir"). Whether the folder exists is asked on a thread
// of its own (volume_question.h): a folder that does not answer is said in the dialog, whose
// buttons keep working.
class AppDataSettingDialog final : public DuiDialog {
 public:
  AppDataSettingDialog() : DuiDialog(u"settings_dlg.xml") {}
  void Notify(ui::TNotifyUI& msg) override;
  ui::LResult HandleCustomMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;

 private:
  struct FolderQuestion;
  void TakeAnswer();
  void SetMessage(const std::u16string& text);

  std::shared_ptr<FolderQuestion> question_;  // the one whose answer is awaited
};

// Repairs the boot files of a Windows installation (WinPE only).
class FixupWindowsBootDialog final : public DuiDialog {
 public:
  FixupWindowsBootDialog() : DuiDialog(u"fixup_dlg.xml") {}
  void Notify(ui::TNotifyUI& msg) override;
  void FillDriveCombo();
};

// The start-up notice: closes itself after 15 s, by its close button, or by Escape in the main window.
class NotificationWnd final : public SkinWindow {
 public:
  static constexpr uintptr_t kCloseTimerId = 1;
  // 15 s; tests shorten it.
  static inline unsigned closeAfterMs = 15000;

  NotificationWnd() : SkinWindow(u"notification.xml", u"NotificationWnd") {}
  std::u16string_view GetWindowClassName() const override { return u"NotificationWnd"; }
  ui::LResult HandleCustomMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;
  void Notify(ui::TNotifyUI& msg) override;
  void OnFinalMessage(ui::WindowId window) override { delete this; }
  // Places the notice at the bottom right of its owner, or of the work area without one, kept
  // inside the work area; topmost and shown.
  void ShowBottomRight();

 protected:
  void OnLayoutBuilt() override;
};

// Top-left corner of a notice of `size` at the bottom right of `reference`, kept in `workArea`.
ui::Point NotificationPosition(const ui::Rect& reference, const ui::Rect& workArea, ui::Size size);

class DuiMessageBox final : public SkinWindow {
 public:
  DuiMessageBox(const char16_t* layoutFile, const char16_t* text, const char16_t* caption);
  std::u16string_view GetWindowClassName() const override { return u"DuiMessageBox"; }
  void Notify(ui::TNotifyUI& msg) override;
  // Enter acts as the default button ("btn_ok"), Escape as "btn_cancel" or, without it, "btn_close".
  ui::LResult HandleCustomMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam, bool& handled) override;
  int Result() const { return result_; }

 protected:
  void OnLayoutBuilt() override;

 private:
  int result_ = 0;
  WideString text_;
  WideString caption_;
};

// A modal skin message box ("msgbox_ok.xml") over `owner` (0: the screen). 1 for "btn_ok", 0 for
// "btn_close" or "btn_cancel".
int ShowMessageBox(ui::WindowId owner, const char16_t* text, const char16_t* caption);
// The same with "msgbox_yesno.xml": 1 for "btn_ok" (yes), 0 otherwise.
int ShowYesNoBox(ui::WindowId owner, const char16_t* text, const char16_t* caption);
