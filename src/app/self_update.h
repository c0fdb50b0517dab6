#pragma once
// Self-update: the start-up check that fetches the update archive named by the payload's
// config.xml (a new download configuration, update.xml and change logs), and the new-version
// download that replaces the program's executable and hands the restart to the main window.
//
// Nothing downloaded is used unless it is signed: the update archive and the new-version archive
// each come with "<address>.sig", an ECDSA P-256 signature over the SHA-256 of the exact archive
// bytes made by the program's release key. The new version's one executable must also have the
// SHA-256 that update.xml names, and its version must be newer than the running one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/global_config.h"
#include "base/wide_string.h"

class MemoryZip;
class ProgressHost;

// The end of one download, on the download's work-item thread: the HTTP status (-1 when none was
// received) and the body, or null when there is none or it was not received whole.
class UpdateComplete {
 public:
  virtual void OnDownloaded(int status, const uint8_t* data, unsigned size) = 0;

 protected:
  ~UpdateComplete() = default;
};

// One HTTP(S) download into memory on a long work item.
class UpdateBase {
 public:
  // Bodies larger than this are refused before they are read.
  static constexpr uint64_t kMaxBodyBytes = 256ull << 20;
  // The update archive of the start-up check brings configuration and change logs: far less.
  static constexpr uint64_t kMaxUpdateArchiveBytes = 16ull << 20;
  using Clock = std::chrono::steady_clock;
  // "KEXOUpdater".
  static const char* UserAgent();

  virtual ~UpdateBase() = default;
  // Queues the download of `url`; the owner's OnDownloaded is called exactly once when it ends.
  // false when it cannot be queued (the owner is then never called).
  bool Download(const WideString& url, UpdateComplete* owner);
  // A signed download: "<url>.sig" is fetched first into `signature` (small and bounded), and the
  // body only when it came whole, at most `maxBytes` of it. Both end by `deadline`: past it the
  // owner hears of a failed download.
  bool DownloadSigned(const WideString& url, UpdateComplete* owner, std::string* signature, uint64_t maxBytes,
                      Clock::time_point deadline);
  // The download itself, on the calling thread; `body` receives the bytes when the status is
  // known and the body arrived whole. Returns the status or -1.
  static int Fetch(const WideString& url, std::string* body, bool* whole);

  // Bounds of one download: the connection, the whole transfer, and how long it may go without a
  // byte; and of the whole start-up check, signature and archive together, which the window waits
  // for. Tests shorten them.
  struct Limits {
    long connectSeconds = 6;
    long totalSeconds = 600;
    long stallSeconds = 30;
    long checkSeconds = 30;
  };
  static void SetLimits(const Limits& limits);
  static Limits GetLimits();
};

// The start-up check. The main window makes it, and deletes it when WM_CONFIG_UPDATE_DONE arrives
// (wParam: this object, lParam: 1 when a downloaded configuration was applied).
class GlobalConfigUpdate final : public UpdateComplete {
 public:
  explicit GlobalConfigUpdate(ProgressHost* window);
  ~GlobalConfigUpdate();
  // Reads the address from the payload's config.xml and queues the download; false when there is
  // no payload, no address, a download already runs or it cannot be queued.
  bool Start();
  // Queues the download of an update archive from `address`; false when one runs already or it
  // cannot be queued.
  bool StartFrom(const WideString& address);
  // With status 200 and a signed archive, applies it; then posts WM_CONFIG_UPDATE_DONE. An archive
  // without a signature that verifies counts as a failed download.
  void OnDownloaded(int status, const uint8_t* data, unsigned size) override;

  // The archive's handlers, by exact entry name; true when the entry was applied.
  bool OnConfigXml(MemoryZip* archive, const uint8_t* data, size_t size);
  bool OnUpdateXml(MemoryZip* archive, const uint8_t* data, size_t size);
  // Goes through an update archive as a finished download does; true when a configuration was
  // applied.
  bool ApplyArchive(const uint8_t* data, size_t size);

 private:
  using Handler = bool (GlobalConfigUpdate::*)(MemoryZip*, const uint8_t*, size_t);
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<UpdateBase> downloader_;
  WideString address_;
  std::string signature_;
  UpdateBase::Clock::time_point deadline_;
  long deadlineSeconds_ = 0;
  std::mutex lock_;
  ProgressHost* window_;
};

// Results of the new-version download, as lParam of WM_NEW_VERSION_INSTALLED (wParam 0).
enum NewVersionResult : int {
  kNewVersionInstalled = 0,  // replaced and recorded: restart the target with "--start"
  kNewVersionDownloadFailed = 1,
  kNewVersionRefused = 2,  // unsigned, badly signed, wrong hash, not exactly one program file, not newer
  kNewVersionWriteFailed = 3,
};

class GlobalNewVersionUpdate final : public UpdateComplete {
 public:
  static GlobalNewVersionUpdate& Instance();

  // The update.xml of an update archive: "Update" (address), "Version", "SHA256" (hex of the new
  // executable); then the change log of the user's language from the same archive. true when a
  // change log was taken.
  bool ParseUpdateXml(MemoryZip* archive, const uint8_t* data, size_t size);

  // Downloads the new-version archive and its signature, checks both, replaces the target and
  // posts WM_NEW_VERSION_INSTALLED with the result to `window`. false when a download runs, no
  // address is known, or it cannot be queued.
  bool StartDownload(ProgressHost* window);
  void OnDownloaded(int status, const uint8_t* data, unsigned size) override;
  // The checks and the replacement for a downloaded archive and signature.
  NewVersionResult Install(const uint8_t* archive, size_t archiveSize, const std::string& signature);

  // What a window reads in its WM_CONFIG_UPDATE_DONE handler.
  const VersionNumber* GetNewVersion() const { return newVersion_.get(); }
  const WideString& GetChangeLog() const { return changeLog_; }
  const WideString& GetAddress() const { return address_; }
  const WideString& GetTargetPath() const { return targetPath_; }
  void SetTargetPath(const WideString& path) { targetPath_ = path; }

 private:
  GlobalNewVersionUpdate();

  WideString address_;
  WideString targetPath_;
  std::unique_ptr<VersionNumber> newVersion_;
  WideString changeLog_;
  std::string sha256_;  // lower-case hex, 64 characters, or empty
  std::string signature_;
  std::unique_ptr<UpdateBase> downloader_;
  ProgressHost* window_ = nullptr;
  std::mutex lock_;
};

// The target of a self-update for a module path: the 64-bit build started by the 32-bit launcher
// ("…_Win64.exe") updates the launcher ("….exe").
WideString UpdateTargetOf(const WideString& modulePath);

// Whether the signature (DER ECDSA) over the SHA-256 of `data` verifies with the PEM public key.
bool VerifyUpdateSignature(const std::string& publicKeyPem, const uint8_t* data, size_t size,
                           const std::string& signature);

// The public key (PEM) that update signatures are checked against: the setting "UpdatePublicKey"
// under the program's key when it is there, else the release key built into the program.
std::string UpdatePublicKey();

// Fetches the signature "<address>.sig" of a download from `address` into `signature` by `deadline`;
// false (and logged) when it is not there whole or is empty. `status` receives the HTTP status (-1
// when none came).
bool FetchUpdateSignature(const WideString& address, std::string* signature,
                          UpdateBase::Clock::time_point deadline = UpdateBase::Clock::time_point::max(),
                          int* status = nullptr);
