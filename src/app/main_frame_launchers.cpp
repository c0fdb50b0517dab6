// The main window's operations behind its job buttons: they read the page at the click, ask before
// anything is overwritten, build the list of files to fetch and hand the job to its wizard.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/custom_controls.h"
#include "app/dialogs.h"
#include "app/file_picker.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/self_update.h"
#include "app/task_wizards.h"
#include "base/debug_log.h"
#include "base/system_version.h"
#include "base/text_ids.h"
#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "disk/operation_counter.h"

using namespace ui;

namespace {

// Looks the control up as `kind` through GetInterface and casts the answer. A null control gives
// null without asking, so FindControl results can be passed straight in.
template <class T>
T* As(CControlUI* control, const char16_t* kind) {
  return control ? static_cast<T*>(control->GetInterface(kind)) : nullptr;
}

// Tag of the selected item of a combo; `fallback` without the combo or a selection.
uintptr_t SelectedTag(CControlUI* control, uintptr_t fallback) {
  // A missing combo, a combo with no selection (GetCurSel below 0) and a selected index whose item
  // cannot be fetched all give `fallback`. Callers pick fallbacks such as 2 for the partition
  // type, so an unset combo keeps a default.
  auto* combo = As<CComboUI>(control, u"Combo");
  if (!combo || combo->GetCurSel() < 0) return fallback;
  CControlUI* item = combo->GetItemAt(combo->GetCurSel());
  return item ? item->GetTag() : fallback;
}

// False for null and for a control that is not an option box, so any control found by name or met
// in a tree walk can be handed in.
bool Ticked(CControlUI* control) {
  auto* option = As<COptionUI>(control, u"Option");
  return option && option->IsSelected();
}

// The tags of the ticked check boxes below `container`, OR-ed.
uint32_t TickedTags(CPaintManagerUI& pm, CControlUI* container) {
  uint32_t flags = 0;
  if (!container) return flags;
  // The callback returns false, so the search never stops at a match: with UIFIND_ALL it visits
  // every control below the container and ORs in the tag of each ticked box. Example: ticked boxes
  // tagged 0x1 and 0x4 give 0x5.
  container->FindControl(
      [&flags](CControlUI* c) {
        if (Ticked(c)) flags |= static_cast<uint32_t>(c->GetTag());
        return false;
      },
      UIFIND_ALL);
  (void)pm;
  return flags;
}

// Order matters: entries 1 to 3 are the GHO, WIM and ESD filters, which OnPickFile picks by backup
// type tags 1 to 3. Entry 0 is the combined filter.
std::vector<PickerFilter> OpenFilters() {
  return {{u"Files(*.GHO;*.WIM;*.ESD;*.SWM)", u"*.gho;*.wim;*.esd;*.swm"},
          {u"GHO File(*.GHO)", u"*.gho"},
          {u"WIM File(*.WIM)", u"*.wim"},
          {u"ESD File(*.ESD)", u"*.esd"},
          {u"All File(*.*)", u"*.*"}};
}

WideString PartitionName(const Partition* partition) {
  // A partition without a drive path is named by its device path.
  return partition->drivePath.IsEmpty() ? partition->devicePath : partition->drivePath;
}

// Why nothing starts, where a question would have named no partition.
void TellWhyNot(WindowId owner, unsigned textId) {
  ShowMessageBox(owner, GetLocalizedText(textId), GetLocalizedText(kTextNoticeTitle));
}

}  // namespace

DownloadTask MakeDownloadTask(const void* key, const UrlList& urls, const WideString& fileName, int kind) {
  DownloadTask task;
  // The key is the address of what the task came from: the resource's UrlList or the EditionItem.
  task.key = key;
  task.kind = kind;
  // Each URL is converted to UTF-8, copied into the task and its buffer freed at once. A URL whose
  // conversion gives null is dropped, so task.urls can be shorter than `urls`.
  for (const WideString& url : urls) {
    char* utf8 = url.ToUtf8();
    if (utf8) task.urls.emplace_back(utf8);
    std::free(utf8);
  }
  task.fileName = fileName;
  return task;
}

std::vector<DownloadTask> BuildInstallTasks(const GlobalConfig& config, bool inWinPE, uint32_t flags,
                                            const EditionItem* item) {
  std::vector<DownloadTask> tasks;
  WideString hint;
  // The recovery PE is added only outside WinPE. `hint` is reused for each resource, and each task
  // takes the name it holds at the moment that task is made.
  if (!inWinPE) {
    if (const UrlList* pe = config.GetResource(kResourcePELite, &hint))
      tasks.push_back(MakeDownloadTask(pe, *pe, hint, DownloadTask::kPeIso));
  }
  if (flags & RESTORE_LOAD_DRIVER) {
    if (const UrlList* driver = config.GetResource(kResourceDriverGenius, &hint))
      tasks.push_back(MakeDownloadTask(driver, *driver, hint, DownloadTask::kDriverPackage));
  }
  // An edition without URLs adds nothing. If the PE and driver resources are absent as well, the
  // list is empty, and StartInstallSystem reports that instead of starting.
  if (item && !item->URL.empty())
    tasks.push_back(MakeDownloadTask(item, item->URL, item->Hint, DownloadTask::kSystemImage));
  return tasks;
}

WideString WithBackupExtension(const WideString& chosen, uintptr_t typeTag) {
  // Tags other than 1, 2 and 3 return the name unchanged.
  const char16_t* extension = typeTag == 1 ? u".gho" : typeTag == 2 ? u".wim" : typeTag == 3 ? u".esd" : nullptr;
  if (!extension) return chosen;
  const char16_t* text = chosen.GetText();
  const char16_t* dot = nullptr;
  // The scan keeps the last dot in the whole string, so a dot in a folder name counts when the
  // file name has none. Example: "backup" with type 2 and no dot anywhere becomes "backup.wim".
  for (const char16_t* p = text; *p; ++p)
    if (*p == u'.') dot = p;
  if (dot) {
    // At most four characters from the last dot are compared, ignoring case, against all three
    // known extensions. So "a.GHO" and "a.wimx" stay as they are, "a.wim" stays even with type 1,
    // and "a.tmp" with type 1 becomes "a.tmp.gho".
    std::u16string part(dot, std::min<size_t>(4, std::char_traits<char16_t>::length(dot)));
    for (const char16_t* known : {u".gho", u".wim", u".esd"}) {
      if (WideCompareNoCase(part.c_str(), known) == 0) return chosen;
    }
  }
  return chosen + extension;
}

bool MainFrame::Confirm(const WideString& text) {
  // Only a return of 1 counts as yes. Any other value from the box counts as no.
  return ShowYesNoBox(GetHWND(), text, GetLocalizedText(kTextNoticeTitle)) == 1;
}

WideString MainFrame::RebootNotice(WideString text) {
  // The restart sentence is added only outside WinPE, and only when the configuration asks for a
  // restart after the job.
  if (!IsRunningInWinPE() && GlobalConfig::Instance().RebootAfterDone()) text += GetLocalizedText(kTextRebootAfterDone);
  return text;
}

void MainFrame::GetUsbWriteOptions(PEIsoWriterOptions* options, WideString* label) {
  *options = PEIsoWriterOptions{};
  options->fileSystem = 0;
  options->formatFlags = 0;
  // The device combo's tag is a DeviceEntry pointer. With no selection the tag is 0, so
  // options->disk keeps its default, which StartUsbWizard checks.
  if (auto* entry = reinterpret_cast<DeviceEntry*>(SelectedTag(FindControl(u"combo_select_device"), 0)))
    options->disk = entry->disk;
  // Tag 0 selects BIOS with MBR and tag 1 selects UEFI with GPT. The fallback 2, like any other
  // tag, leaves the default target and style.
  switch (SelectedTag(FindControl(u"combo_partition_type"), 2)) {
    case 0:
      options->targetType = kBootTargetBios;
      options->partitionStyle = kPartitionStyleMbr;
      break;
    case 1:
      options->targetType = kBootTargetUefi;
      options->partitionStyle = kPartitionStyleGpt;
      break;
    default:
      break;
  }
  // Without the NTFS box the file system stays 0. With the box, its tick chooses NTFS or FAT32.
  if (CControlUI* ntfs = FindControl(u"btn_is_ntfs"))
    options->fileSystem = Ticked(ntfs) ? kFileSystemNtfs : kFileSystemFat32;
  options->clusterSize = 0;
  options->oldBiosFixes = Ticked(FindControl(u"old_bios_fixed")) ? 1 : 0;
  *label = HasLocalizedText(kTextDefaultLabel) ? WideString(GetLocalizedText(kTextDefaultLabel))
                                               : WideString(u"REZIDaverurad");
  // options->label points into the caller's `label` buffer, so that WideString must outlive the
  // options.
  options->label = label->GetText();
  options->formatFlags = 0x2;
}

EditionItem* MainFrame::GetSelectedEditionItem() {
  // The PE list is searched before the OE list, and the first row whose el_option box is ticked
  // wins; its tag is the EditionItem pointer. The result is null when nothing is ticked.
  for (const char16_t* name : {u"selected_pelist", u"selected_oelist"}) {
    auto* list = As<CListUI>(FindControl(name), u"List");
    if (!list) continue;
    for (int i = 0; i < list->GetCount(); ++i) {
      CControlUI* row = list->GetItemAt(i);
      if (Ticked(paintManager_.FindSubControlByName(row, u"el_option")))
        return reinterpret_cast<EditionItem*>(row->GetTag());
    }
  }
  return nullptr;
}

void MainFrame::StartUsbWizard(bool withSystem) {
  // Without the page panel, or while any wizard runs, the click does nothing, so a second click
  // cannot start a second job.
  if (!FindControl(u"tab_panel") || WizardBase::AnyRunning()) return;
  GlobalConfig& config = GlobalConfig::Instance();
  WideString hint;
  const UrlList* pe = config.GetResource(kResourcePEBoot, &hint);
  // Without a configured boot PE resource the click ends without a message.
  if (!pe) return;
  // Everything the job uses is read now: the page may change while the files download.
  PEIsoWriterOptions options;
  WideString label;
  GetUsbWriteOptions(&options, &label);
  // No selection and a disk with no device behind it both lead to the same notice.
  if (!options.disk || !options.disk->device) {
    TellWhyNoStick();
    return;
  }
  std::vector<DownloadTask> tasks{MakeDownloadTask(pe, *pe, hint, DownloadTask::kPeIso)};
  WideString localImage;
  // With a system, the first ticked local image wins and is written from disk. Only when none is
  // ticked is the chosen edition's image queued for download. With neither, only the PE is
  // written.
  if (withSystem) {
    if (auto* list = As<CListUI>(FindControl(u"selected_locallist"), u"List")) {
      for (int i = 0; i < list->GetCount() && localImage.IsEmpty(); ++i) {
        CControlUI* name = paintManager_.FindSubControlByName(list->GetItemAt(i), u"el_name");
        if (Ticked(name)) localImage = name->GetText().c_str();
      }
    }
    if (localImage.IsEmpty()) {
      if (EditionItem* item = GetSelectedEditionItem())
        tasks.push_back(MakeDownloadTask(item, item->URL, item->Hint, DownloadTask::kSystemImage));
    }
  }
  WideString question;
  question.Format(GetLocalizedText(kTextConfirmUsbWrite), options.disk->device->displayText.GetText());
  if (!Confirm(question)) return;
  SetProgressTitle(50);
  ShowPage(kPageProgress);
  auto* wizard = new PEIsoWriterWizards(this, options, label);
  wizard->SetTasks(tasks, localImage.IsEmpty() ? nullptr : localImage.GetText());
  wizard->Start();
}

void MainFrame::OnInstallLocalPE() {
  WideString title;
  // The menu title and the wait timeout (fallback 10) are read first, so they reflect the page at
  // the click.
  if (CControlUI* name = FindControl(u"local_menu_name")) title = name->GetText().c_str();
  int wait = static_cast<int>(SelectedTag(FindControl(u"combo_wait_timeout"), 10));
  if (!FindControl(u"btn_make_vezer") || WizardBase::AnyRunning()) return;
  WideString hint;
  const UrlList* pe = GlobalConfig::Instance().GetResource(kResourcePEBoot, &hint);
  if (!pe) return;
  int index = -1;
  DiskList* disks = DiskList::Instance();
  // The target is the system disk's partition at the index FindSystemDisk reports. If there is no
  // disk list, no system disk or no partition at that index, the user is told and nothing starts.
  Disk* system = disks ? disks->FindSystemDisk(&index) : nullptr;
  auto* partition = system ? static_cast<Partition*>(system->partitions.Get(index)) : nullptr;
  if (!partition) {
    TellWhyNot(GetHWND(), kTextNoSystemPartition);
    return;
  }
  WideString question;
  question.Format(GetLocalizedText(kTextConfirmLocalPe), PartitionName(partition).GetText());
  if (!Confirm(question)) return;
  // The button is disabled before the wizard starts, so it cannot be clicked again meanwhile; this
  // method does not enable it again.
  EnableControls((const char16_t* const[]){u"btn_make_vezer", nullptr}, false);
  // The progress page is shown only when the layout has the page panel. The wizard starts either
  // way.
  if (FindControl(u"tab_panel")) {
    SetProgressTitle(51);
    ShowPage(kPageProgress);
  }
  auto* wizard = new PEMaintenanceWizards(this, MakeDownloadTask(pe, *pe, hint, DownloadTask::kPeIso), title, wait);
  wizard->Start();
}

void MainFrame::OnUninstall() {
  if (!FindControl(u"btn_uninstall")) return;
  EnableControls((const char16_t* const[]){u"btn_uninstall", nullptr}, false);
  JobServices* services = GetJobServices();
  OperationCounter::Instance();
  // The operation counter is held through the removal, so closing is refused meanwhile. It is
  // released before the buttons are updated.
  OperationCounter::Acquire();
  // BCD mode removes the boot entry; otherwise boot.ini is restored. Loader files are removed only
  // after that step succeeds.
  bool removed = services->LocalPEBcdMode() ? services->RemoveBCDEntry() : services->RestoreBootIni();
  // An entry that stays in the boot menu keeps the loader it starts; a file of the user's not put
  // back keeps the removal offered. Either can be tried again.
  removed = removed && services->RemoveLoaderFiles();
  // The installed mark is cleared only when every step succeeded, so the buttons drawn from
  // LocalPEInstalled keep offering removal after a failure.
  if (removed) services->ClearLocalPEInstalled();
  OperationCounter::Release();
  EnableControls((const char16_t* const[]){u"btn_uninstall", nullptr}, true);
  UpdateLocalBootButtons(services->LocalPEInstalled());
  if (!removed) TellWhyNot(GetHWND(), kTextLocalPeRemovalFailed);
}

void MainFrame::OnInstallSystemItem(CControlUI* button) {
  // The button's tag is its EditionItem pointer. A button without one does nothing.
  auto* item = button ? reinterpret_cast<EditionItem*>(button->GetTag()) : nullptr;
  if (!item) return;
  // In WinPE the edition is remembered and the install sub-page opens, where OnSysInstall takes
  // the partition and options. Outside WinPE the system partition is used, with drivers loaded.
  if (IsRunningInWinPE()) {
    pendingEdition_ = item;
    SelectSubPage(u"install_pannel", 2);
    return;
  }
  int index = -1;
  DiskList* disks = DiskList::Instance();
  Disk* system = disks ? disks->FindSystemDisk(&index) : nullptr;
  auto* partition = system ? static_cast<Partition*>(system->partitions.Get(index)) : nullptr;
  if (!partition) {
    TellWhyNot(GetHWND(), kTextNoSystemPartition);
    return;
  }
  StartInstallSystem(item, partition, RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER);
}

void MainFrame::OnSysInstall() {
  // Relies on OnInstallSystemItem having set pendingEdition_ first. Without it, the user is told
  // no edition was chosen.
  auto* partition = reinterpret_cast<Partition*>(SelectedTag(FindControl(u"combo_install_drive"), 0));
  if (!pendingEdition_) {
    TellWhyNot(GetHWND(), kTextNoEditionChosen);
    return;
  }
  if (!partition) {
    TellWhyNot(GetHWND(), kTextNoPartitionChosen);
    return;
  }
  // RESTORE_INSTALL_OS is always set; the ticked boxes under install_options add their tags.
  uint32_t flags = RESTORE_INSTALL_OS | TickedTags(paintManager_, FindControl(u"install_options"));
  StartInstallSystem(pendingEdition_, partition, flags);
}

void MainFrame::StartInstallSystem(EditionItem* item, Partition* partition, uint32_t flags) {
  // The method returns without a message when there is no partition or a wizard is running.
  if (!partition || WizardBase::AnyRunning()) return;
  RestoreParams request;
  request.flags = flags;
  request.em = 0;
  request.targetPartition = partition;
  std::vector<DownloadTask> tasks = BuildInstallTasks(GlobalConfig::Instance(), IsRunningInWinPE(), flags, item);
  // An empty task list means no PE, driver or image was configured for this job.
  if (tasks.empty()) {
    TellWhyNot(GetHWND(), kTextEditionWithoutFiles);
    return;
  }
  WideString question;
  question.Format(GetLocalizedText(kTextConfirmRestore), PartitionName(partition).GetText());
  if (!Confirm(RebootNotice(question))) return;
  SetProgressTitle(52);
  ShowPage(kPageProgress);
  auto* wizard = new ImageOpsInstallOSWizards(this);
  wizard->Start(tasks, request);
}

void MainFrame::OnSysBackup() {
  BackupParams request;
  // All fields are read before the guards. Backup type tags 1 to 3 map to file types 0 to 2; any
  // other tag leaves the default fileType.
  request.compressionRate = static_cast<int32_t>(SelectedTag(FindControl(u"combo_compression_rate"), 0));
  request.em = static_cast<int32_t>(SelectedTag(FindControl(u"combox_b_mode"), 0));
  switch (SelectedTag(FindControl(u"combo_backup_type"), 0)) {
    case 1:
      request.fileType = 0;
      break;
    case 2:
      request.fileType = 1;
      break;
    case 3:
      request.fileType = 2;
      break;
    default:
      break;
  }
  if (auto* source = reinterpret_cast<Partition*>(SelectedTag(FindControl(u"combo_src_drive"), 0)))
    request.sourcePartition = source;
  if (CControlUI* c = FindControl(u"edit_password")) request.password = c->GetText().c_str();
  if (CControlUI* c = FindControl(u"edit_dest_filename")) request.imagePath = c->GetText().c_str();
  if (CControlUI* c = FindControl(u"edit_volume")) request.vol = c->GetText().c_str();
  if (!FindControl(u"tab_panel") || WizardBase::AnyRunning()) return;
  if (!request.sourcePartition) {
    TellWhyNot(GetHWND(), kTextNoPartitionChosen);
    return;
  }
  WideString question;
  question.Format(GetLocalizedText(kTextConfirmBackup), PartitionName(request.sourcePartition).GetText(),
                  request.imagePath.GetText());
  // In WinPE the job runs at once: ImageOpsWizards gets 1 with a backup request here and 2 with a
  // restore request in OnSysRecovery. Outside WinPE the lite PE resource is downloaded first and
  // the setup wizard takes the request.
  if (IsRunningInWinPE()) {
    if (!Confirm(question)) return;
    SetProgressTitle(52);
    ShowPage(kPageProgress);
    (new ImageOpsWizards(this, 1))->Start(&request, nullptr);
    return;
  }
  WideString hint;
  const UrlList* pe = GlobalConfig::Instance().GetResource(kResourcePELite, &hint);
  // The PE resource is checked before the question, so the user is never asked about a job that
  // cannot start. A missing resource ends the click without a message.
  if (!pe || !Confirm(RebootNotice(question))) return;
  SetProgressTitle(52);
  ShowPage(kPageProgress);
  auto* wizard = new ImageOpsSetupWizards(this);
  wizard->SetTasks({MakeDownloadTask(pe, *pe, hint, DownloadTask::kPeIso)});
  wizard->StartBackup(request);
}

void MainFrame::OnSysRecovery() {
  RestoreParams request;
  // The image path is the combo's text, taken only when an item is selected.
  if (auto* combo = As<CComboUI>(FindControl(u"combo_package"), u"Combo"); combo && combo->GetCurSel() >= 0)
    request.imagePath = combo->GetText().c_str();
  request.em = static_cast<int32_t>(SelectedTag(FindControl(u"combox_r_mode"), 0));
  if (auto* target = reinterpret_cast<Partition*>(SelectedTag(FindControl(u"combo_dest_drive"), 0)))
    request.targetPartition = target;
  // The install flag is masked out even if a recovery box carries it, so this request never has
  // RESTORE_INSTALL_OS.
  request.flags = TickedTags(paintManager_, FindControl(u"recovery_options")) & ~uint32_t{RESTORE_INSTALL_OS};
  if (!FindControl(u"tab_panel") || WizardBase::AnyRunning()) return;
  if (!request.targetPartition) {
    TellWhyNot(GetHWND(), kTextNoPartitionChosen);
    return;
  }
  WideString question;
  question.Format(GetLocalizedText(kTextConfirmRestore), PartitionName(request.targetPartition).GetText());
  if (IsRunningInWinPE()) {
    if (!Confirm(question)) return;
    SetProgressTitle(52);
    ShowPage(kPageProgress);
    (new ImageOpsWizards(this, 2))->Start(nullptr, &request);
    return;
  }
  GlobalConfig& config = GlobalConfig::Instance();
  WideString hint;
  const UrlList* pe = config.GetResource(kResourcePELite, &hint);
  if (!pe || !Confirm(RebootNotice(question))) return;
  std::vector<DownloadTask> tasks{MakeDownloadTask(pe, *pe, hint, DownloadTask::kPeIso)};
  // As in BuildInstallTasks, the driver package is fetched only when a ticked box set
  // RESTORE_LOAD_DRIVER. No edition image is queued, because the image comes from the combo.
  if (request.flags & RESTORE_LOAD_DRIVER) {
    WideString driverHint;
    if (const UrlList* driver = config.GetResource(kResourceDriverGenius, &driverHint))
      tasks.push_back(MakeDownloadTask(driver, *driver, driverHint, DownloadTask::kDriverPackage));
  }
  SetProgressTitle(52);
  ShowPage(kPageProgress);
  auto* wizard = new ImageOpsSetupWizards(this);
  wizard->SetTasks(tasks);
  wizard->StartRestore(request);
}

void MainFrame::OnSearch(bool automatic) {
  JobServices* services = GetJobServices();
  // A click while a search is still under way is ignored.
  if (!services->SearchCompleted()) return;
  services->SetSearchDepthLimit(
      static_cast<int>(SelectedTag(FindControl(automatic ? u"combo_selected_deepth" : u"combo_search_deepth"), 2)));
  // Mode 2 means automatic and 1 means manual. If the search does not start, no control is
  // disabled.
  if (!services->StartSearch(automatic ? 2 : 1)) return;
  // The automatic search disables only its own button. The manual one also locks the image chooser
  // and shows the searching notice.
  if (automatic) {
    EnableControls((const char16_t* const[]){u"btn_auto_search", nullptr}, false);
    return;
  }
  EnableControls((const char16_t* const[]){u"btn_search", u"combo_package", u"btn_select_package", nullptr}, false);
  if (CControlUI* notice = FindControl(u"notify_msg")) {
    notice->SetVisible(true);
    notice->SetText(GetLocalizedText(kTextSearching));
  }
}

void MainFrame::OnPickFile(CControlUI* sender) {
  // sender is used without a check, so callers must pass the clicked control.
  const std::u16string name = sender->GetName();
  std::u16string path;
  if (WideCompareNoCase(name.c_str(), u"btn_dest_select") == 0) {
    uintptr_t type = SelectedTag(FindControl(u"combo_backup_type"), 0);
    std::vector<PickerFilter> filters = OpenFilters();
    // Type tags 1 to 3 narrow the save dialog to that type's filter; any other tag offers all
    // five.
    if (type >= 1 && type <= 3) filters = {filters[type]};
    if (CControlUI* edit = FindControl(u"edit_dest_filename")) path = edit->GetText();
    if (!PickSaveFile(0, filters, 1, &path)) return;
    WideString chosen(path.c_str());
    // A typed name gets the type's extension appended unless it already ends in a known one.
    if (CControlUI* edit = FindControl(u"edit_dest_filename")) edit->SetText(WithBackupExtension(chosen, type));
    return;
  }
  // The image chooser opens where the image chosen now lies.
  if (WideCompareNoCase(name.c_str(), u"btn_select_package") == 0) {
    if (auto* combo = As<CComboUI>(FindControl(u"combo_package"), u"Combo"); combo && combo->GetCurSel() >= 0)
      path = combo->GetText();
  }
  // Cancelling either dialog leaves everything as it was.
  if (!PickOpenFile(0, OpenFilters(), 1, &path)) return;
  if (WideCompareNoCase(name.c_str(), u"btn_manual_add") == 0) {
    if (auto* list = As<CImageFileListUI>(FindControl(u"selected_locallist"), u"ImageFileListUI"))
      list->AddFile(path.c_str());
    return;
  }
  auto* combo = As<CComboUI>(FindControl(u"combo_package"), u"Combo");
  if (!combo) return;
  // A path already in the combo, compared ignoring case, is selected again and tagged as browsed
  // rather than added twice.
  for (int i = 0; i < combo->GetCount(); ++i) {
    if (WideCompareNoCase(combo->GetItemAt(i)->GetText().c_str(), path.c_str()) == 0) {
      combo->GetItemAt(i)->SetTag(kBrowsedImageTag);
      combo->SelectItem(i, false, false);
      return;
    }
  }
  auto* item = new CListLabelElementUI;
  item->SetText(path);
  item->SetTag(kBrowsedImageTag);
  combo->Add(item);
  combo->SelectItem(combo->GetCount() - 1, false, false);
}

void MainFrame::OnUpdate() {
  if (!FindControl(u"tab_panel")) return;
  ShowPage(kPageLoading);
  // When the download starts, the loading page stays and progress goes to Host(). Otherwise the
  // error page shows the update-failed text.
  if (GlobalNewVersionUpdate::Instance().StartDownload(Host())) return;
  if (CControlUI* error = FindControl(u"error_message")) error->SetText(GetLocalizedText(kTextUpdateFailed));
  ShowPage(kPageError);
}
