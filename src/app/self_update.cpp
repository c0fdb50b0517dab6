/*
 * Downloads update archives with curl on pool threads, bounded in bytes, total time, connect time
 * and stall, and checks an ECDSA signature over the archive's SHA-256 before anything inside is
 * used. Each signed download fetches `<url>.sig` first; the owner's OnDownloaded then runs once on
 * the worker thread and posts a message to its window. GlobalConfigUpdate fetches a configuration
 * archive, refuses one older than the newest applied, and hands its config.xml and update.xml
 * entries to handlers. update.xml fills GlobalNewVersionUpdate with an address, version, program
 * hash and change log, which StartDownload and Install later use to replace the program beside a
 * backup.
 */
#include "app/self_update.h"

#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/curl_library.h"
#include "app/locale_names.h"
#include "app/progress_host.h"
#include "app/window_messages.h"
#include "app/xml_document.h"
#include "base/debug_log.h"
#include "base/memory_zip.h"
#include "base/sha256_hex.h"
#include "base/zip_memory_reader.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/process_kind.h"
#include "platform/settings_store.h"
#include "platform/thread_pool.h"

namespace {

// The release key: updates are signed with its private half, which never leaves the release
// machine. The setting "UpdatePublicKey" replaces it.
constexpr const char* kReleasePublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAER+t/BLYF+RPlPiTXuPgvXo6C38xo\n"
    "Lh9X3ihL7VWRW1WYPxslONKPTCBbJvA90xwXBjb49ouwEfzYgjDi8OYnGg==\n"
    "-----END PUBLIC KEY-----\n";

// Settings key under which the archive time, an optional replacement public key and the backup
// path record are kept.
constexpr const char16_t* kSettingsKey = u"Software\\YRV";
// The newest entry time of the newest update archive applied (MS-DOS date and time).
constexpr const char16_t* kArchiveTimeValue = u"UpdateArchiveTime";
// A signature is a DER ECDSA value: well under this.
constexpr uint64_t kMaxSignatureBytes = 1024;

// Limits shared by every download; set and read under g_limitsLock because downloads run on pool
// threads.
std::mutex g_limitsLock;
UpdateBase::Limits g_limits;
// Whether the last download on this thread was ended by its deadline; the owner's completion runs on
// the same thread and reads it.
thread_local bool t_deadlineEnded = false;

// Handed to DownloadWorker, which owns and deletes it; the owner must outlive the download since
// OnDownloaded is called on it.
struct DownloadContext {
  WideString url;
  UpdateComplete* owner;
  std::string* signature = nullptr;  // fetched first when set
  uint64_t maxBytes = UpdateBase::kMaxBodyBytes;
  UpdateBase::Clock::time_point deadline = UpdateBase::Clock::time_point::max();
};

// Per-transfer state for WriteBody: where bytes go, the byte bound, and whether the transfer was
// cut off.
struct Transfer {
  std::string* body;
  uint64_t limit;
  CURL* curl;
  bool tooLarge = false;
};

// curl write callback: returning 0 instead of n makes curl abort the transfer. Example: an
// announced length of 1000 within the limit, with 900 bytes kept, accepts a 100-byte chunk but
// refuses a 101-byte one.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  curl_off_t length = -1;
  if (Curl()->easyGetinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0 ||
      static_cast<uint64_t>(length) > t->limit || t->body->size() + n > static_cast<uint64_t>(length)) {
    // No length, a length past the bound, or more bytes than announced: nothing is kept.
    t->tooLarge = true;
    return 0;
  }
  // Reserved once, at the first chunk, to the announced length, which is already known to be
  // within the limit.
  if (t->body->empty()) t->body->reserve(static_cast<size_t>(length));
  t->body->append(data, n);
  return n;
}

// Returns the HTTP status, or -1 when no answer came; *whole is true only when the body arrived
// entirely at its announced length, else the body is emptied. Example: 60 s total and 10 s connect
// with 3 s left before the deadline give 3000 ms for both.
int FetchBounded(const WideString& url, uint64_t limit, std::string* body, bool* whole,
                 UpdateBase::Clock::time_point deadline = UpdateBase::Clock::time_point::max()) {
  body->clear();
  *whole = false;
  // Cleared first so that an early return does not leave the previous download's value for the
  // owner to read.
  t_deadlineEnded = false;
  char* utf8 = url.ToUtf8();
  if (utf8 == nullptr) return -1;
  std::string address = utf8;
  std::free(utf8);
  UpdateBase::Limits limits = UpdateBase::GetLimits();
  // The transfer's own bounds, shortened to what is left before the deadline.
  long totalMs = limits.totalSeconds * 1000;
  long connectMs = limits.connectSeconds * 1000;
  if (deadline != UpdateBase::Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - UpdateBase::Clock::now()).count();
    if (left <= 0) {
      DebugLog("update download %s: not started, the deadline has passed\n", address.c_str());
      t_deadlineEnded = true;
      return -1;
    }
    totalMs = std::min<long>(totalMs, static_cast<long>(left));
    connectMs = std::min(connectMs, totalMs);
  }

  const CurlApi* api = Curl();
  if (api == nullptr) return -1;
  CURL* curl = api->easyInit();
  if (curl == nullptr) return -1;
  Transfer transfer{body, limit, curl};
  api->easySetopt(curl, CURLOPT_URL, address.c_str());
  api->easySetopt(curl, CURLOPT_USERAGENT, UpdateBase::UserAgent());
  LimitToWebProtocols(api, curl);
  api->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  api->easySetopt(curl, CURLOPT_TIMEOUT_MS, totalMs);
  // Aborts when fewer than 1 byte per second arrives for stallSeconds.
  api->easySetopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api->easySetopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  api->easySetopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  api->easySetopt(curl, CURLOPT_WRITEDATA, &transfer);
  // No cookie engine is switched on and nothing is cached: each run asks afresh.
  CURLcode result = api->easyPerform(curl);
  // A timeout counts as the deadline's only when the deadline had shortened the total bound; a
  // timeout at the configured bound does not.
  t_deadlineEnded = result == CURLE_OPERATION_TIMEDOUT && totalMs < limits.totalSeconds * 1000;
  long status = 0;
  int answer = -1;
  // Status 0 means no HTTP answer was received, so the result stays -1.
  if (api->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0)
    answer = static_cast<int>(status);
  curl_off_t length = -1;
  api->easyGetinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Even a transfer curl reports as successful is dropped unless its size equals the announced
  // length and WriteBody cut nothing.
  if (result == CURLE_OK && length >= 0 && body->size() == static_cast<uint64_t>(length) && !transfer.tooLarge) {
    *whole = true;
  } else {
    DebugLog("update download %s: %s%s\n", address.c_str(), api->easyStrerror(result),
             transfer.tooLarge ? " (no length, or more than announced or allowed)" : "");
    body->clear();
  }
  api->easyCleanup(curl);
  return answer;
}

// Runs on a pool thread: the signature (when asked for) and then the body are fetched, and
// OnDownloaded is called exactly once, on this thread.
uint32_t DownloadWorker(void* raw) {
  std::unique_ptr<DownloadContext> context(static_cast<DownloadContext*>(raw));
  std::string body;
  bool whole = false;
  int signatureStatus = -1;
  if (context->signature &&
      !FetchUpdateSignature(context->url, context->signature, context->deadline, &signatureStatus)) {
    // Unsigned, the body would not be used: it is not fetched. The owner hears the signature's status.
    context->owner->OnDownloaded(signatureStatus, nullptr, 0);
    return 0;
  }
  int status = FetchBounded(context->url, context->maxBytes, &body, &whole, context->deadline);
  // An empty or partial body reaches the owner as null with size 0, alongside whatever status
  // came.
  const uint8_t* data = whole && !body.empty() ? reinterpret_cast<const uint8_t*>(body.data()) : nullptr;
  context->owner->OnDownloaded(status, data, data ? static_cast<unsigned>(body.size()) : 0);
  return 0;
}

// The newest change time of the archive's entries: part of the signed bytes, so a replayed older
// archive cannot claim a later one.
uint32_t NewestEntryTime(const uint8_t* data, size_t size) {
  // Returns 0 when the archive does not open or no entry's info can be read.
  ZipMemoryReader entries;
  uint32_t newest = 0;
  if (!entries.Open(data, size)) return 0;
  for (bool more = entries.GoToFirst(); more; more = entries.GoToNext()) {
    ZipMemoryReader::EntryInfo info;
    if (entries.CurrentInfo(&info)) newest = std::max(newest, info.dosTime);
  }
  return newest;
}

// Example: u"de-DE" gives u"language/de-DE.txt".
WideString ChangeLogName(const char16_t* locale) {
  WideString name(u"language/");
  name.Append(locale);
  name.Append(u".txt");
  return name;
}

}  // namespace

// ---- UpdateBase ----

const char* UpdateBase::UserAgent() { return "KEXOUpdater"; }

// A download reads the limits when it starts, so one already running keeps the values it read.
void UpdateBase::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> hold(g_limitsLock);
  g_limits = limits;
}

UpdateBase::Limits UpdateBase::GetLimits() {
  std::lock_guard<std::mutex> hold(g_limitsLock);
  return g_limits;
}

// Unsigned, synchronous on the calling thread, bounded by kMaxBodyBytes and with no deadline.
int UpdateBase::Fetch(const WideString& url, std::string* body, bool* whole) {
  return FetchBounded(url, kMaxBodyBytes, body, whole);
}

bool UpdateBase::Download(const WideString& url, UpdateComplete* owner) {
  return DownloadSigned(url, owner, nullptr, kMaxBodyBytes, Clock::time_point::max());
}

// Returns false only when the context could not be created or queued, and then OnDownloaded is
// never called. When signature is set, it is filled on the worker thread before OnDownloaded runs.
bool UpdateBase::DownloadSigned(const WideString& url, UpdateComplete* owner, std::string* signature, uint64_t maxBytes,
                                Clock::time_point deadline) {
  auto* context = new (std::nothrow) DownloadContext{url, owner, signature, maxBytes, deadline};
  if (context == nullptr) return false;
  if (!platform::QueueWorkItem(&DownloadWorker, context, platform::kWorkItemLongFunction)) {
    delete context;
    return false;
  }
  return true;
}

// ---- GlobalConfigUpdate ----

GlobalConfigUpdate::GlobalConfigUpdate(ProgressHost* window) : window_(window) {
  // Archive entries are dispatched by exact name; ApplyArchive skips entries with any other name.
  handlers_["config.xml"] = &GlobalConfigUpdate::OnConfigXml;
  handlers_["update.xml"] = &GlobalConfigUpdate::OnUpdateXml;
}

GlobalConfigUpdate::~GlobalConfigUpdate() = default;

// The address is the url attribute of the last Update element under the payload's config.xml root;
// when none is found, no check is started.
bool GlobalConfigUpdate::Start() {
  const std::string* text = GlobalConfig::Instance().PayloadText("config.xml");
  if (text == nullptr) return false;
  XmlDocument doc;
  if (!doc.Parse(text->data(), text->size())) return false;
  std::string address;
  for (auto child = XmlDocument::FirstChild(doc.Root(), "Update"); child;
       child = XmlDocument::NextSibling(child, "Update")) {
    if (const char* url = XmlDocument::Attribute(child, "url")) address = url;
  }
  if (address.empty()) return false;
  return StartFrom(WideString::FromUtf8(address.c_str()));
}

// One download at a time: a call while one runs returns false and changes nothing. The deadline is
// fixed here from checkSeconds and bounds both the signature and the archive fetch.
bool GlobalConfigUpdate::StartFrom(const WideString& address) {
  std::lock_guard<std::mutex> hold(lock_);
  if (downloader_) return false;
  address_ = address;
  signature_.clear();
  deadlineSeconds_ = UpdateBase::GetLimits().checkSeconds;
  deadline_ = UpdateBase::Clock::now() + std::chrono::seconds(deadlineSeconds_);
  downloader_ = std::make_unique<UpdateBase>();
  if (!downloader_->DownloadSigned(address, this, &signature_, UpdateBase::kMaxUpdateArchiveBytes, deadline_)) {
    downloader_.reset();
    return false;
  }
  return true;
}

bool GlobalConfigUpdate::OnConfigXml(MemoryZip*, const uint8_t* data, size_t size) {
  return GlobalConfig::Instance().LoadDefaultXml(reinterpret_cast<const char*>(data), size);
}

// update.xml only fills the new-version state; returning false keeps it from counting the archive
// as applied.
bool GlobalConfigUpdate::OnUpdateXml(MemoryZip* archive, const uint8_t* data, size_t size) {
  GlobalNewVersionUpdate::Instance().ParseUpdateXml(archive, data, size);
  return false;
}

// Handlers also get a MemoryZip over the same bytes so they can read other entries, as
// update.xml's change log is read. Returns true when any handler reported a change.
bool GlobalConfigUpdate::ApplyArchive(const uint8_t* data, size_t size) {
  bool applied = false;
  ZipMemoryReader entries;
  MemoryZip archive;
  if (!entries.Open(data, size) || !archive.Open(data, size)) return false;
  for (bool more = entries.GoToFirst(); more; more = entries.GoToNext()) {
    ZipMemoryReader::EntryInfo info;
    if (!entries.CurrentInfo(&info)) continue;
    auto handler = handlers_.find(info.name);
    if (handler == handlers_.end() || info.name.size() >= 256) continue;
    uint32_t entrySize = 0;
    void* entry = entries.ReadCurrent(&entrySize);
    if (entry == nullptr) continue;  // not readable whole: skipped
    // The entry buffer is freed once the handler returns, so a handler must not keep the pointer.
    if ((this->*handler->second)(&archive, static_cast<const uint8_t*>(entry), entrySize)) applied = true;
    std::free(entry);
  }
  return applied;
}

// Runs on the download worker thread. The stored archive time is only ever raised, and only after
// a verified, not older archive was handed to ApplyArchive, whatever that returned.
void GlobalConfigUpdate::OnDownloaded(int status, const uint8_t* data, unsigned size) {
  bool applied = false;
  if (status == 200 && data != nullptr && size != 0) {
    // The archive names what is later booted and run as root: unsigned, it is not looked into.
    uint32_t newest = 0;
    const uint32_t time = NewestEntryTime(data, size);
    const bool known = platform::SettingsStore::ReadDword(kSettingsKey, kArchiveTimeValue, &newest);
    if (!VerifyUpdateSignature(UpdatePublicKey(), data, size, signature_)) {
      DebugLog("update archive refused: the signature does not verify\n");
    } else if (known && time < newest) {
      // A genuine but older archive sent again would bring back an old configuration.
      DebugLog("update archive refused: older than the newest one applied\n");
    } else {
      applied = ApplyArchive(data, size);
      if (!known || time > newest) platform::SettingsStore::WriteDword(kSettingsKey, kArchiveTimeValue, time);
    }
  } else if (t_deadlineEnded) {
    DebugLog("update check: no update within its %ld s; the payload's configuration is used\n", deadlineSeconds_);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Dropped before posting, so StartFrom can begin a new download once this point is passed.
    downloader_.reset();
  }
  // The window deletes this object when it handles the message.
  if (window_ != nullptr) {
    // wParam carries this object for the window to delete; lParam is 1 when some entry was
    // applied.
    window_->PostMessage(WM_CONFIG_UPDATE_DONE, reinterpret_cast<ui::WParam>(this), applied ? 1 : 0);
  }
}

// ---- GlobalNewVersionUpdate ----

WideString UpdateTargetOf(const WideString& modulePath) {
  // Example: C:\App\Tool_Win64.exe becomes C:\App\Tool.exe; everything after the first _Win64.exe
  // is dropped, and a path without it is kept.
  std::u16string path = modulePath.GetText();
  size_t at = path.find(u"_Win64.exe");
  if (at != std::u16string::npos) path = path.substr(0, at) + u".exe";
  return WideString(path.c_str());
}

GlobalNewVersionUpdate& GlobalNewVersionUpdate::Instance() {
  static GlobalNewVersionUpdate update;
  return update;
}

// The target is the launcher path inherited from the environment when set, otherwise this
// executable's path with _Win64 removed.
GlobalNewVersionUpdate::GlobalNewVersionUpdate() {
  // Started by the 32-bit launcher, the update replaces the launcher, which starts this build again.
  std::u16string launcher = platform::GetInheritedVariable(platform::kLauncherPathVariable);
  std::u16string module = platform::GetExecutablePath();
  targetPath_ = !launcher.empty() ? WideString(launcher.c_str()) : UpdateTargetOf(WideString(module.c_str()));
}

// The last Update, Version and SHA256 children of the root win, and values from an earlier call
// stay when an element is absent. True only with an address, a version, an open archive and a
// readable change log; changeLog_ is set only then.
bool GlobalNewVersionUpdate::ParseUpdateXml(MemoryZip* archive, const uint8_t* data, size_t size) {
  XmlDocument doc;
  if (!doc.Parse(reinterpret_cast<const char*>(data), size)) return false;
  for (auto child = XmlDocument::FirstChild(doc.Root()); child; child = XmlDocument::NextSibling(child)) {
    if (XmlDocument::NameIs(child, "Update")) {
      address_ = WideString::FromUtf8(XmlDocument::Text(child).c_str());
    } else if (XmlDocument::NameIs(child, "Version")) {
      WideString text = WideString::FromUtf8(XmlDocument::Text(child).c_str());
      newVersion_ = std::make_unique<VersionNumber>(text.GetText());
    } else if (XmlDocument::NameIs(child, "SHA256")) {
      sha256_ = NormalisedSha256(XmlDocument::Text(child));
    }
  }
  if (address_.IsEmpty() || !newVersion_ || archive == nullptr || !archive->IsOpen()) return false;

  char16_t locale[kLocaleNameUnits];
  // The change log for the user's locale is tried first, u"zh-CN" when the locale name cannot be
  // read, then the configured default language when the archive lacks that entry.
  WideString name = ChangeLogName(LcidToLocaleName(kLocaleUserDefault, locale) != 0 ? locale : u"zh-CN");
  if (!archive->Contains(name.GetText())) {
    name = ChangeLogName(GlobalConfig::Instance().GetDefaultLanguage().GetText());
  }
  uint32_t logSize = 0;
  void* log = archive->ReadEntry(name.GetText(), &logSize);
  if (log == nullptr) return false;
  const char* text = static_cast<const char*>(log);
  std::string utf8(text, logSize);
  // A leading UTF-8 byte order mark is dropped before conversion.
  if (utf8.size() > 2 && utf8.compare(0, 3, "\xEF\xBB\xBF") == 0) utf8.erase(0, 3);
  std::free(log);
  changeLog_ = WideString::FromUtf8(utf8.c_str());
  return true;
}

// Returns false while a download runs or before update.xml gave an address; the window is kept for
// OnDownloaded to post to.
bool GlobalNewVersionUpdate::StartDownload(ProgressHost* window) {
  std::lock_guard<std::mutex> hold(lock_);
  if (downloader_ || address_.IsEmpty()) return false;
  window_ = window;
  signature_.clear();
  downloader_ = std::make_unique<UpdateBase>();
  if (!downloader_->DownloadSigned(address_, this, &signature_, UpdateBase::kMaxBodyBytes,
                                   UpdateBase::Clock::time_point::max())) {
    downloader_.reset();
    return false;
  }
  return true;
}

// Hashes the whole data with SHA-256 (the final 0 selects SHA-256 rather than SHA-224) and
// verifies the DER signature with a key that must support ECDSA. The PEM length includes its
// terminating zero, as mbedtls requires for PEM input.
bool VerifyUpdateSignature(const std::string& publicKeyPem, const uint8_t* data, size_t size,
                           const std::string& signature) {
  if (signature.empty() || signature.size() > kMaxSignatureBytes) return false;
  uint8_t digest[32];
  if (mbedtls_sha256_ret(data, size, digest, 0) != 0) return false;
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  bool ok = mbedtls_pk_parse_public_key(&key, reinterpret_cast<const unsigned char*>(publicKeyPem.c_str()),
                                        publicKeyPem.size() + 1) == 0 &&
            mbedtls_pk_can_do(&key, MBEDTLS_PK_ECDSA) &&
            mbedtls_pk_verify(&key, MBEDTLS_MD_SHA256, digest, sizeof digest,
                              reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) == 0;
  mbedtls_pk_free(&key);
  return ok;
}

// A non-empty UpdatePublicKey setting replaces the built-in key.
std::string UpdatePublicKey() {
  std::u16string stored;
  if (!platform::SettingsStore::ReadString(kSettingsKey, u"UpdatePublicKey", &stored) || stored.empty())
    return kReleasePublicKey;
  char* utf8 = WideString(stored.c_str()).ToUtf8();
  std::string pem = utf8 ? utf8 : "";
  std::free(utf8);
  return pem;
}

// Fetches address + ".sig" within kMaxSignatureBytes and the same deadline. True only for status
// 200 with a whole, non-empty body; otherwise the signature is emptied. *answer gets the status
// either way.
bool FetchUpdateSignature(const WideString& address, std::string* signature, UpdateBase::Clock::time_point deadline,
                          int* answer) {
  WideString url = address;
  url.Append(u".sig");
  bool whole = false;
  int status = FetchBounded(url, kMaxSignatureBytes, signature, &whole, deadline);
  if (answer) *answer = status;
  if (status == 200 && whole && !signature->empty()) return true;
  DebugLog("update signature: status %d\n", status);
  signature->clear();
  return false;
}

// Checks run in order: signature, newer version, a named hash, exactly one program entry and its
// hash. Any failure refuses the update before the disk is touched.
NewVersionResult GlobalNewVersionUpdate::Install(const uint8_t* data, size_t size, const std::string& signature) {
  if (!VerifyUpdateSignature(UpdatePublicKey(), data, size, signature)) {
    DebugLog("update refused: the archive's signature does not verify\n");
    return kNewVersionRefused;
  }
  // The version comes from the signed update.xml, which also names the program's hash: an older
  // signed release announced again is not taken back.
  const VersionNumber* running = GlobalConfig::Instance().GetLocalVersion();
  if (!newVersion_ || !running || !newVersion_->IsNewerThan(*running)) {
    DebugLog("update refused: the new version is not newer than the running one\n");
    return kNewVersionRefused;
  }
  if (sha256_.empty()) {
    DebugLog("update refused: update.xml names no SHA256 of the program\n");
    return kNewVersionRefused;
  }
  // Exactly one program file: several would each replace the backup of the one before.
  ZipMemoryReader entries;
  if (!entries.Open(data, size)) return kNewVersionRefused;
  void* program = nullptr;
  uint32_t programSize = 0;
  int programs = 0;
  for (bool more = entries.GoToFirst(); more; more = entries.GoToNext()) {
    ZipMemoryReader::EntryInfo info;
    // Any entry whose name contains .exe anywhere counts; only the first is read, while the count
    // goes on so that several are refused.
    if (!entries.CurrentInfo(&info) || info.name.find(".exe") == std::string::npos) continue;
    if (++programs == 1) program = entries.ReadCurrent(&programSize);
  }
  // Frees the program buffer on every return below.
  std::unique_ptr<void, decltype(&std::free)> hold(program, &std::free);
  if (programs != 1 || program == nullptr) {
    DebugLog("update refused: %d program files in the archive\n", programs);
    return kNewVersionRefused;
  }
  if (Sha256Hex(static_cast<const uint8_t*>(program), programSize) != sha256_) {
    DebugLog("update refused: the program's SHA-256 is not the one update.xml names\n");
    return kNewVersionRefused;
  }

  // The new file is complete and on the device before anything else changes; the backup is a second
  // name of the old file (or a copy), and one rename puts the new file at the target, so a kill at
  // any point leaves a runnable program there.
  std::u16string written;
  if (!platform::WriteFileBeside(targetPath_.GetText(), program, programSize, true, &written)) {
    DebugLog("update: the new program could not be written beside the old one\n");
    return kNewVersionWriteFailed;
  }
  WideString backup = targetPath_;
  backup.Append(u".bak");
  // The old file is copied to <target>.bak before the rename; when either step fails, the written
  // file is removed.
  if (!platform::CopyFileBeside(targetPath_.GetText(), backup.GetText(), true) ||
      !platform::MovePath(written.c_str(), targetPath_.GetText(), platform::kMoveReplaceExisting)) {
    platform::RemoveFile(written.c_str());
    return kNewVersionWriteFailed;
  }
  // The backup path is recorded under the settings key; the result is kNewVersionInstalled only
  // once that record is stored.
  if (!platform::SettingsStore::WriteString(kSettingsKey, u"PendingFileRenameOperations",
                                            std::u16string(backup.GetText()))) {
    // The new program stays in place with its backup; without the record no restart is asked.
    return kNewVersionWriteFailed;
  }
  return kNewVersionInstalled;
}

// Runs on the worker thread. An empty signature_ means its fetch failed: a server answer other
// than 200 refuses the update, while no answer (-1) or a partial 200 is a download failure. With a
// signature, only status 200 with data goes to Install.
void GlobalNewVersionUpdate::OnDownloaded(int status, const uint8_t* data, unsigned size) {
  NewVersionResult result = kNewVersionDownloadFailed;
  if (signature_.empty()) {
    // The signature is asked for first: a server that answers without one refuses the update.
    if (status > 0 && status != 200) {
      DebugLog("update refused: no signature\n");
      result = kNewVersionRefused;
    }
  } else if (status == 200 && data != nullptr) {
    result = Install(data, size, signature_);
  }
  ProgressHost* window;
  {
    std::lock_guard<std::mutex> hold(lock_);
    downloader_.reset();
    window = window_;
  }
  // The result travels in lParam; wParam is 0.
  if (window != nullptr) window->PostMessage(WM_NEW_VERSION_INSTALLED, 0, result);
}
