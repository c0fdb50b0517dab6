/*
 * Shows the settings popup menu from menu.xml at a point relative to the main window, ticks its
 * boxes from the global configuration, and turns clicks into configuration changes or messages to
 * the owner window. ShowAt must run first: it creates the window whose paint manager Notify, the
 * key handler and ChooseByLetter work on. Any click on a control closes the menu, and so do Escape
 * and losing focus. Actions that open other windows are posted to the owner, so they run after the
 * menu has closed.
 */
#include "app/main_menu.h"

#include <algorithm>
#include <vector>

#include "app/global_config.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/window_messages.h"
#include "base/system_version.h"
#include "base/wide_string.h"
#include "disk/device_entry.h"

using namespace ui;

std::u16string MainMenu::GetSkinFile() { return LanguageTable::LayoutPath(u"menu.xml"); }

void MainMenu::ShowAt(WindowId mainWindow, Point clientPoint) {
  // If the window cannot be created, nothing else is done.
  if (!Create(mainWindow, u"MenuWnd", WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_TOOLWINDOW | WS_EX_WINDOWEDGE)) return;
  SetPopup(true);
  Rect owner{};
  if (auto* pm = CPaintManagerUI::FindManagerByWindow(mainWindow); pm && pm->GetWindow()) {
    owner = pm->GetWindow()->GetWindowRect();
  }
  // The point is added to the main window's outer rectangle, or to 0,0 when its manager is not
  // found. Example: a window at (100,50) and a point (20,30) put the menu at (120,80).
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
  // Boot repair can be chosen only inside WinPE.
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
    // The in-memory flag follows only when the registry write succeeds, so the stored setting and
    // the running one stay the same.
    if (config.WriteRegistryFlag(u"RebootAfterDone", newState)) config.SetRebootAfterDoneInMemory(newState);
  } else if (WideCompareNoCase(name, u"menu_hdd_enable") == 0) {
    AllowHardDiskTargets = newState;
    // Sent, not posted: the main window handles WM_MEDIA_CHANGED before the menu closes.
    ui::SendMessage(main, WM_MEDIA_CHANGED);
  } else if (WideCompareNoCase(name, u"menu_changedir") == 0) {
    ui::PostMessage(main, WM_SHOW_APPDATA_SETTING);
  } else if (WideCompareNoCase(name, u"menu_fixupboot") == 0) {
    if (msg.pSender->IsEnabled()) ui::PostMessage(main, WM_SHOW_FIXUP_BOOT);
  } else if (WideCompareNoCase(name, u"menu_report") == 0) {
    if (config.WriteRegistryFlag(u"DebugOutput", newState)) config.SetDebugOutputInMemory(newState);
    // The log path notice is posted whenever debug output is on after the click, including when a
    // failed write left it on.
    if (config.DebugOutput()) ui::PostMessage(main, WM_SHOW_LOG_PATH);
  } else if (WideCompareNoCase(name, u"menu_about") == 0) {
    // Opened by the main window after the menu has closed: one that cannot be opened is told there.
    ui::PostToUiThread([] {
      if (MainFrame* frame = MainFrame::Instance()) frame->OpenConfiguredLink(kLinkAboutMe);
    });
  }
  Close();
}

LResult MainMenu::HandleCustomMessage(uint32_t message, WParam wParam, LParam, bool& handled) {
  handled = false;
  // Only key presses are taken. Escape closes, the arrows move focus, letters choose, and other
  // keys are left unhandled.
  if (message != WM_KEYDOWN) return 0;
  handled = true;
  if (wParam == VK_ESCAPE) {
    Close();
  } else if (wParam == VK_UP || wParam == VK_DOWN) {
    paintManager_.SetNextTabControl(wParam == VK_DOWN);
  } else if (wParam >= 'A' && wParam <= 'Z') {
    ChooseByLetter(static_cast<char16_t>(wParam));
  } else {
    handled = false;
  }
  return 0;
}

void MainMenu::ChooseByLetter(char16_t letter) {
  // The items whose text underlines this letter ("(&R)"), in menu order.
  std::vector<CButtonUI*> items;
  CControlUI* root = paintManager_.GetRoot();
  auto* list = root ? static_cast<CContainerUI*>(root->GetInterface(u"Container")) : nullptr;
  for (int i = 0; list && i < list->GetCount(); ++i) {
    auto* item = static_cast<CButtonUI*>(list->GetItemAt(i)->GetInterface(u"Button"));
    if (!item || !item->IsVisible() || !item->IsEnabled()) continue;
    const std::u16string& text = item->GetText();
    // Only the first "&" counts, and one at the end of the text is skipped. Lower-case letters are
    // raised to match the letter's virtual key code, which is upper case.
    size_t amp = text.find(u'&');
    if (amp == std::u16string::npos || amp + 1 >= text.size()) continue;
    char16_t c = text[amp + 1];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c == letter) items.push_back(item);
  }
  if (items.empty()) return;
  if (items.size() == 1) {
    items[0]->Activate();
    return;
  }
  // Two items share the letter: each press moves to the next of them, Enter chooses.
  auto at = std::find(items.begin(), items.end(), paintManager_.GetFocus());
  // Focus on none of the items, or on the last, moves to the first. With items A and B, presses go
  // A, B, A.
  CButtonUI* next = at == items.end() || at + 1 == items.end() ? items[0] : *(at + 1);
  paintManager_.SetFocus(next);
  paintManager_.ShowKeyboardCues();
}

LResult MainMenu::OnKillFocus(uint32_t, WParam, LParam, bool& handled) {
  // Clicking anywhere outside the menu takes its focus and closes it.
  handled = true;
  Close();
  return 0;
}
