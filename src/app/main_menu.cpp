#include "app/main_menu.h"

#include "app/global_config.h"
#include "app/language_table.h"
#include "app/window_messages.h"
#include "base/system_version.h"
#include "base/wide_string.h"
#include "disk/device_entry.h"
#include "platform/desktop_actions.h"

using namespace ui;

std::u16string MainMenu::GetSkinFile() { return LanguageTable::LayoutPath(u"menu.xml"); }

void MainMenu::ShowAt(WindowId mainWindow, Point clientPoint) {
  if (!Create(mainWindow, u"MenuWnd", WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_TOOLWINDOW | WS_EX_WINDOWEDGE)) return;
  SetPopup(true);
  Rect owner{};
  if (auto* pm = CPaintManagerUI::FindManagerByWindow(mainWindow); pm && pm->GetWindow()) {
    owner = pm->GetWindow()->GetWindowRect();
  }
  MoveWindow(owner.left + clientPoint.x, owner.top + clientPoint.y);
  GlobalConfig& config = GlobalConfig::Instance();
  auto tick = [&](const char16_t* name, bool on) {
    if (auto* box = static_cast<COptionUI*>(
            paintManager_.FindControl(name) ? paintManager_.FindControl(name)->GetInterface(u"Option") : nullptr)) {
      box->Selected(on, false);
    }
  };
  tick(u"menu_autoupdate", config.AutoUpdate());
  tick(u"menu_rebootafterdone", config.RebootAfterDone());
  tick(u"menu_hdd_enable", AllowHardDiskTargets.load());
  tick(u"menu_report", config.DebugOutput());
  if (CControlUI* fixup = paintManager_.FindControl(u"menu_fixupboot")) fixup->SetEnabled(IsRunningInWinPE());
}

void MainMenu::Notify(TNotifyUI& msg) {
  if (msg.sType != u"click" || !msg.pSender) return;
  const char16_t* name = msg.pSender->GetName().c_str();
  auto* box = static_cast<COptionUI*>(msg.pSender->GetInterface(u"Option"));
  // The box still shows the old state: the kit toggles it after this notification.
  const bool newState = box ? !box->IsSelected() : true;
  GlobalConfig& config = GlobalConfig::Instance();
  WindowId main = GetOwner();
  if (WideCompareNoCase(name, u"menu_autoupdate") == 0) {
    config.SetAutoUpdate(newState);
  } else if (WideCompareNoCase(name, u"menu_rebootafterdone") == 0) {
    if (config.WriteRegistryFlag(u"RebootAfterDone", newState)) config.SetRebootAfterDoneInMemory(newState);
  } else if (WideCompareNoCase(name, u"menu_hdd_enable") == 0) {
    AllowHardDiskTargets = newState;
    ui::SendMessage(main, WM_MEDIA_CHANGED);
  } else if (WideCompareNoCase(name, u"menu_changedir") == 0) {
    ui::PostMessage(main, WM_SHOW_APPDATA_SETTING);
  } else if (WideCompareNoCase(name, u"menu_fixupboot") == 0) {
    if (msg.pSender->IsEnabled()) ui::PostMessage(main, WM_SHOW_FIXUP_BOOT);
  } else if (WideCompareNoCase(name, u"menu_report") == 0) {
    if (config.WriteRegistryFlag(u"DebugOutput", newState)) config.SetDebugOutputInMemory(newState);
    if (config.DebugOutput()) ui::PostMessage(main, WM_SHOW_LOG_PATH);
  } else if (WideCompareNoCase(name, u"menu_about") == 0) {
    if (const char16_t* link = config.GetLink(kLinkAboutMe)) platform::OpenLink(link);
  }
  Close();
}

LResult MainMenu::OnKillFocus(uint32_t, WParam, LParam, bool& handled) {
  handled = true;
  Close();
  return 0;
}
