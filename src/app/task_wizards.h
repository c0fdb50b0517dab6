#pragma once
// Task wizards: each runs one job the user started from the main window, from its downloads to its
// result page. Every step's end (a download sink's, a job sink's, or a cache hit) is carried over to
// the UI thread before the wizard acts on it, so page changes happen there and a wizard never
// deletes itself inside a caller's frame. One wizard runs at a time; it holds an operation token for
// its whole life.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/base_wizards.h"
#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "images/backup_restore_params.h"
#include "media/pe_iso_writer.h"

class MainFrame;
class Progress;
class VolumeQuestion;

class WizardBase : public BaseWizards {
 public:
  // Whether a wizard is alive now (UI thread).
  static bool AnyRunning();
  // Posts the end of a step to the UI thread; the wizard acts on it there.
  void OnStepDone(const void* key, bool ok, const char16_t* path) final;
  // The main window's timer: the bound of the open volume question passed (UI thread).
  static void OnVolumeBoundPassed();

 protected:
  explicit WizardBase(MainFrame* frame);
  virtual ~WizardBase();
  // The step itself, on the UI thread. A download that ended well was recorded in the cache.
  virtual void Step(bool ok) = 0;
  // The common first fetch: from the cache (the end is posted once the file's volume said it is
  // still there) or a new download.
  void Fetch(const DownloadTask& task);
  void Download(const DownloadTask& task);
  // The end of a wizard whose volume did not answer: the error page with `text`.
  virtual void EndNotAnswering(const std::u16string& text);
  // "error_message" / "success_message" / "reboot_message" and the page.
  void ShowResult(const char16_t* label, unsigned textId, int page);
  void ShowResultText(const char16_t* label, const char16_t* text, int page);
  // The end of a job that succeeded with the reboot setting on: the restart is asked for (never
  // forced) and the window closes.
  void RebootAndClose();
  // Gives the token back and deletes the wizard.
  void End();
  // Asks a user's volume before a job starts, off the window's thread (volume_question.h):
  // `answered` runs on the UI thread with the answer. A volume that has not answered within the
  // bound ends the wizard on the error page, which says that `folder` does not answer; its late
  // answer is let go. One question at a time.
  void AskVolume(std::shared_ptr<VolumeQuestion> question, const std::u16string& folder,
                 std::function<void()> answered);

  MainFrame* frame_;

 private:
  struct VolumeWait;
  void TakeVolumeAnswer();
  void VolumeNotAnswering();

  std::shared_ptr<VolumeWait> waiting_;  // the open question
};

// A USB drive from the PE ISO (and a system image). States: 0 created, 1 fetching the PE ISO,
// 2 fetching the system image, 3 starting the job, 4 job running.
class PEIsoWriterWizards final : public WizardBase {
 public:
  // `options` were read from the page at the click; the wizard keeps its own copy (and the label).
  PEIsoWriterWizards(MainFrame* frame, const PEIsoWriterOptions& options, const WideString& label);
  void SetTasks(const std::vector<DownloadTask>& tasks, const char16_t* localImagePath);
  void Start();
  int State() const { return state_; }

 private:
  void Step(bool ok) override;
  void StartJob();
  void ShowError();

  int state_ = 0;
  bool jobStarted_ = false;  // the job ran: its outcome is this wizard's
  PEIsoWriterOptions options_;
  WideString label_;
  WideString localImage_;
  std::vector<DownloadTask> tasks_;
};

// The local PE boot entry. States: 0 created, 1 fetching the PE ISO, 2 starting the job, 3 running.
class PEMaintenanceWizards final : public WizardBase {
 public:
  PEMaintenanceWizards(MainFrame* frame, const DownloadTask& task, const WideString& menuTitle, int waitSeconds);
  void Start();

 private:
  void Step(bool ok) override;
  // Back to the local page; with an error text, the error page shows it instead.
  void Finish(unsigned errorText = 0);
  void EndNotAnswering(const std::u16string& text) override;
  void BackToPage();

  int state_ = 0;
  DownloadTask task_;
  WideString menuTitle_;
  int waitSeconds_;
};

// A backup or restore run in WinPE itself; it only waits for the job's end. Mode 1 backup, 2 restore.
class ImageOpsWizards final : public WizardBase {
 public:
  ImageOpsWizards(MainFrame* frame, int mode);
  // Starts the direct job with a new sink; a refused start ends on the error page.
  void Start(const BackupParams* backup, const RestoreParams* restore);

 private:
  void Step(bool ok) override;
  int mode_;
};

// A wizard that fetches a queue of files, then starts its job. Steps: 0 not started, 1 fetching,
// 2 starting the job, 3 job running.
class QueuedTasksWizard : public WizardBase {
 protected:
  using WizardBase::WizardBase;
  void Queue(const DownloadTask& task);
  // Step 1 from the queue's head: cached tasks count as fetched, the first missing one downloads.
  void Step(bool ok) final;
  // Step 2, once every file is there.
  virtual void StartJob() = 0;
  virtual void Finish(bool ok) = 0;
  // A set-up job's sink, in the filter list; step 3.
  Progress* MakeJobSink();
  // The end: the error page with `errorText`; on success a reboot when it may and the setting asks
  // for it, else page 10 with `rebootText`.
  void EndSetUp(bool ok, unsigned errorText, unsigned rebootText, bool mayReboot);

  int step_ = 0;
  std::vector<DownloadTask> tasks_;
  std::deque<DownloadTask> queue_;
};

// A backup or restore handed to the recovery PE.
class ImageOpsSetupWizards final : public QueuedTasksWizard {
 public:
  explicit ImageOpsSetupWizards(MainFrame* frame);
  void SetTasks(const std::vector<DownloadTask>& tasks);
  void StartBackup(const BackupParams& request);
  void StartRestore(const RestoreParams& request);

 private:
  void StartJob() override;
  void Finish(bool ok) override;

  int mode_ = 0;
  BackupParams backup_;
  RestoreParams restore_;
};

// A system install onto a partition (a restore with the install flag). Steps as above.
class ImageOpsInstallOSWizards final : public QueuedTasksWizard {
 public:
  explicit ImageOpsInstallOSWizards(MainFrame* frame);
  void Start(const std::vector<DownloadTask>& tasks, const RestoreParams& request);
  // The copy's progress routine: text 113 and the percent of bytes; always "continue".
  static uint32_t OnCopyProgress(int64_t total, int64_t transferred, void* data);

 private:
  // The image moved off the target partition when it lies there, then the job.
  void StartJob() override;
  // Where the image lies, as its volume said.
  void PlaceImage(const DiskList::FileOnVolume& image);
  void CopyImage(const WideString& target);
  void StartRestore();
  void Finish(bool ok) override;

  bool inWinPE_;
  RestoreParams restore_;
};
