#include "app/task_wizards.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/job_services.h"
#include "app/language_table.h"
#include "app/main_frame.h"
#include "app/progress_sinks.h"
#include "app/usb_job_texts.h"
#include "app/volume_question.h"
#include "app/window_messages.h"
#include "base/debug_log.h"
#include "base/system_version.h"
#include "base/text_ids.h"
#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "disk/operation_counter.h"
#include "images/recovery_config.h"
#include "platform/desktop_actions.h"
#include "platform/files.h"
#include "platform/thread_pool.h"
#include "ui/ui_kit.h"

namespace {

// The sinks share one timer id, and the options of a job are the page's: one wizard at a time.
std::atomic<bool> g_wizardRunning{false};
// The wizard with a volume question open (UI thread).
WizardBase* g_volumeAsker = nullptr;

// The folder a path lies in, as the user knows it ("D:\images" of "D:\images\a.wim", "D:\" of "D:\a.wim").
std::u16string FolderOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return path;
  std::u16string folder = path.substr(0, slash);
  if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
  return folder;
}

std::string Utf8Text(const std::u16string& text) {
  char* utf8 = WideToUtf8(text.c_str());
  std::string s = utf8 ? utf8 : "";
  std::free(utf8);
  return s;
}

// Whether the cache still holds a download (the file there, with its length).
struct CachedFileQuestion final : VolumeQuestion {
  const void* key = nullptr;
  bool held = false;  // the answer

 protected:
  void Ask() override { held = GlobalDiskCache::Instance()->Lookup(key, nullptr); }
};

}  // namespace

struct WizardBase::VolumeWait {
  WizardBase* wizard;  // UI thread; null once the wizard let the question go
  std::shared_ptr<VolumeQuestion> question;
  std::u16string folder;
  std::function<void()> answered;
};

// ---- shared part ----

bool WizardBase::AnyRunning() { return g_wizardRunning.load(); }

WizardBase::WizardBase(MainFrame* frame) : frame_(frame) {
  g_wizardRunning = true;
  OperationCounter::Instance();
  OperationCounter::Acquire();
}

WizardBase::~WizardBase() {
  if (waiting_) waiting_->wizard = nullptr;
  if (g_volumeAsker == this) g_volumeAsker = nullptr;
}

void WizardBase::OnStepDone(const void* key, bool ok, const char16_t* path) {
  // Steps end on the download-engine thread, a job's worker or inside the wizard's own call; the
  // wizard acts on the UI thread, after its caller has returned.
  WideString copy(path ? path : u"");
  const bool hasPath = path != nullptr;
  if (!ui::PostToUiThread([this, key, ok, copy, hasPath] {
        if (ok && key && hasPath) GlobalDiskCache::Instance()->Add(key, copy);
        Step(ok);
      })) {
    DebugLog("Wizard step end dropped: the window is gone\n");
  }
}

void WizardBase::AskVolume(std::shared_ptr<VolumeQuestion> question, const std::u16string& folder,
                           std::function<void()> answered) {
  auto wait = std::make_shared<VolumeWait>(VolumeWait{this, question, folder, std::move(answered)});
  waiting_ = wait;
  g_volumeAsker = this;
  // A volume that left an earlier question unanswered is not asked again: said at once (after the
  // caller has returned, as every step end).
  if (VolumeIsSilent(question->letter)) {
    ui::PostToUiThread([wait] {
      if (wait->wizard) wait->wizard->VolumeNotAnswering();
    });
    return;
  }
  question->Start([wait] {
    ui::PostToUiThread([wait] {
      if (wait->wizard) wait->wizard->TakeVolumeAnswer();
    });
  });
  if (MainFrame* frame = MainFrame::Instance())
    ui::SetTimer(frame->GetHWND(), WIZARD_VOLUME_TIMER_ID, kVolumeAnswerBoundMs);
}

void WizardBase::OnVolumeBoundPassed() {
  WizardBase* wizard = g_volumeAsker;
  if (!wizard || !wizard->waiting_ || !wizard->waiting_->question->MarkOverdue()) return;
  wizard->VolumeNotAnswering();
}

void WizardBase::TakeVolumeAnswer() {
  if (MainFrame* frame = MainFrame::Instance()) ui::KillTimer(frame->GetHWND(), WIZARD_VOLUME_TIMER_ID);
  std::shared_ptr<VolumeWait> wait = std::move(waiting_);
  wait->wizard = nullptr;
  g_volumeAsker = nullptr;
  wait->answered();
}

void WizardBase::VolumeNotAnswering() {
  std::shared_ptr<VolumeWait> wait = std::move(waiting_);
  wait->wizard = nullptr;
  g_volumeAsker = nullptr;
  DebugLog("Job not started: %s does not answer\n", Utf8Text(wait->folder).c_str());
  EndNotAnswering(FolderNotAnsweringText(wait->folder));
}

void WizardBase::Fetch(const DownloadTask& task) {
  // A file the cache holds counts as fetched. Whether it is still there is asked of its volume off
  // the window's thread; one the cache never had is downloaded at once.
  WideString recorded;
  if (!GlobalDiskCache::Instance()->RecordedPath(task.key, &recorded)) {
    Download(task);
    return;
  }
  auto q = std::make_shared<CachedFileQuestion>();
  q->key = task.key;
  q->letter = VolumeLetterOf(recorded.GetText());
  AskVolume(q, FolderOf(recorded.GetText()), [this, q, task] {
    if (q->held) {
      OnStepDone(nullptr, true, nullptr);
    } else {
      Download(task);  // the cache forgot it: fetched again
    }
  });
}

void WizardBase::Download(const DownloadTask& task) {
  auto* download = new Aria2RPCProgressHelper(MainFrame::Host(), this);
  download->StartDownload(task);
}

void WizardBase::EndNotAnswering(const std::u16string& text) {
  ShowResultText(u"error_message", text.c_str(), kPageError);
  End();
}

void WizardBase::ShowResult(const char16_t* label, unsigned textId, int page) {
  ShowResultText(label, GetLocalizedText(textId), page);
}

void WizardBase::ShowResultText(const char16_t* label, const char16_t* text, int page) {
  MainFrame* frame = MainFrame::Instance();
  if (!frame) return;
  if (ui::CControlUI* c = frame->FindControl(label)) c->SetText(text);
  frame->ShowPage(page);
}

void WizardBase::RebootAndClose() {
  // Asked of the system in order (programs may still save their work); the window closes after the
  // token is back, since closing is refused while a job holds one.
  if (!platform::RequestReboot()) DebugLog("Reboot request refused\n");
  OperationCounter::Release();
  g_wizardRunning = false;
  MainFrame* frame = MainFrame::Instance();
  delete this;
  if (frame) frame->Close();
}

void WizardBase::End() {
  OperationCounter::Release();
  g_wizardRunning = false;
  delete this;
}

namespace {

// The path of a file the wizard's first step found in the cache (or that it has just downloaded),
// without asking its volume again.
WideString HeldPath(const void* key, bool* found) {
  WideString path;
  *found = GlobalDiskCache::Instance()->RecordedPath(key, &path);
  return path;
}

}  // namespace

void QueuedTasksWizard::Queue(const DownloadTask& task) {
  tasks_.push_back(task);
  queue_.push_back(task);
}

void QueuedTasksWizard::Step(bool ok) {
  if (!ok && step_ == 1) {
    // A file did not come: said as such, not as a failed backup or restore.
    ShowResult(u"error_message", DownloadFailureText(), kPageError);
    End();
    return;
  }
  if (!ok) {
    Finish(false);
    return;
  }
  if (step_ == 3) {
    Finish(true);
    return;
  }
  if (step_ != 1) return;
  if (queue_.empty()) {
    step_ = 2;
    StartJob();
    return;
  }
  // Cached tasks count as fetched: their end comes back here for the next one.
  const DownloadTask task = queue_.front();
  queue_.pop_front();
  Fetch(task);
}

Progress* QueuedTasksWizard::MakeJobSink() {
  auto* sink = new ImageOpsSetupProgressHelper(MainFrame::Host(), this);
  MainFrame::Host()->AddMessageFilter(sink);
  step_ = 3;
  return sink;
}

void QueuedTasksWizard::EndSetUp(bool ok, unsigned errorText, unsigned rebootText, bool mayReboot) {
  if (!ok) {
    ShowResult(u"error_message", errorText, kPageError);
    End();
  } else if (mayReboot && GlobalConfig::Instance().RebootAfterDone()) {
    RebootAndClose();
  } else {
    ShowResult(u"reboot_message", rebootText, kPageSuccessReboot);
    End();
  }
}

// ---- USB drive ----

PEIsoWriterWizards::PEIsoWriterWizards(MainFrame* frame, const PEIsoWriterOptions& options, const WideString& label)
    : WizardBase(frame), options_(options), label_(label) {
  options_.label = label_.GetText();
}

void PEIsoWriterWizards::SetTasks(const std::vector<DownloadTask>& tasks, const char16_t* localImagePath) {
  tasks_.assign(tasks.begin(), tasks.begin() + (tasks.size() > 2 ? 2 : tasks.size()));
  localImage_ = localImagePath ? localImagePath : u"";
}

void PEIsoWriterWizards::Start() {
  if (state_ != 0 || tasks_.empty()) return;
  state_ = 1;
  Fetch(tasks_[0]);
}

void PEIsoWriterWizards::Step(bool ok) {
  if (!ok) {
    ShowError();
    return;
  }
  switch (state_) {
    case 1:
      if (tasks_.size() > 1) {
        state_ = 2;
        Fetch(tasks_[1]);
        return;
      }
      state_ = 3;
      StartJob();
      return;
    case 2:
      state_ = 3;
      StartJob();
      return;
    case 4:
      ShowResultText(u"success_message", UsbSuccessText(PEIsoWriterLastOutcome()).GetText(), kPageSuccess);
      End();
      return;
    default:
      return;
  }
}

void PEIsoWriterWizards::StartJob() {
  auto* sink = new PEWriteDiskProgressHelper(MainFrame::Host(), this);
  MainFrame::Host()->AddMessageFilter(sink);
  state_ = 4;
  bool found = false;
  WideString iso = HeldPath(tasks_[0].key, &found);
  WideString image;
  if (found && tasks_.size() > 1) {
    image = HeldPath(tasks_[1].key, &found);
  } else if (found && !localImage_.IsEmpty()) {
    image = localImage_;
    char* text = image.ToUtf8();
    DebugLog("Copy image file %s\n", text ? text : "");
    std::free(text);
  }
  if (!found) {
    sink->Finish(-1);
    return;
  }
  PEIsoWriter writer;
  jobStarted_ = writer.Start(&options_, iso.GetText(), image.IsEmpty() ? nullptr : image.GetText(), sink);
  if (!jobStarted_) sink->Finish(-1);
}

void PEIsoWriterWizards::ShowError() {
  unsigned text = 110;
  if (state_ <= 2) {
    text = DownloadFailureText();
  } else if (jobStarted_ && PEIsoWriterImageCopyFailed.load()) {
    // The drive was written; only the system image did not fit or could not be copied.
    text = 132;
  } else if (jobStarted_) {
    // A refusal says what in the image or the stick stands in the way.
    const WideString refusal = UsbRefusalText(PEIsoWriterLastOutcome().refusal);
    if (!refusal.IsEmpty()) {
      ShowResultText(u"error_message", refusal.GetText(), kPageError);
      End();
      return;
    }
  }
  ShowResult(u"error_message", text, kPageError);
  End();
}

// ---- local PE entry ----

PEMaintenanceWizards::PEMaintenanceWizards(MainFrame* frame, const DownloadTask& task, const WideString& menuTitle,
                                           int waitSeconds)
    : WizardBase(frame), task_(task), menuTitle_(menuTitle), waitSeconds_(waitSeconds) {}

void PEMaintenanceWizards::Start() {
  if (state_ != 0) return;
  state_ = 1;
  Fetch(task_);
}

void PEMaintenanceWizards::Step(bool ok) {
  if (!ok && state_ == 1) {
    // Back on its page the user would not learn why nothing happened.
    Finish(DownloadFailureText());
    return;
  }
  if (!ok || state_ == 3) {
    Finish(ok ? 0 : kTextLocalPeInstallFailed);
    return;
  }
  state_ = 2;
  auto* sink = new PEMaintenanceProgressHelper(MainFrame::Host(), this);
  MainFrame::Host()->AddMessageFilter(sink);
  bool found = false;
  WideString iso = HeldPath(task_.key, &found);
  state_ = 3;
  if (!found || !GetJobServices()->StartLocalPEInstall(menuTitle_.GetText(), waitSeconds_, iso.GetText(), sink)) {
    sink->Finish(-1);
  }
}

void PEMaintenanceWizards::EndNotAnswering(const std::u16string& text) {
  BackToPage();
  ShowResultText(u"error_message", text.c_str(), kPageError);
  End();
}

void PEMaintenanceWizards::Finish(unsigned errorText) {
  BackToPage();
  if (errorText) ShowResult(u"error_message", errorText, kPageError);
  End();
}

void PEMaintenanceWizards::BackToPage() {
  if (MainFrame* frame = MainFrame::Instance()) {
    frame->EnableControls((const char16_t* const[]){u"btn_make_vezer", nullptr}, true);
    frame->UpdateLocalBootButtons(GetJobServices()->LocalPEInstalled());
    frame->ShowPage(kPageUdisk);
    frame->SelectSubPage(u"udisk_pannel", 1);
  }
}

// ---- backup and restore in WinPE ----

ImageOpsWizards::ImageOpsWizards(MainFrame* frame, int mode) : WizardBase(frame), mode_(mode) {}

void ImageOpsWizards::Start(const BackupParams* backup, const RestoreParams* restore) {
  auto* sink = new ImageOpsProgressHelper(MainFrame::Host(), this);
  MainFrame::Host()->AddMessageFilter(sink);
  JobServices* services = GetJobServices();
  bool started = mode_ == 1 ? backup && services->Backup(*backup, sink) : restore && services->Restore(*restore, sink);
  if (!started) sink->Finish(-1);
}

void ImageOpsWizards::Step(bool ok) {
  if (ok) {
    ShowResult(u"success_message", mode_ == 1 ? 124 : 125, kPageSuccess);
  } else {
    ShowResult(u"error_message", mode_ == 1 ? 126 : 127, kPageError);
  }
  End();
}

// ---- backup and restore through the recovery PE ----

namespace {

// The device of the volume that holds the image.
struct ImageDeviceQuestion final : VolumeQuestion {
  WideString path;
  std::string device;  // the answer

 protected:
  void Ask() override { device = DiskList::AskDeviceOfPath(path.GetText()); }
};

// Whether the image is a file, its volume's device and its length.
struct ImageFileQuestion final : VolumeQuestion {
  WideString path;
  DiskList::FileOnVolume file;  // the answer

 protected:
  void Ask() override { file = DiskList::AskFileOnVolume(path.GetText()); }
};

// Makes the folder when it is missing.
struct MakeFolderQuestion final : VolumeQuestion {
  WideString folder;

 protected:
  void Ask() override { platform::CreateFolder(folder.GetText()); }
};

}  // namespace

ImageOpsSetupWizards::ImageOpsSetupWizards(MainFrame* frame) : QueuedTasksWizard(frame) {}

void ImageOpsSetupWizards::SetTasks(const std::vector<DownloadTask>& tasks) {
  for (size_t i = 0; i < tasks.size() && i < 2; ++i) Queue(tasks[i]);
}

void ImageOpsSetupWizards::StartBackup(const BackupParams& request) {
  if (mode_ != 0) return;
  mode_ = 1;
  backup_ = request;
  step_ = 1;
  Step(true);
}

void ImageOpsSetupWizards::StartRestore(const RestoreParams& request) {
  if (mode_ != 0) return;
  mode_ = 2;
  restore_ = request;
  if (restore_.imagePath.IsEmpty() || !restore_.targetPartition) {
    step_ = 1;
    Step(true);
    return;
  }
  // The recovery tool formats the target first, image and all: refused before anything is fetched.
  // Which volume holds the image is asked of that volume, off the window's thread.
  auto q = std::make_shared<ImageDeviceQuestion>();
  q->path = restore_.imagePath;
  q->letter = VolumeLetterOf(q->path.GetText());
  AskVolume(q, FolderOf(q->path.GetText()), [this, q] {
    if (ImageDeviceIsPartitions(q->device, restore_.targetPartition)) {
      DebugLog("Restore refused: the image lies on the partition it would restore\n");
      Finish(false);
      return;
    }
    step_ = 1;
    Step(true);
  });
}

void ImageOpsSetupWizards::StartJob() {
  bool found = false;
  WideString iso = tasks_.empty() ? WideString() : HeldPath(tasks_[0].key, &found);
  if (!found) {
    DebugLog("Cache not exist\n");
    Finish(false);
    return;
  }
  Progress* sink = MakeJobSink();
  JobServices* services = GetJobServices();
  bool started = false;
  if (mode_ == 1) {
    started = services->StartBackupTask(iso.GetText(), backup_, GetEnvironment(), sink);
  } else {
    if (tasks_.size() > 1) {
      // The PE-side tool reads the driver package after the reboot.
      GlobalDiskCache::Instance()->Keep(tasks_[1].key);
      bool driverFound = false;
      WideString driver = HeldPath(tasks_[1].key, &driverFound);
      if (driverFound) restore_.driverPath = driver;
    }
    started = services->StartRestoreTask(iso.GetText(), restore_, GetEnvironment(), sink);
  }
  if (!started) sink->Finish(153);
}

void ImageOpsSetupWizards::Finish(bool ok) { EndSetUp(ok, mode_ == 1 ? 126 : 127, mode_ == 1 ? 128 : 129, true); }

// ---- system install ----

ImageOpsInstallOSWizards::ImageOpsInstallOSWizards(MainFrame* frame)
    : QueuedTasksWizard(frame), inWinPE_(IsRunningInWinPE()) {}

void ImageOpsInstallOSWizards::Start(const std::vector<DownloadTask>& tasks, const RestoreParams& request) {
  if (step_ != 0) return;
  for (const DownloadTask& task : tasks) Queue(task);
  restore_ = request;
  step_ = 1;
  Step(true);
}

namespace {

struct ImageCopy {
  ImageOpsInstallOSWizards* wizard;
  WideString source;
  WideString target;
  std::function<void(bool)> done;
};

uint32_t CopyImageWork(void* context) {
  auto* copy = static_cast<ImageCopy*>(context);
  bool ok = CopyFileWithProgress(copy->source.GetText(), copy->target.GetText(),
                                 &ImageOpsInstallOSWizards::OnCopyProgress, copy->wizard);
  if (!ok) DebugLog("Copy of the system image failed\n");
  auto done = std::move(copy->done);
  delete copy;
  ui::PostToUiThread([done, ok] { done(ok); });
  return 0;
}

}  // namespace

uint32_t ImageOpsInstallOSWizards::OnCopyProgress(int64_t total, int64_t transferred, void*) {
  ProgressHost* host = MainFrame::Host();
  if (total != 0 && host->HasControl(u"notification") && host->HasControl(u"progress")) {
    host->SetControlText(u"notification", GetLocalizedText(kTextCopyingFiles));
    host->SetControlValue(u"progress", static_cast<int>(transferred * 100 / total));
  }
  return 0;
}

void ImageOpsInstallOSWizards::StartJob() {
  GlobalDiskCache* cache = GlobalDiskCache::Instance();
  for (const DownloadTask& task : tasks_) {
    if (task.kind != DownloadTask::kDriverPackage && task.kind != DownloadTask::kSystemImage) continue;
    WideString path;
    if (!cache->RecordedPath(task.key, &path)) continue;
    (task.kind == DownloadTask::kDriverPackage ? restore_.driverPath : restore_.imagePath) = path;
    if (!inWinPE_) cache->Keep(task.key);
  }
  if (!DiskList::Instance() || restore_.imagePath.IsEmpty()) {
    StartRestore();
    return;
  }
  // Whether the image lies on the partition about to be overwritten is asked of its volume, off the
  // window's thread.
  auto q = std::make_shared<ImageFileQuestion>();
  q->path = restore_.imagePath;
  q->letter = VolumeLetterOf(q->path.GetText());
  AskVolume(q, FolderOf(q->path.GetText()), [this, q] { PlaceImage(q->file); });
}

void ImageOpsInstallOSWizards::PlaceImage(const DiskList::FileOnVolume& image) {
  DiskList* disks = DiskList::Instance();
  if (!disks || (image.isFile ? disks->FindPartitionOfDevice(image.device) : nullptr) != restore_.targetPartition) {
    StartRestore();
    return;
  }
  // The image lies on the partition that is about to be overwritten: a copy on another drive first.
  const char16_t* path = restore_.imagePath.GetText();
  const char16_t* slash = nullptr;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'\\') slash = p;
  char16_t letter = image.sized ? disks->FindOtherDriveWithSpace(image.size, restore_.targetPartition) : 0;
  if (!letter || !slash) {
    ShowResult(u"error_message", 132, kPageError);
    End();
    return;
  }
  auto q = std::make_shared<MakeFolderQuestion>();
  q->folder.Format(u"%c:\\KEXOData", letter);
  q->letter = VolumeLetterOf(q->folder.GetText());
  const WideString target = q->folder + u"\\" + (slash + 1);
  AskVolume(q, q->folder.GetText(), [this, target] { CopyImage(target); });
}

void ImageOpsInstallOSWizards::CopyImage(const WideString& target) {
  auto* copy = new ImageCopy{this, restore_.imagePath, target, nullptr};
  copy->done = [this, target](bool ok) {
    if (!ok) {
      ShowResult(u"error_message", 132, kPageError);
      End();
      return;
    }
    restore_.imagePath = target;
    StartRestore();
  };
  // The copy may take minutes: a work item, whose end comes back to the UI thread.
  if (!platform::QueueWorkItem(&CopyImageWork, copy, platform::kWorkItemLongFunction)) {
    delete copy;
    ShowResult(u"error_message", 132, kPageError);
    End();
  }
}

void ImageOpsInstallOSWizards::StartRestore() {
  bool found = inWinPE_;
  WideString iso;
  if (!inWinPE_ && !tasks_.empty()) iso = HeldPath(tasks_[0].key, &found);
  if (!found) {
    Finish(false);
    return;
  }
  Progress* sink = MakeJobSink();
  JobServices* services = GetJobServices();
  bool started = inWinPE_ ? services->Restore(restore_, sink)
                          : services->StartRestoreTask(iso.GetText(), restore_, GetEnvironment(), sink);
  if (!started) sink->Finish(153);
}

void ImageOpsInstallOSWizards::Finish(bool ok) { EndSetUp(ok, 127, 129, !inWinPE_); }
