#pragma once
// The program's settings: the payload's config.xml and default.xml (and a downloaded config.xml
// of default.xml's schema), the user settings under the program's registry key, the AppData
// directory, and the small name-to-text store the jobs share.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/wide_string.h"

class XmlDocument;

// What the other subsystems see of the settings.
class Environment {
 public:
  // false when either is null; a name already present keeps its first value (still true).
  virtual bool SetValue(const char16_t* name, const char16_t* value) = 0;
  // Null when the name is absent or null.
  virtual const char16_t* GetValue(const char16_t* name) = 0;
  // true when the name was present and is now removed.
  virtual bool RemoveValue(const char16_t* name) = 0;
  virtual WideString GetAppDataDir() = 0;

 protected:
  virtual ~Environment() = default;
};

// The settings object published by start-up between the settings load and the end of the
// message loop; null outside that time.
Environment* GetEnvironment();
void SetEnvironment(Environment* environment);

// The download addresses of one configured file; the object itself is its download-cache key.
using UrlList = std::vector<WideString>;

struct EditionItem {
  int Icon = 0;  // 0 or 1: the row picture
  WideString Name;
  WideString Description;
  WideString Hint;  // file name of the download
  UrlList URL;
};

struct ResourceItem {
  UrlList URL;
  WideString Hint;
};

struct VersionNumber {
  WideString text;
  uint32_t parts[4] = {0, 0, 0, 0};
  VersionNumber() = default;
  // "1.2" -> 1, 2, 0, 0: at most four dot-separated decimal parts, missing ones 0.
  explicit VersionNumber(const char16_t* version);
};

enum ResourceId : int { kResourcePEBoot = 1, kResourcePELite = 2, kResourceDriverGenius = 3 };
enum LinkId : int { kLinkSoftware = 1, kLinkWebsite = 2, kLinkIMGroup = 3, kLinkVideo = 4, kLinkAboutMe = 5 };

// The partitions the AppData walk chooses from.
struct DataFolderCandidate {
  char16_t letter = 0;
  uint64_t freeBytes = 0;
  bool removable = false;    // on a removable or USB disk
  bool jobTarget = false;    // the partition a job overwrites (the running system's)
  bool hasDataFolder = false;  // "%c:\KEXOData" exists there as a folder
};

// The walk over the partitions: the first partition, by free bytes, that already holds
// "KEXOData", while the partitions before it have more than 0x3FFFFFFF free bytes; else the one
// with the most free bytes. Removable drives and job targets are passed over while another
// choice exists. 0 when the list is empty.
char16_t ChooseDataFolderDrive(std::vector<DataFolderCandidate> candidates, bool* existing);

class GlobalConfig : public Environment {
 public:
  static GlobalConfig& Instance();

  GlobalConfig();
  ~GlobalConfig() override;
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Parses a config.xml text (DefaultLanguage, Version, Link); false when it does not parse.
  bool LoadConfigXml(const char* text, size_t length);
  // Parses a default.xml text (resources and editions); false when it does not parse.
  bool LoadDefaultXml(const char* text, size_t length);

  WideString GetDefaultLanguage() const { return defaultLanguage_; }
  WideString GetVersion() const { return version_; }
  const VersionNumber* GetLocalVersion() const { return localVersion_.get(); }
  // The resource's URL list (its download-cache key), or null; its Hint through `hint`.
  const UrlList* GetResource(int id, WideString* hint = nullptr) const;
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
  friend class GlobalConfigSettings;
  void ParseResourceItem(int id, void* element);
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
};
