#pragma once
// Progress sinks: how a running job (a disk job's worker or a download in aria2c) talks to the main
// window. A sink shows text and percent on the window's "notification" label and "progress" bar,
// tells the window that the job is over (WM_PROGRESS_DONE) and hands the end of the step to the
// wizard that owns it. Every sink is also one of the window's message filters, which is how the
// window releases it and how a download sink gets its poll timer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/base_wizards.h"
#include "app/message_notify.h"
#include "app/progress_host.h"
#include "app/rpc_client.h"
#include "app/served_version.h"
#include "base/progress.h"
#include "base/wide_string.h"
#include "platform/file_placement.h"

// The next serial id; all sink classes share one process-wide counter, the first sink gets 1.
int NextProgressSinkId();

// The text id that says why the last download failed (text 108 unless a reason is known); the
// wizards show it on their error page. One download runs at a time.
unsigned DownloadFailureText();

// What the five sinks share: the window, its two controls, the owner wizard and the serial id.
class ProgressSinkBase : public Progress, public MessageNotify {
 public:
  ProgressSinkBase(const ProgressSinkBase&) = delete;
  ProgressSinkBase& operator=(const ProgressSinkBase&) = delete;

  // The text of a language-file id (never null: a missing text is empty).
  const char16_t* GetText(unsigned id) override;
  // The bar when it exists; the label when it exists and text is not null. Percent is not clamped.
  void SetProgress(const char16_t* text, int percent) override;
  int GetId() override { return id_; }

 protected:
  // Either control may be missing from the window: the sink then leaves it alone.
  ProgressSinkBase(ProgressHost* mainWindow, BaseWizards* owner);
  ~ProgressSinkBase() override = default;

  ProgressHost* mainWindow_;
  BaseWizards* owner_;

 private:
  bool hasLabel_;
  bool hasBar_;
  int id_;
};

// The sink of a disk job. Added to the window's filter list by its maker before the job starts;
// Finish is called once by the job on its worker thread; the window releases it on WM_PROGRESS_DONE.
class DiskJobProgressSink : public ProgressSinkBase {
 public:
  // Posts WM_PROGRESS_DONE and then calls the owner's OnStepDone on the calling thread; nothing at
  // all once the window is gone.
  void Finish(int result) override;
  void OnMessage(uint32_t, ui::WParam, ui::LParam) override {}
  void Release() override { delete this; }

 protected:
  using ProgressSinkBase::ProgressSinkBase;
  // Label = text 105 and bar = 0.
  void ShowPreparing();
};

// The USB-writing job's sink.
class PEWriteDiskProgressHelper final : public DiskJobProgressSink {
 public:
  PEWriteDiskProgressHelper(ProgressHost* mainWindow, BaseWizards* owner) : DiskJobProgressSink(mainWindow, owner) {}
};

// The local PE installer's sink.
class PEMaintenanceProgressHelper final : public DiskJobProgressSink {
 public:
  PEMaintenanceProgressHelper(ProgressHost* mainWindow, BaseWizards* owner);
};

// The sink of a backup or restore run in WinPE itself.
class ImageOpsProgressHelper final : public DiskJobProgressSink {
 public:
  ImageOpsProgressHelper(ProgressHost* mainWindow, BaseWizards* owner);
};

// The sink of a backup or restore handed to the recovery PE, and of a system install.
class ImageOpsSetupProgressHelper final : public DiskJobProgressSink {
 public:
  ImageOpsSetupProgressHelper(ProgressHost* mainWindow, BaseWizards* owner) : DiskJobProgressSink(mainWindow, owner) {}
};

// What was learnt before a download is handed to aria2c.
struct DownloadPreparation {
  std::vector<std::string> urls;  // the addresses aria2c may use: all of one version; empty: none serves the file
  ServedVersion version;          // nothing answered: no server told which version it serves
};

// Where a download is written and put once done, held open from the moment they were checked; the
// same folder when aria2c writes into the data folder itself.
struct DownloadFolders {
  std::shared_ptr<platform::HeldFolder> data;
  std::shared_ptr<platform::HeldFolder> partial;
  bool unfit = false;  // refused for what the data folder is: another one may take the download
};

// Where a download sink sends its requests. The process-wide one is the download-engine service.
class Aria2RequestQueue {
 public:
  // Queues a request; its OnResult comes later on the download-engine thread (or at once on the
  // calling thread once the engine has stopped for good).
  virtual void Submit(RpcClientCall* call) = 0;
  // The secret the requests carry: that of the aria2c readied for the download (asked once it is).
  virtual std::string RpcSecret() = 0;
  // How long a request may wait for its answer (asked when a download starts).
  virtual int RequestTimeoutMs() = 0;
  // On a worker, before a download into `dataFolder` (a program path ending in a backslash): the data
  // folder with its links followed and the folder aria2c writes the download into, both held open from
  // the moment they were checked, with aria2c readied to write there. False, with the reason in
  // `*reason`, when the data folder cannot take a download. By default aria2c writes into the data
  // folder itself, held when it can be opened (a download into one that cannot ends as failed).
  virtual bool ReadyFolders(const std::u16string& dataFolder, DownloadFolders* folders, std::string* reason);
  // What asks the servers which version they serve and readies the partial folder for a download of
  // `name` from `urls` before aria2c is asked for it; it waits on the servers, so it runs on a worker.
  // Null: nothing to ask, every address is used.
  virtual std::function<DownloadPreparation(const platform::HeldFolder& folder)> Preparation(
      const std::vector<std::string>& urls, const std::u16string& name) {
    (void)urls;
    (void)name;
    return nullptr;
  }

 protected:
  ~Aria2RequestQueue() = default;
};
Aria2RequestQueue* Aria2ServiceRequestQueue();

// The sink of one download in aria2c. It lives by reference count: one share for the window's
// filter list (taken at construction) and one for every queued request. It adds itself to the filter
// list once aria2 has accepted the download, polls aria2.tellStatus on every tick of timer
// ARIA2_STATUS_TIMER_ID, and tells its wizard the outcome when its last reference goes, on whichever
// thread drops it. A status request without an answer changes nothing, but a download whose status
// has gone unanswered for as long as a request may wait ends as failed.
class Aria2RPCProgressHelper final : public ProgressSinkBase, public RpcClientCall {
 public:
  // How long a download may wait for the server's first answer before it ends as failed: from aria2c's
  // request once a server answered which version it serves, else from the start of that question. The
  // page says meanwhile that the server is being reached.
  static constexpr int kFirstAnswerWaitMs = 30000;
  // The longest wait for the answer to that question.
  static constexpr int kVersionQuestionWaitMs = 15000;

  enum RequestState : int {
    kAdding = 0,      // the next request is aria2.addUri
    kPolling = 1,     // aria2 took the download: aria2.tellStatus on every tick
    kFinished = 2,    // the download has ended: no more requests
    kConcluding = 3,  // aria2 is done: the file is checked and put in place (or removed) on a worker
  };

  // Label = text 105 and bar = 0. `mainWindow` is required; `engine` null: the download-engine service.
  Aria2RPCProgressHelper(ProgressHost* mainWindow, BaseWizards* owner, Aria2RequestQueue* engine = nullptr);

  // Takes the task's URLs, names and key and queues aria2.addUri; does not wait. The sink may end
  // (and tell its wizard) before this returns; the caller does not use it afterwards.
  void StartDownload(const DownloadTask& task);

  // Posts WM_PROGRESS_DONE with wParam -1 whatever the code; the wizard learns the outcome when
  // the sink ends.
  void Finish(int result) override;
  // A tick of ARIA2_STATUS_TIMER_ID while polling queues one aria2.tellStatus.
  void OnMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam) override;
  // Drops the filter list's share.
  void Release() override { DropReference(); }

  json_t* BuildRequest(int id) override;
  void OnResult(int code, json_t* response) override;

 private:
  ~Aria2RPCProgressHelper() override;
  void AddReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  void DropReference();
  void Queue();
  static uint32_t PrepareAndQueue(void* sink);
  static uint32_t ConcludeOnWorker(void* sink);
  // Hands the finished file to a worker that checks it and puts it in place; `kept`: a file checked
  // in an earlier run (its name ends in ".done") rather than one aria2c has just finished.
  void BeginConcluding(uint64_t announcedLength, bool kept);
  void Conclude();
  // Hands a download aria2 ended in failure with `errorCode` to a worker that asks the servers for
  // their version where that tells the cause, and removes what cannot be continued.
  void BeginEndingFailed(const std::string& errorCode);
  static uint32_t EndFailedOnWorker(void* sink);
  void EndFailed();
  // Removes the partial of this download and, once no partial is left, its version record; and the
  // partial folder once it is empty.
  void RemovePartial(bool wholePartial);
  // The output name followed by `suffix`.
  std::u16string Named(const char16_t* suffix) const;
  void OnAddUriAnswer(json_t* response);
  void OnStatusAnswer(json_t* response);
  // Ends a download that never joined the filter list: the list's share goes here.
  void EndBeforeListed();
  void EndPolling(unsigned textId);
  // Asks every address aria2c had once more: false when one now serves another version.
  bool ServedVersionUnchanged();
  void ReportToWizard();
  // The output name for the debug log.
  std::string LogName() const;
  double SecondsSinceStart() const;

  Aria2RequestQueue* engine_;
  bool complete_ = false;
  const void* key_ = nullptr;
  std::atomic<int> state_{kAdding};
  std::atomic<int> references_{1};
  std::string secret_;
  std::string gid_;
  std::vector<std::string> urls_;
  std::function<DownloadPreparation(const platform::HeldFolder&)> preparation_;
  ServedVersion version_;  // of every address aria2c was given
  std::chrono::steady_clock::time_point firstAnswerFrom_;
  WideString outName_;
  WideString localPath_;  // in the data folder, for the wizard
  // Where aria2c writes it (the partial folder on the data folder's volume) and where it goes once
  // done; everything in them is done by the output name and the names made from it.
  DownloadFolders folders_;
  uint64_t announcedLength_ = 0;
  bool kept_ = false;
  std::string failedError_;  // aria2's error code of a download that ended in failure
  std::chrono::steady_clock::time_point started_;
  int requestTimeoutMs_ = 0;
  std::atomic<int64_t> lastAnswerMs_{0};  // steady clock
};
