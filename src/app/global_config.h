#pragma once
// The program's settings: the payload's config.xml and default.xml (and a downloaded config.xml
// of default.xml's schema), the user settings under the program's registry key, the AppData
// directory, and the small name-to-text store the jobs share.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/wide_string.h"

class XmlDocument;

// The download addresses of one configured file; the object itself is its download-cache key.
using UrlList = std::vector<WideString>;

struct EditionItem {
  int Icon = 0;  // 0 or 1: the row picture
  WideString Name;
  WideString Description;
  WideString Hint;  // file name of the download
  UrlList URL;
  std::string Sha256;  // of the download, lower-case hex; empty when the configuration names none
};

struct ResourceItem {
  UrlList URL;
  WideString Hint;
  std::string Sha256;
};

struct VersionNumber {
  WideString text;
  uint32_t parts[4] = {0, 0, 0, 0};
  VersionNumber() = default;
  // "1.2" -> 1, 2, 0, 0: at most four dot-separated decimal parts, missing ones 0.
  explicit VersionNumber(const char16_t* version);
  // The first of the four parts that differs is larger.
  bool IsNewerThan(const VersionNumber& other) const;
};

enum ResourceId : int { kResourcePEBoot = 1, kResourcePELite = 2, kResourceDriverGenius = 3 };
enum LinkId : int { kLinkSoftware = 1, kLinkWebsite = 2, kLinkIMGroup = 3, kLinkVideo = 4, kLinkAboutMe = 5 };

// The partitions the AppData walk chooses from.
struct DataFolderCandidate {
  char16_t letter = 0;
  uint64_t freeBytes = 0;
  bool removable = false;      // on a removable or USB disk
  bool jobTarget = false;      // the partition a job overwrites (the running system's)
  bool hasDataFolder = false;  // "%c:\KEXOData" exists there as a folder
};

// The walk over the partitions: the first partition, by free bytes, that already holds
// "KEXOData", while the partitions before it have more than 0x3FFFFFFF free bytes; else the one
// with the most free bytes. Removable drives and job targets are never taken. 0 when nothing is
// left: the data folder is then "KEXOData" in the program's state folder.
char16_t ChooseDataFolderDrive(std::vector<DataFolderCandidate> candidates, bool* existing);

// Lists the partitions for the AppData walk: the lettered partitions of the internal disks
// (false when the disk list cannot be had). Start-up installs the disk list's; tests their own.
using DataFolderCandidatesProvider = std::function<bool(std::vector<DataFolderCandidate>* out)>;
// The provider over the program's disk list (the default).
bool DiskListDataFolderCandidates(std::vector<DataFolderCandidate>* out);

class GlobalConfig : public Environment {
 public:
  static GlobalConfig& Instance();

  // The program's registry key.
  static constexpr const char16_t* kRegistryKey = u"Software\\YRV";

  // Reads the payload's config.xml and the stored settings, installs the log file writer when
  // DebugOutput is on, and chooses the AppData directory. Called once by start-up.
  void Load();
  void SetDataFolderCandidatesProvider(DataFolderCandidatesProvider provider);

  bool AutoUpdate() const { return autoUpdate_; }
  bool RebootAfterDone() const { return rebootAfterDone_; }
  bool DebugOutput() const { return debugOutput_; }
  // Start-up switches the update check off before the load in WinPE and after a self-update
  // restart; a stored value read by the load still wins.
  void ClearAutoUpdate() { autoUpdate_ = false; }
  // The in-memory switches the menu changes after writing their stored values.
  void SetRebootAfterDoneInMemory(bool on) { rebootAfterDone_ = on; }
  void SetDebugOutputInMemory(bool on) { debugOutput_ = on; }
  // Writes "AutoUpdate" and, when written, changes the setting; in WinPE only answers true.
  bool SetAutoUpdate(bool on);
  // Writes the DWORD 1 or 0 under the program's key.
  bool WriteRegistryFlag(const char16_t* name, bool on);
  // Writes "AppDataDir" and, when written, makes it the AppData directory.
  bool SetAppDataDir(const WideString& dir);

  GlobalConfig();
  ~GlobalConfig() override;
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // The payload's copy of a configuration file ("config.xml", "default.xml"), read once and kept;
  // null when the payload has none. Load reads both before any worker starts: a worker extracting a
  // large tool holds the payload for long, and the main window must not wait for it.
  const std::string* PayloadText(const char* name);

  // Parses a config.xml text (DefaultLanguage, Version, Link); false when it does not parse.
  bool LoadConfigXml(const char* text, size_t length);
  // Parses a default.xml text (resources and editions); false when it does not parse.
  bool LoadDefaultXml(const char* text, size_t length);

  WideString GetDefaultLanguage() const { return defaultLanguage_; }
  WideString GetVersion() const { return version_; }
  const VersionNumber* GetLocalVersion() const { return localVersion_.get(); }
  // The resource's URL list (its download-cache key), or null; its Hint through `hint`.
  const UrlList* GetResource(int id, WideString* hint = nullptr) const;
  // The SHA-256 the configuration names for the download of a cache key (a resource's URL list or
  // an edition item); empty when it names none or the key is not one of its downloads.
  std::string GetSha256(const void* key) const;
  const char16_t* GetLink(int id) const;

  using EditionCallback = void (*)(EditionItem* item, void* userData);
  void ForEachPureEdition(EditionCallback callback, void* userData);
  void ForEachOriginalEdition(EditionCallback callback, void* userData);

  // Environment.
  bool SetValue(const char16_t* name, const char16_t* value) override;
  const char16_t* GetValue(const char16_t* name) override;
  bool RemoveValue(const char16_t* name) override;
  WideString GetAppDataDir() override { return appDataDir_; }

 private:
  void ReadStoredSettings();
  void ChooseAppDataDir();
  void ParseResourceItem(int id, void* element);
  // The element's optional "sha256" attribute into `sha256`; false when it is there but no digest.
  static bool ParseSha256(void* element, std::string* sha256);
  void ParseEditions(std::vector<std::unique_ptr<EditionItem>>* list, void* element);

  WideString defaultLanguage_{u"zh-CN"};
  WideString version_;
  std::unique_ptr<VersionNumber> localVersion_;
  std::vector<std::unique_ptr<EditionItem>> pureEditions_;
  std::vector<std::unique_ptr<EditionItem>> originalEditions_;
  std::map<int, WideString> links_;
  std::map<int, std::unique_ptr<ResourceItem>> resources_;
  std::map<std::u16string, WideString> values_;
  WideString appDataDir_;
  bool autoUpdate_ = true;
  bool rebootAfterDone_ = true;
  bool debugOutput_ = false;
  DataFolderCandidatesProvider candidates_;
  std::map<std::string, std::unique_ptr<std::string>> payloadTexts_;  // null: not in the payload
};
