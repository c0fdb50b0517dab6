/*
 * Builds the program's secondary windows from skin layouts. SkinWindow loads the layout in
 * OnCreate, attaches it to its paint manager, registers itself as notifier and then calls the
 * class's OnLayoutBuilt. DuiDialog and the message box then run modally over an owner. The
 * data-folder dialog asks whether a folder exists on a thread of its own and takes whichever comes
 * first, the posted answer message or its bound timer. The boot dialog lists repairable partitions
 * and starts a repair whose outcome is shown later on the UI thread. The notice places itself
 * against its owner and closes on a timer or its close button.
 */
#include "app/dialogs.h"

#include <algorithm>
#include <vector>

#include "app/file_picker.h"
#include "app/global_config.h"
#include "app/job_services.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/volume_question.h"
#include "base/text_ids.h"
#include "disk/disk_model.h"
#include "platform/files.h"

using namespace ui;

namespace {

constexpr uint32_t kPopupStyle = WS_POPUPWINDOW | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME;
constexpr uint32_t kPopupExStyle = WS_EX_TOOLWINDOW | WS_EX_DLGMODALFRAME;

// Null for a null control; otherwise whatever the control's GetInterface gives for `kind`, cast to
// T, so callers still test the result before use.
template <class T>
T* As(CControlUI* control, const char16_t* kind) {
  return control ? static_cast<T*>(control->GetInterface(kind)) : nullptr;
}

}  // namespace

SkinWindow::SkinWindow(const char16_t* layoutFile, const char16_t* managerName)
    : layoutPath_(LanguageTable::LayoutPath(layoutFile)), managerName_(managerName) {}

// `handled` is set first. A layout that cannot be built returns -1 before anything is attached.
// The notifier and OnLayoutBuilt come only after the root is attached, so subclasses can find
// their controls there.
LResult SkinWindow::OnCreate(uint32_t, WParam, LParam, bool& handled) {
  handled = true;
  paintManager_.Init(this, managerName_);
  CDialogBuilder builder;
  CControlUI* root = builder.Create(layoutPath_, this, &paintManager_);
  if (!root) return -1;
  paintManager_.AttachDialog(root);
  paintManager_.AddNotifier(this);
  OnLayoutBuilt();
  return 0;
}

void SkinWindow::MakeWrapping(const char16_t* labelName) {
  if (auto* label = As<CLabelUI>(FindControl(labelName), u"Label")) {
    // Clears only the single-line bit and adds word breaking, keeping every other text-style bit
    // as the layout set it.
    label->SetTextStyle((label->GetTextStyle() & ~DT_SINGLELINE) | DT_WORDBREAK);
  }
}

bool SkinWindow::PressButton(std::initializer_list<const char16_t*> names) {
  for (const char16_t* name : names) {
    // Only a visible button counts, so a layout that hides btn_cancel falls through to btn_close;
    // the first match is activated and later names are not tried.
    if (auto* button = As<CButtonUI>(FindControl(name), u"Button"); button && button->IsVisible()) {
      button->Activate();
      return true;
    }
  }
  return false;
}

LResult DuiDialog::HandleCustomMessage(uint32_t message, WParam wParam, LParam, bool& handled) {
  // Escape counts as handled only when a cancel or close button was pressed; any other key, or
  // Escape in a layout without either button, is left unhandled.
  handled = message == WM_KEYDOWN && wParam == VK_ESCAPE && PressButton({u"btn_cancel", u"btn_close"});
  return 0;
}

int DuiDialog::DoModal(WindowId owner) {
  // A window that cannot be created gives 0, the same value a close or cancel gives.
  if (!Create(owner, u"DuiDialog", kPopupStyle, kPopupExStyle)) return 0;
  CenterWindow();
  return ShowModal();
}

namespace {

// Posted by the question's thread when it has answered; the timer bounds the wait before the
// dialog says the folder does not answer.
constexpr uint32_t kFolderAnswerMessage = WM_USER + 201;
constexpr uintptr_t kFolderAnswerTimer = 1;

}  // namespace

// Whether the text names an existing folder.
struct AppDataSettingDialog::FolderQuestion final : VolumeQuestion {
  std::u16string dir;
  bool isFolder = false;  // the answer

 protected:
  // Runs on the question's own thread; a path that cannot be read, or that is a file, leaves
  // isFolder false.
  void Ask() override {
    platform::PathInfo info;
    isFolder = platform::GetPathInfo(dir.c_str(), &info) && (info.attributes & FILE_ATTRIBUTE_DIRECTORY);
  }
};

void AppDataSettingDialog::Notify(TNotifyUI& msg) {
  if (msg.sType == u"windowinit") {
    // The field opens with the folder currently configured.
    if (CControlUI* edit = FindControl(u"edit_appdata")) edit->SetText(GlobalConfig::Instance().GetAppDataDir());
    return;
  }
  if (msg.sType != u"click" || !msg.pSender) return;
  const std::u16string& name = msg.pSender->GetName();
  if (WideCompareNoCase(name.c_str(), u"btn_close") == 0) {
    Close();
  } else if (WideCompareNoCase(name.c_str(), u"btn_ok") == 0) {
    CControlUI* edit = FindControl(u"edit_appdata");
    // An empty field asks nothing, and any question already open stays the awaited one.
    if (!edit || edit->GetText().empty()) return;
    // A new question replaces the one still open, whose answer is then let go.
    auto q = std::make_shared<FolderQuestion>();
    q->dir = edit->GetText();
    q->letter = VolumeLetterOf(q->dir);
    question_ = q;
    const WindowId window = GetHWND();
    // The previous question's timer is stopped before a new one may start, so a bound that ran out
    // for the old question cannot mark the new one overdue early.
    ui::KillTimer(window, kFolderAnswerTimer);
    // For a volume VolumeIsSilent reports, no thread starts and no timer is set: the message is
    // shown at once and question_ stays unanswered.
    if (VolumeIsSilent(q->letter)) {
      SetMessage(FolderNotAnsweringText(q->dir));
      return;
    }
    // The callback captures only the window id, never the dialog, so nothing of the dialog is used
    // off its thread; the answer is read on the window's thread in HandleCustomMessage.
    q->Start([window] { ui::PostMessage(window, kFolderAnswerMessage); });
    ui::SetTimer(window, kFolderAnswerTimer, kVolumeAnswerBoundMs);
  } else if (WideCompareNoCase(name.c_str(), u"btn_browse") == 0) {
    std::u16string chosen;
    if (CControlUI* edit = FindControl(u"edit_appdata")) chosen = edit->GetText();
    if (PickFolder(GetHWND(), &chosen)) {
      if (CControlUI* edit = FindControl(u"edit_appdata")) edit->SetText(chosen);
    }
  }
}

LResult AppDataSettingDialog::HandleCustomMessage(uint32_t message, WParam wParam, LParam lParam, bool& handled) {
  if (message == kFolderAnswerMessage) {
    handled = true;
    // A post from a replaced question meets either a null question_ or one not yet Answered and is
    // dropped; when the new one has already answered, it is taken here and its own later post then
    // finds question_ null.
    if (question_ && question_->Answered()) TakeAnswer();
    return 0;
  }
  if (message == WM_TIMER && wParam == kFolderAnswerTimer) {
    handled = true;
    ui::KillTimer(GetHWND(), kFolderAnswerTimer);
    // MarkOverdue settles the race with the answer: false means the answer came first and its
    // message is on its way, so nothing is said.
    if (question_ && question_->MarkOverdue()) SetMessage(FolderNotAnsweringText(question_->dir));
    return 0;
  }
  return DuiDialog::HandleCustomMessage(message, wParam, lParam, handled);
}

// Stored and closed for an existing folder; otherwise the dialog stays open as it was.
void AppDataSettingDialog::TakeAnswer() {
  // The timer is stopped and the question moved out, so neither a later timer nor a repeated
  // answer message finds it again.
  ui::KillTimer(GetHWND(), kFolderAnswerTimer);
  std::shared_ptr<FolderQuestion> q = std::move(question_);
  // Clears any earlier not-answering message, whatever the answer is.
  SetMessage(u"");
  // Not a folder (missing, a file, unreadable): the dialog stays open and the field keeps its
  // text.
  if (!q->isFolder) return;
  GlobalConfig::Instance().SetAppDataDir(WideString(q->dir.c_str()));
  Close();
}

void AppDataSettingDialog::SetMessage(const std::u16string& text) {
  if (CControlUI* message = FindControl(u"settings_message")) message->SetText(text);
}

namespace {

void CollectFixupPartition(Partition* partition, void* user) {
  // Left out: partitions without a drive path, those with a null disk, and those whose disk has a
  // device set.
  if (!partition->drivePath.IsEmpty() && partition->disk && !partition->disk->device) {
    static_cast<std::vector<Partition*>*>(user)->push_back(partition);
  }
}

}  // namespace

void FixupWindowsBootDialog::FillDriveCombo() {
  // While the disk list is still pending, the combo is left as it is; nothing is removed or added.
  if (MainFrame::IsDiskListPending()) return;
  DiskList* disks = DiskList::Instance();
  auto* combo = As<CComboUI>(FindControl(u"combo_fixup_drive"), u"Combo");
  if (!disks || !combo) return;
  combo->RemoveAll();
  std::vector<Partition*> parts;
  disks->ForEachInternalPartition(&CollectFixupPartition, &parts);
  // Ordered by the raw first character of the drive path; stable_sort keeps enumeration order
  // among entries with the same character.
  std::stable_sort(parts.begin(), parts.end(),
                   [](Partition* a, Partition* b) { return a->drivePath.GetText()[0] < b->drivePath.GetText()[0]; });
  int select = -1;
  for (Partition* p : parts) {
    auto* item = new CListLabelElementUI;
    item->SetText(p->drivePath);
    // The Partition pointer rides in the item's tag and is read back on OK, so it must still be
    // valid while the dialog is open.
    item->SetTag(reinterpret_cast<uintptr_t>(p));
    combo->Add(item);
    // The first Windows installation in letter order is preselected, else the first entry: with
    // C:, D:, E: and Windows only on D:, select becomes 1.
    if (select < 0 && GetJobServices()->IsWindowsInstallation(p)) select = combo->GetCount() - 1;
  }
  if (combo->GetCount() > 0) combo->SelectItem(select < 0 ? 0 : select, false, false);
}

namespace {
constexpr unsigned kTextBootRepaired = 139;
constexpr unsigned kTextBootRepairFailed = 140;
}  // namespace

void FixupWindowsBootDialog::Notify(TNotifyUI& msg) {
  if (msg.sType == u"windowinit") {
    FillDriveCombo();
    return;
  }
  if (msg.sType != u"click" || !msg.pSender) return;
  const std::u16string& name = msg.pSender->GetName();
  if (WideCompareNoCase(name.c_str(), u"btn_close") == 0) {
    Close();
  } else if (WideCompareNoCase(name.c_str(), u"btn_ok") == 0) {
    auto* combo = As<CComboUI>(FindControl(u"combo_fixup_drive"), u"Combo");
    // No combo or no selection: the notice is modal, so the dialog closes only after it is
    // dismissed.
    if (!combo || combo->GetCurSel() < 0) {
      // Nothing to repair: said before the dialog closes, so the click does not pass unanswered.
      ShowMessageBox(GetHWND(), GetLocalizedText(kTextNoRepairablePartition), GetLocalizedText(kTextNoticeTitle));
    } else {
      // A null tag starts no repair; the dialog still closes below.
      if (auto* p = reinterpret_cast<Partition*>(combo->GetItemAt(combo->GetCurSel())->GetTag())) {
        // The repair runs on its own; its outcome is told when it ends, not hidden behind a closed
        // dialog.
        GetJobServices()->FixBootAsync(p, [](bool repaired) {
          ui::PostToUiThread([repaired] {
            ShowMessageBox(0, GetLocalizedText(repaired ? kTextBootRepaired : kTextBootRepairFailed),
                           GetLocalizedText(kTextNoticeTitle));
          });
        });
      }
    }
    // Reached on every OK click, whether a repair started, the tag was null, or the notice was
    // shown.
    Close();
  }
}

void NotificationWnd::OnLayoutBuilt() {
  MakeWrapping(u"description");
  // The close timer starts once the window exists; closeAfterMs is read here, so changing it later
  // does not affect a notice already shown.
  ui::SetTimer(GetHWND(), kCloseTimerId, closeAfterMs);
}

LResult NotificationWnd::HandleCustomMessage(uint32_t message, WParam wParam, LParam, bool& handled) {
  // Only the close timer is consumed; every other message is left unhandled.
  handled = false;
  if (message == WM_TIMER && wParam == kCloseTimerId) {
    ui::KillTimer(GetHWND(), kCloseTimerId);
    Close();
    handled = true;
  }
  return 0;
}

void NotificationWnd::Notify(TNotifyUI& msg) {
  if (msg.sType == u"click" && msg.pSender && WideCompareNoCase(msg.pSender->GetName().c_str(), u"btn_close") == 0) {
    ui::KillTimer(GetHWND(), kCloseTimerId);
    Close();
  }
}

Point NotificationPosition(const Rect& reference, const Rect& workArea, Size size) {
  Point p;
  // Right edge 2 px inside the reference, pulled in when the reference reaches past the work area:
  // reference right 1920 and width 300 give 1618, but with a work area right of 1900 (under 1918)
  // x becomes 1600.
  p.x = reference.right - size.cx - 2;
  if (p.x < workArea.left) {
    p.x = workArea.left;
  } else if (workArea.right < reference.right - 2) {
    p.x = workArea.right - size.cx;
  }
  // Bottom edge 1 px inside the reference, handled like x: reference bottom 1080 and height 200
  // give 879, but a work area bottom of 1040 (under 1079) gives 840.
  p.y = reference.bottom - size.cy - 1;
  if (p.y < workArea.top) {
    p.y = workArea.top;
  } else if (workArea.bottom < reference.bottom - 1) {
    p.y = workArea.bottom - size.cy;
  }
  return p;
}

void NotificationWnd::ShowBottomRight() {
  Rect work = GetWorkArea();
  // Without an owner, or when no manager or window is found for it, the work area is the
  // reference, so the notice sits in its bottom-right corner.
  Rect reference = work;
  if (GetOwner()) {
    if (auto* owner = CPaintManagerUI::FindManagerByWindow(GetOwner()); owner && owner->GetWindow()) {
      reference = owner->GetWindow()->GetWindowRect();
    }
  }
  // The window's current size is used, so the layout must already have given it its size.
  Rect me = GetWindowRect();
  Point p = NotificationPosition(reference, work, {me.Width(), me.Height()});
  MoveWindow(p.x, p.y);
  SetTopmost(true);
  ShowWindow(true, false);
}

DuiMessageBox::DuiMessageBox(const char16_t* layoutFile, const char16_t* text, const char16_t* caption)
    : SkinWindow(layoutFile, u"DuiMessageBox"), text_(text), caption_(caption) {}

void DuiMessageBox::OnLayoutBuilt() {
  // Text is set before wrapping is turned on, and a layout without either label simply skips it.
  if (CControlUI* t = FindControl(u"msgbox_text")) t->SetText(text_);
  MakeWrapping(u"msgbox_text");
  if (CControlUI* c = FindControl(u"msgbox_caption")) c->SetText(caption_);
}

LResult DuiMessageBox::HandleCustomMessage(uint32_t message, WParam wParam, LParam, bool& handled) {
  handled = false;
  if (message != WM_KEYDOWN) return 0;
  // With no visible matching button, `handled` stays false and the key is passed on.
  if (wParam == VK_RETURN) handled = PressButton({u"btn_ok"});
  if (wParam == VK_ESCAPE) handled = PressButton({u"btn_cancel", u"btn_close"});
  return 0;
}

void DuiMessageBox::Notify(TNotifyUI& msg) {
  if (msg.sType != u"click" || !msg.pSender) return;
  const char16_t* name = msg.pSender->GetName().c_str();
  if (WideCompareNoCase(name, u"btn_close") == 0) {
    // btn_close closes with result_, which starts at 0; OK sets it to 1 only as it closes.
    Close(result_);
  } else if (WideCompareNoCase(name, u"btn_cancel") == 0) {
    result_ = 0;
    Close(0);
  } else if (WideCompareNoCase(name, u"btn_ok") == 0) {
    result_ = 1;
    Close(1);
  }
}

namespace {

// The box lives on this frame and ShowModal returns only after it closes, so Result() reads what
// its button set; a failed Create gives 0, as a cancel does.
int ShowSkinBox(const char16_t* layout, WindowId owner, const char16_t* text, const char16_t* caption) {
  DuiMessageBox box(layout, text, caption);
  if (!box.Create(owner, u"DuiMessageBox", kPopupStyle, kPopupExStyle)) return 0;
  box.CenterWindow();
  box.ShowModal();
  return box.Result();
}

}  // namespace

int ShowMessageBox(WindowId owner, const char16_t* text, const char16_t* caption) {
  return ShowSkinBox(u"msgbox_ok.xml", owner, text, caption);
}

int ShowYesNoBox(WindowId owner, const char16_t* text, const char16_t* caption) {
  return ShowSkinBox(u"msgbox_yesno.xml", owner, text, caption);
}
