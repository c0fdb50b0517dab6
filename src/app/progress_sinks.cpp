#include "app/progress_sinks.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "app/aria2_rpc_requests.h"
#include "app/aria2_service.h"
#include "app/downloaded_file.h"
#include "app/global_config.h"
#include "app/global_disk_cache.h"
#include "app/language_table.h"
#include "app/partial_folder.h"
#include "app/rpc_client.h"
#include "app/served_version.h"
#include "app/window_messages.h"
#include "base/debug_log.h"
#include "base/sha256_hex.h"
#include "base/text_ids.h"
#include "disk/drive_access.h"
#include "platform/file_placement.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/thread_pool.h"
#include "platform/volume_namespace.h"

namespace {

constexpr char16_t kLabelName[] = u"notification";
constexpr char16_t kBarName[] = u"progress";

std::atomic<uint32_t> g_nextSinkId{0};
std::atomic<unsigned> g_downloadFailureText{kTextDownloadFailed};

// aria2's exit-status code of a download that found no room for its file.
constexpr char kAria2NoRoom[] = "9";
// ... and of one whose server would not continue it: a range came back as the whole file.
constexpr char kAria2ResumeImpossible[] = "8";
// Not aria2's: a download aria2c reported as another file than the one it was given.
constexpr char kForeignReport[] = "foreign";

// The language file's text with its first "%s" replaced; the text is not used as a format, so
// nothing else in it is read as a conversion.
WideString SubstituteText(const char16_t* text, const char16_t* value) {
  WideString out;
  const char16_t* at = text;
  while (at && *at && !(at[0] == u'%' && at[1] == u's')) ++at;
  if (!at || !*at) return WideString(text);
  out.Assign(text, static_cast<int>(at - text));
  out.Append(value);
  out.Append(at + 2);
  return out;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Percent(uint64_t done, uint64_t total) {
  uint64_t percent = done <= UINT64_MAX / 100 ? done * 100 / total : done / (total / 100 ? total / 100 : 1);
  return percent > INT_MAX ? INT_MAX : static_cast<int>(percent);
}

// The last name of a path aria2 reports (UTF-8, "/" separators). Nothing else of it is used: the
// account aria2c runs as may have made it name any file.
std::string LastNameOfReport(const std::string& reported) {
  const size_t slash = reported.find_last_of('/');
  return slash == std::string::npos ? reported : reported.substr(slash + 1);
}

// The part of a program path after its last backslash.
const char16_t* NamePart(const char16_t* path) {
  const char16_t* name = path;
  for (const char16_t* at = path; *at; ++at)
    if (*at == u'\\') name = at + 1;
  return name;
}

class ServiceQueue final : public Aria2RequestQueue {
 public:
  void Submit(RpcClientCall* call) override {
    if (Aria2Service* service = Aria2Service::Instance())
      service->Submit(call);
    else
      call->OnResult(kRpcConnectionClosed, nullptr);
  }
  std::string RpcSecret() override {
    Aria2Service* service = Aria2Service::Instance();
    return service ? service->rpcSecret() : std::string();
  }
  int RequestTimeoutMs() override {
    Aria2Service* service = Aria2Service::Instance();
    return service ? service->requestTimeoutMs() : Aria2Service::kRequestTimeoutMs;
  }
  bool ReadyFolders(const std::u16string& dataFolder, DownloadFolders* folders, std::string* reason) override {
    PartialFolder folder;
    if (!ReadyPartialFolder(dataFolder, &folder, reason)) {
      folders->unfit = true;
      return false;
    }
    folders->data = folder.data;
    folders->partial = folder.partial;
    if (!Aria2Service::UseAccount(folder.uid, folder.gid)) {
      *reason = "aria2c does not answer as user " + std::to_string(folder.uid);
      return false;
    }
    return true;
  }
  // aria2c gets only addresses of one version, and a partial is continued only for the version of the
  // file it was begun with.
  std::function<DownloadPreparation(const platform::HeldFolder&)> Preparation(const std::vector<std::string>& urls,
                                                                              const std::u16string& name) override {
    if (urls.empty()) return nullptr;
    return [urls, name](const platform::HeldFolder& folder) {
      DownloadPreparation prepared;
      prepared.urls = AddressesOfOneVersion(
          urls, AskServedVersions(urls, Aria2RPCProgressHelper::kVersionQuestionWaitMs), &prepared.version);
      if (!prepared.urls.empty()) KeepPartialOfSameVersion(folder, name, prepared.urls[0], prepared.version);
      return prepared;
    };
  }
};

// aria2.forceRemove of a download the program gave up on; deletes itself on its result.
class Aria2Forget final : public RpcClientCall {
 public:
  Aria2Forget(std::string secret, std::string gid) : secret_(std::move(secret)), gid_(std::move(gid)) {}
  json_t* BuildRequest(int id) override { return BuildForceRemoveRequest(id, secret_, gid_); }
  void OnResult(int, json_t*) override { delete this; }

 private:
  std::string secret_;
  std::string gid_;
};

}  // namespace

int NextProgressSinkId() { return static_cast<int>(g_nextSinkId.fetch_add(1) + 1); }

unsigned DownloadFailureText() { return g_downloadFailureText.load(); }

bool Aria2RequestQueue::ReadyFolders(const std::u16string& dataFolder, DownloadFolders* folders, std::string*) {
  // A data folder that cannot be opened holds no file to check: such a download ends as failed.
  folders->data = platform::HeldFolder::Open(dataFolder.c_str());
  folders->partial = folders->data;
  return true;
}

Aria2RequestQueue* Aria2ServiceRequestQueue() {
  static ServiceQueue queue;
  return &queue;
}

// ---- shared part ----

ProgressSinkBase::ProgressSinkBase(ProgressHost* mainWindow, BaseWizards* owner)
    : mainWindow_(mainWindow),
      owner_(owner),
      hasLabel_(mainWindow && mainWindow->HasControl(kLabelName)),
      hasBar_(mainWindow && mainWindow->HasControl(kBarName)),
      id_(NextProgressSinkId()) {}

const char16_t* ProgressSinkBase::GetText(unsigned id) { return GetLocalizedText(id); }

void ProgressSinkBase::SetProgress(const char16_t* text, int percent) {
  if (hasBar_) mainWindow_->SetControlValue(kBarName, percent);
  if (hasLabel_ && text) mainWindow_->SetControlText(kLabelName, text);
}

// ---- disk jobs ----

void DiskJobProgressSink::ShowPreparing() { SetProgress(GetText(kTextPreparingDownload), 0); }

void DiskJobProgressSink::Finish(int result) {
  if (!mainWindow_ || !mainWindow_->IsWindowAlive()) return;
  // The window may release this sink as soon as the message is posted.
  BaseWizards* owner = owner_;
  mainWindow_->PostMessage(WM_PROGRESS_DONE, static_cast<ui::WParam>(static_cast<ui::LParam>(result)),
                           reinterpret_cast<ui::LParam>(static_cast<MessageNotify*>(this)));
  if (owner) owner->OnStepDone(nullptr, result == 0, nullptr);
}

PEMaintenanceProgressHelper::PEMaintenanceProgressHelper(ProgressHost* mainWindow, BaseWizards* owner)
    : DiskJobProgressSink(mainWindow, owner) {
  ShowPreparing();
}

ImageOpsProgressHelper::ImageOpsProgressHelper(ProgressHost* mainWindow, BaseWizards* owner)
    : DiskJobProgressSink(mainWindow, owner) {
  ShowPreparing();
}

// ---- downloads ----

Aria2RPCProgressHelper::Aria2RPCProgressHelper(ProgressHost* mainWindow, BaseWizards* owner, Aria2RequestQueue* engine)
    : ProgressSinkBase(mainWindow, owner), engine_(engine ? engine : Aria2ServiceRequestQueue()) {
  SetProgress(GetText(kTextPreparingDownload), 0);
}

Aria2RPCProgressHelper::~Aria2RPCProgressHelper() { ReportToWizard(); }

void Aria2RPCProgressHelper::StartDownload(const DownloadTask& task) {
  urls_ = task.urls;
  Environment* environment = GetEnvironment();
  if (environment) {
    localPath_ = environment->GetAppDataDir();
    int length = localPath_.GetLength();
    if (length == 0 || localPath_.GetText()[length - 1] != u'\\') localPath_.Append(u"\\");
  }
  localPath_.Append(task.fileName);
  key_ = task.key;
  outName_ = task.fileName;
  requestTimeoutMs_ = engine_->RequestTimeoutMs();
  started_ = std::chrono::steady_clock::now();
  g_downloadFailureText = kTextDownloadFailed;
  std::string urls;
  for (const std::string& url : urls_) urls += (urls.empty() ? "" : " ") + url;
  DebugLog("Download of %s starts from %s\n", LogName().c_str(), urls.c_str());
  firstAnswerFrom_ = started_;
  preparation_ = engine_->Preparation(urls_, outName_.GetText());
  // The servers are asked from now on.
  if (preparation_) SetProgress(GetText(kTextReachingServer), 0);
  // The worker's share; it readies the folders and queues aria2.addUri. An engine with nothing to
  // ready (whose folders are ready at once) is asked here.
  AddReference();
  if (!preparation_ ||
      !platform::QueueWorkItem(&Aria2RPCProgressHelper::PrepareAndQueue, this, platform::kWorkItemLongFunction))
    PrepareAndQueue(this);
}

uint32_t Aria2RPCProgressHelper::PrepareAndQueue(void* raw) {
  auto* sink = static_cast<Aria2RPCProgressHelper*>(raw);
  const WideString& local = sink->localPath_;
  const std::u16string dataFolder(local.GetText(), static_cast<size_t>(NamePart(local) - local.GetText()));
  std::string reason;
  if (!sink->engine_->ReadyFolders(dataFolder, &sink->folders_, &reason)) {
    // Refused before any request: no byte is fetched for a file that could not be kept.
    DebugLog("Download of %s refused: the data folder cannot take it: %s\n", sink->LogName().c_str(), reason.c_str());
    // Said in words the user can act on: another data folder may take it.
    if (sink->folders_.unfit) g_downloadFailureText = kTextDataFolderUnfit;
    sink->SetProgress(sink->GetText(g_downloadFailureText.load()), 100);
    sink->EndBeforeListed();
  } else {
    // The secret of the aria2c just readied: each one gets its own.
    sink->secret_ = sink->engine_->RpcSecret();
    DownloadPreparation prepared;
    if (sink->preparation_ && sink->folders_.partial) {
      prepared = sink->preparation_(*sink->folders_.partial);
    } else {
      prepared.urls = sink->urls_;
    }
    if (prepared.urls.empty()) {
      // Every server that answered sends a page (an error or login page, a service's JSON) for the file.
      DebugLog("Download of %s failed: its servers answer with a page, not the file\n", sink->LogName().c_str());
      g_downloadFailureText = kTextServerSentPage;
      sink->SetProgress(sink->GetText(kTextServerSentPage), 100);
      sink->EndBeforeListed();
    } else if (sink->folders_.partial != sink->folders_.data &&
               sink->folders_.partial->Has(sink->Named(u".done").c_str())) {
      // Checked in an earlier run that ended before it was in place, and still the version served.
      DebugLog("Download of %s: the file an earlier run finished is checked and put in place\n",
               sink->LogName().c_str());
      sink->state_ = kConcluding;
      Aria2Service::CountRunningDownloads(1);
      sink->mainWindow_->AddMessageFilter(sink);
      sink->kept_ = true;
      sink->SetProgress(sink->GetText(118), 100);
      sink->Conclude();
    } else {
      if (prepared.urls.size() < sink->urls_.size())
        DebugLog("Download of %s: %zu of %zu addresses serve the version it fetches\n", sink->LogName().c_str(),
                 prepared.urls.size(), sink->urls_.size());
      sink->urls_ = std::move(prepared.urls);
      sink->version_ = std::move(prepared.version);
      sink->Queue();
    }
  }
  sink->DropReference();
  return 0;
}

void Aria2RPCProgressHelper::Queue() {
  AddReference();
  engine_->Submit(this);
}

void Aria2RPCProgressHelper::DropReference() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void Aria2RPCProgressHelper::Finish(int) {
  mainWindow_->PostMessage(WM_PROGRESS_DONE, static_cast<ui::WParam>(static_cast<ui::LParam>(-1)),
                           reinterpret_cast<ui::LParam>(static_cast<MessageNotify*>(this)));
}

void Aria2RPCProgressHelper::OnMessage(uint32_t message, ui::WParam wParam, ui::LParam) {
  if (message != ui::WM_TIMER || wParam != ARIA2_STATUS_TIMER_ID) return;
  // A tick that was queued before the timer was killed finds the download over and asks nothing,
  // so the sink cannot finish (and post WM_PROGRESS_DONE) a second time.
  if (state_.load() != kPolling) return;
  Queue();
}

json_t* Aria2RPCProgressHelper::BuildRequest(int id) {
  switch (state_.load()) {
    case kAdding: {
      char* out = outName_.ToUtf8();
      std::string outName = out ? out : "";
      std::free(out);
      json_t* request = BuildAddUriRequest(id, secret_, urls_, out ? &outName : nullptr, version_.IfRange());
      std::string folder;
      if (folders_.partial && folders_.partial != folders_.data &&
          platform::VolumeNamespace::ToHostPath(folders_.partial->path().c_str(), &folder))
        SetAddUriFolder(request, folder);
      return request;
    }
    case kPolling:
      return BuildTellStatusRequest(id, secret_, gid_);
    default:
      return nullptr;
  }
}

void Aria2RPCProgressHelper::OnResult(int code, json_t* response) {
  switch (state_.load()) {
    case kAdding:
      // A request that failed without an answer is no better than a refusal: waiting would leave the
      // download unstarted and the wizard untold.
      if (response) {
        OnAddUriAnswer(response);
      } else {
        DebugLog("Download of %s failed: aria2c was not reached (%s)\n", LogName().c_str(), RpcResultText(code));
        EndBeforeListed();
      }
      break;
    case kPolling:
      if (response) {
        lastAnswerMs_ = SteadyMs();
        OnStatusAnswer(response);
      } else if (const int64_t silentMs = SteadyMs() - lastAnswerMs_.load(); silentMs < requestTimeoutMs_) {
        // A lost request changes nothing: the next tick asks again.
        DebugLog("Download of %s: status request failed (%s)\n", LogName().c_str(), RpcResultText(code));
      } else {
        // aria2c is gone for good (it cannot be started again, or dies at once) or no longer answers;
        // one started again would not know the download either.
        DebugLog("Download of %s failed after %.1f s: aria2c has not answered for %.1f s (%s)\n", LogName().c_str(),
                 SecondsSinceStart(), silentMs / 1000.0, RpcResultText(code));
        EndPolling(kTextDownloadFailed);
      }
      break;
    default:
      break;
  }
  DropReference();
}

void Aria2RPCProgressHelper::OnAddUriAnswer(json_t* response) {
  std::string gid = ReadAddUriGid(response);
  if (gid.empty()) {
    DebugLog("Download of %s failed: aria2c refused it (%s)\n", LogName().c_str(), ReadRpcError(response).c_str());
    EndBeforeListed();
    return;
  }
  gid_ = gid;
  lastAnswerMs_ = SteadyMs();
  // A server that answered the question may take its time again for aria2c's request.
  if (version_.answered) firstAnswerFrom_ = std::chrono::steady_clock::now();
  state_ = kPolling;
  Aria2Service::CountRunningDownloads(1);
  mainWindow_->AddMessageFilter(this);
  mainWindow_->SetTimer(ARIA2_STATUS_TIMER_ID, kAria2StatusTimerPeriodMs);
  SetProgress(GetText(106), 0);
}

void Aria2RPCProgressHelper::EndBeforeListed() {
  // The window never matched this sink, so no WM_PROGRESS_DONE: the list's share is dropped here
  // and the end reports failure to the wizard. Nothing was fetched: the version record goes, and the
  // partial folder when that leaves it empty.
  RemovePartial(false);
  state_ = kFinished;
  DropReference();
}

void Aria2RPCProgressHelper::OnStatusAnswer(json_t* response) {
  Aria2DownloadStatus status = ReadTellStatus(response);
  if (!status.known) {
    // aria2 no longer knows the download (restarted in between) or refused the request.
    DebugLog("Download of %s failed after %.1f s: aria2c no longer knows it (%s)\n", LogName().c_str(),
             SecondsSinceStart(), ReadRpcError(response).c_str());
    EndPolling(kTextDownloadFailed);
    return;
  }
  // aria2 reports where it wrote the file. The account it runs as can make that any path (by replacing
  // the download with one of its own under the same GID): only the last name is compared with the one
  // it was given, and anything else ends the download.
  if (!status.firstFilePath.empty() && LastNameOfReport(status.firstFilePath) != LogName()) {
    DebugLog("Download of %s failed after %.1f s: aria2c reports another file (%s)\n", LogName().c_str(),
             SecondsSinceStart(), status.firstFilePath.c_str());
    if (!status.IsFinal())
      if (auto* forget = new (std::nothrow) Aria2Forget(secret_, gid_)) engine_->Submit(forget);
    BeginEndingFailed(kForeignReport);
    return;
  }
  if (status.status == "complete") {
    // Checking and placing read the whole file: never on the engine's thread, whose answers (and the
    // orderly end's request) would wait behind them.
    BeginConcluding(status.totalLength, false);
    return;
  }
  if (status.IsFinal()) {
    DebugLog("Download of %s failed (%s) after %.1f s, %llu of %llu bytes: aria2 error %s: %s\n", LogName().c_str(),
             status.status.c_str(), SecondsSinceStart(), static_cast<unsigned long long>(status.completedLength),
             static_cast<unsigned long long>(status.totalLength), status.errorCode.c_str(),
             status.errorMessage.c_str());
    // Asking the servers again and removing files: not on the engine's thread either.
    BeginEndingFailed(status.errorCode);
    return;
  }
  if (status.totalLength == 0 && status.completedLength == 0) {
    // Nothing has come from the server yet: a silent one must not hold the page for minutes.
    if (std::chrono::steady_clock::now() - firstAnswerFrom_ >= std::chrono::milliseconds(kFirstAnswerWaitMs)) {
      DebugLog("Download of %s failed after %.1f s: the server sent nothing\n", LogName().c_str(), SecondsSinceStart());
      if (auto* forget = new (std::nothrow) Aria2Forget(secret_, gid_)) engine_->Submit(forget);
      EndPolling(kTextDownloadFailed);
    } else {
      SetProgress(GetText(kTextReachingServer), 0);
    }
    return;
  }
  if (status.totalLength == 0) return;
  WideString speed;
  FormatSpeedText(&speed, status.downloadSpeed);
  WideString text = SubstituteText(GetText(109), speed);
  SetProgress(text, Percent(status.completedLength, status.totalLength));
}

void Aria2RPCProgressHelper::BeginConcluding(uint64_t announcedLength, bool kept) {
  state_ = kConcluding;
  announcedLength_ = announcedLength;
  kept_ = kept;
  SetProgress(GetText(118), 100);
  AddReference();  // the worker's
  if (!platform::QueueWorkItem(&Aria2RPCProgressHelper::ConcludeOnWorker, this, platform::kWorkItemLongFunction))
    ConcludeOnWorker(this);
}

void Aria2RPCProgressHelper::BeginEndingFailed(const std::string& errorCode) {
  state_ = kConcluding;
  failedError_ = errorCode;
  AddReference();  // the worker's
  if (!platform::QueueWorkItem(&Aria2RPCProgressHelper::EndFailedOnWorker, this, platform::kWorkItemLongFunction))
    EndFailedOnWorker(this);
}

uint32_t Aria2RPCProgressHelper::EndFailedOnWorker(void* raw) {
  auto* sink = static_cast<Aria2RPCProgressHelper*>(raw);
  sink->EndFailed();
  sink->DropReference();
  return 0;
}

void Aria2RPCProgressHelper::EndFailed() {
  // A full volume is the data folder's own: what was written of the file only fills it, and nothing
  // can be continued from it.
  if (failedError_ == kAria2NoRoom) g_downloadFailureText = kTextVolumeFull;
  // A range asked with If-Range that came back as a whole file: the server's file is no longer the
  // version the partial holds, or the server cannot send ranges. Nothing can be continued from it.
  const bool resumeImpossible = failedError_ == kAria2ResumeImpossible && !version_.IfRange().empty();
  if (resumeImpossible && !ServedVersionUnchanged()) g_downloadFailureText = kTextFileChangedOnServer;
  RemovePartial(failedError_ == kAria2NoRoom || resumeImpossible || failedError_ == kForeignReport);
  EndPolling(g_downloadFailureText.load());
}

uint32_t Aria2RPCProgressHelper::ConcludeOnWorker(void* raw) {
  auto* sink = static_cast<Aria2RPCProgressHelper*>(raw);
  sink->Conclude();
  sink->DropReference();
  return 0;
}

void Aria2RPCProgressHelper::Conclude() {
  if (!folders_.partial) {
    DebugLog("Download of %s failed after %.1f s: its data folder could not be opened\n", LogName().c_str(),
             SecondsSinceStart());
    EndPolling(g_downloadFailureText.load());
    return;
  }
  const platform::HeldFolder& partial = *folders_.partial;
  const bool inPlace = folders_.partial == folders_.data;
  const std::u16string name = outName_.GetText(), done = Named(u".done");
  const char* fault = nullptr;
  uint32_t error = 0;
  std::unique_ptr<platform::HeldDownload> held;
  if (kept_) {
    held = platform::HeldDownload::Take(partial, done.c_str());
  } else if (inPlace) {
    // aria2c wrote into the data folder itself: checked in place.
    held = platform::HeldDownload::Take(partial, name.c_str());
  } else if ((held = platform::HeldDownload::Take(partial, name.c_str())) && !held->Place(partial, done.c_str())) {
    // While it is checked it carries a name of its own: a run that ends meanwhile leaves it for the next
    // run to check and place, not to fetch again.
    held.reset();
  }
  uint64_t length = 0;
  if (!held) {
    error = platform::GetLastError();
    fault = DownloadedFileFaultText(DownloadedFileFault::kMissing);
  } else if (!held->file().GetSize(&length) || (!kept_ && length != announcedLength_)) {
    // aria2 calls a download complete also when the file went away under it or was there already.
    fault = DownloadedFileFaultText(DownloadedFileFault::kWrongLength);
  } else if (DownloadedFileFault f = CheckDownloadedHead(held->file(), length); f != DownloadedFileFault::kNone) {
    // A server that sent an error page with status 200.
    fault = DownloadedFileFaultText(f);
  } else if (!kept_ && !ServedVersionUnchanged()) {
    // A server that ignores If-Range may have sent the rest of another version.
    fault = "another version is served now";
    g_downloadFailureText = kTextFileChangedOnServer;
  } else if (const std::string expected = GlobalConfig::Instance().GetSha256(key_);
             !expected.empty() &&
             (!held->file().Seek(0, platform::SeekOrigin::Begin) || FileSha256Hex(held->file()) != expected)) {
    // Bytes that differ from the configured SHA-256 were changed on the way.
    fault = "bytes that differ from the configured SHA-256";
  } else if (!inPlace && !held->Place(*folders_.data, name.c_str())) {
    // The data folder may be on a volume every user can write: the file goes there only where no
    // link redirects it.
    error = platform::GetLastError();
    fault = "it cannot be put in the data folder";
  }
  held.reset();
  complete_ = fault == nullptr;
  if (complete_) {
    if (!inPlace) {
      partial.Remove(Named(u".aria2").c_str());
      partial.Remove(Named(u".version").c_str());
      RemovePartial(false);
    }
    DebugLog("Download of %s complete: %llu bytes in %.1f s\n", LogName().c_str(),
             static_cast<unsigned long long>(length), SecondsSinceStart());
  } else {
    DebugLog("Download of %s failed after %.1f s: %s (%llu bytes announced, error %u)\n", LogName().c_str(),
             SecondsSinceStart(), fault, static_cast<unsigned long long>(announcedLength_), error);
    RemovePartial(true);
  }
  EndPolling(complete_ ? 107 : g_downloadFailureText.load());
}

std::u16string Aria2RPCProgressHelper::Named(const char16_t* suffix) const {
  return std::u16string(outName_.GetText()) + suffix;
}

void Aria2RPCProgressHelper::RemovePartial(bool wholePartial) {
  if (!folders_.partial) return;
  const platform::HeldFolder& partial = *folders_.partial;
  const bool inPlace = folders_.partial == folders_.data;
  if (wholePartial) {
    partial.Remove(outName_.GetText());
    partial.Remove(Named(u".aria2").c_str());
    partial.Remove(Named(u".done").c_str());
  }
  // Its version record goes with it: a partial that is kept keeps its record for the next run.
  if (!partial.Has(outName_.GetText()) && !partial.Has(Named(u".aria2").c_str()))
    partial.Remove(Named(u".version").c_str());
  // A partial folder with nothing left in it goes too.
  if (!inPlace) folders_.data->RemoveFolderWhenEmpty(kPartialFolderName, partial);
}

bool Aria2RPCProgressHelper::ServedVersionUnchanged() {
  if (!version_.answered) return true;
  const std::vector<ServedVersion> now = AskServedVersions(urls_, kVersionQuestionWaitMs);
  for (size_t i = 0; i < now.size(); ++i) {
    if (!now[i].answered || now[i].IsPage() || now[i].SameFile(version_)) continue;
    DebugLog(
        "Download of %s failed after %.1f s: %s now serves another version (%s, %lld bytes; it began as %s, "
        "%lld bytes)\n",
        LogName().c_str(), SecondsSinceStart(), urls_[i].c_str(), now[i].validator.c_str(),
        static_cast<long long>(now[i].length), version_.validator.c_str(), static_cast<long long>(version_.length));
    return false;
  }
  return true;
}

void Aria2RPCProgressHelper::EndPolling(unsigned textId) {
  SetProgress(GetText(textId), 100);
  mainWindow_->KillTimer(ARIA2_STATUS_TIMER_ID);
  state_ = kFinished;
  Aria2Service::CountRunningDownloads(-1);
  Finish(0);
}

std::string Aria2RPCProgressHelper::LogName() const {
  char* name = outName_.ToUtf8();
  std::string text = name ? name : "";
  std::free(name);
  return text;
}

double Aria2RPCProgressHelper::SecondsSinceStart() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void Aria2RPCProgressHelper::ReportToWizard() {
  if (owner_) owner_->OnStepDone(key_, complete_, localPath_);
}
