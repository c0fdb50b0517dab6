/*
 * Holds the program's configuration singleton: it parses config.xml texts (language, version,
 * links) and default.xml texts (resources and editions), reads the user settings from the settings
 * store, and picks the data folder. Resources and editions are kept only when their optional
 * sha256 attribute normalises to a digest and their Hint passes the file-name check. Load fixes
 * the order: config.xml, the cached default.xml text, the stored settings, the log writer, and
 * then the data folder, which needs a stored AppDataDir already read. The name-to-text store and
 * the payload text cache each have their own mutex.
 */
#include "app/global_config.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/safe_file_name.h"
#include "app/system_logging_entry.h"
#include "app/xml_document.h"
#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "base/sha256_hex.h"
#include "base/system_version.h"
#include "platform/files.h"
#include "platform/program_folders.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"

namespace {

// Built on first use. It is kept apart from the payload lock so that a long archive read in
// PayloadText does not block value lookups.
std::mutex& ValuesLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& PayloadTextsLock() {
  static std::mutex lock;
  return lock;
}

WideString TextOf(XmlDocument::Node node) { return WideString::FromUtf8(XmlDocument::Text(node).c_str()); }

}  // namespace

// Trace of "1.10.3": parts become 1, 10, 3, 0. In "3a.4", the "a" is skipped up to the dot, giving
// 3, 4, 0, 0. An empty text leaves all four parts at 0.
VersionNumber::VersionNumber(const char16_t* version) : text(version) {
  const char16_t* p = text.GetText();
  for (int i = 0; i < 4 && *p != u'\0'; ++i) {
    uint64_t value = 0;
    while (*p >= u'0' && *p <= u'9') {
      value = value * 10 + static_cast<uint64_t>(*p - u'0');
      // Clamping on every digit keeps the next value*10 far from uint64 overflow. "99999999999"
      // ends as 4294967295.
      if (value > UINT32_MAX) value = UINT32_MAX;
      ++p;
    }
    parts[i] = static_cast<uint32_t>(value);
    while (*p != u'\0' && *p != u'.') ++p;
    if (*p == u'.') ++p;
  }
}

// Parts are compared in order: 1.10 is newer than 1.9 because 10 > 9. Equal versions give false.
bool VersionNumber::IsNewerThan(const VersionNumber& other) const {
  for (int i = 0; i < 4; ++i) {
    if (parts[i] != other.parts[i]) return parts[i] > other.parts[i];
  }
  return false;
}

GlobalConfig& GlobalConfig::Instance() {
  // Never destroyed: a volume question's thread may still read the configuration (a download's digest)
  // while the process ends.
  static GlobalConfig& config = *new GlobalConfig;
  // Runs only on the first call. The lambda calls Instance later, when the language is asked for,
  // by which time config is already built.
  static const bool hooked = [] {
    SetDefaultLanguageSource([] { return GlobalConfig::Instance().GetDefaultLanguage(); });
    return true;
  }();
  (void)hooked;
  return config;
}

GlobalConfig::GlobalConfig() = default;
GlobalConfig::~GlobalConfig() = default;

// Only the root's direct children are read, and unknown names are ignored. A repeated
// DefaultLanguage, Version or link name overwrites the earlier one.
bool GlobalConfig::LoadConfigXml(const char* text, size_t length) {
  XmlDocument doc;
  if (!doc.Parse(text, length)) return false;
  for (auto child = XmlDocument::FirstChild(doc.Root()); child; child = XmlDocument::NextSibling(child)) {
    if (XmlDocument::NameIs(child, "DefaultLanguage")) {
      defaultLanguage_ = TextOf(child);
    } else if (XmlDocument::NameIs(child, "Version")) {
      version_ = TextOf(child);
      // Only the first Version ever parsed sets localVersion_. A later call updates version_ but
      // not localVersion_.
      if (!localVersion_) localVersion_ = std::make_unique<VersionNumber>(version_);
    } else if (XmlDocument::NameIs(child, "Link")) {
      static const struct {
        const char* name;
        int id;
      } kLinks[] = {{"Software", kLinkSoftware},
                    {"Website", kLinkWebsite},
                    {"IMGroup", kLinkIMGroup},
                    {"Video", kLinkVideo},
                    {"AboutMe", kLinkAboutMe}};
      for (auto link = XmlDocument::FirstChild(child); link; link = XmlDocument::NextSibling(link)) {
        for (const auto& l : kLinks) {
          if (XmlDocument::NameIs(link, l.name)) links_[l.id] = TextOf(link);
        }
      }
    }
  }
  return true;
}

// Resources keep their first definition (see ParseResourceItem). Editions are appended, so parsing
// a second text adds to the lists rather than replacing them.
bool GlobalConfig::LoadDefaultXml(const char* text, size_t length) {
  XmlDocument doc;
  if (!doc.Parse(text, length)) return false;
  for (auto child = XmlDocument::FirstChild(doc.Root()); child; child = XmlDocument::NextSibling(child)) {
    if (XmlDocument::NameIs(child, "PEBoot"))
      ParseResourceItem(kResourcePEBoot, child);
    else if (XmlDocument::NameIs(child, "PELite"))
      ParseResourceItem(kResourcePELite, child);
    else if (XmlDocument::NameIs(child, "DriverGenius"))
      ParseResourceItem(kResourceDriverGenius, child);
    else if (XmlDocument::NameIs(child, "PureEdition"))
      ParseEditions(&pureEditions_, child);
    else if (XmlDocument::NameIs(child, "OriginalEdition"))
      ParseEditions(&originalEditions_, child);
  }
  return true;
}

// An absent attribute answers true and leaves `sha256` untouched, so the item has no digest. A
// present attribute that NormalisedSha256 turns into an empty string answers false, and the caller
// drops the item.
bool GlobalConfig::ParseSha256(void* element, std::string* sha256) {
  const char* text = XmlDocument::Attribute(static_cast<XmlDocument::Node>(element), "sha256");
  if (text == nullptr) return true;
  *sha256 = NormalisedSha256(text);
  return !sha256->empty();
}

// Looks up by address, not by content: the key must be a resource's own URL vector or an
// EditionItem pointer handed out by this object. A copy of a URL list never matches.
std::string GlobalConfig::GetSha256(const void* key) const {
  if (key == nullptr) return {};
  for (const auto& [id, item] : resources_)
    if (&item->URL == key) return item->Sha256;
  for (const auto* list : {&pureEditions_, &originalEditions_})
    for (const auto& item : *list)
      if (item.get() == key) return item->Sha256;
  return {};
}

// URL elements append in order, and the last Hint wins. Without a Hint the item is dropped
// silently. A Hint with no URL keeps the resource with an empty list.
void GlobalConfig::ParseResourceItem(int id, void* element) {
  auto node = static_cast<XmlDocument::Node>(element);
  auto item = std::make_unique<ResourceItem>();
  bool hasHint = false;
  for (auto child = XmlDocument::FirstChild(node); child; child = XmlDocument::NextSibling(child)) {
    if (XmlDocument::NameIs(child, "URL")) {
      item->URL.push_back(TextOf(child));
    } else if (XmlDocument::NameIs(child, "Hint")) {
      item->Hint = TextOf(child);
      hasHint = true;
    }
  }
  if (!hasHint) return;
  if (!ParseSha256(node, &item->Sha256)) {
    DebugLog("config: resource %d dropped, its sha256 is no SHA-256\n", id);
    return;
  }
  // The hint becomes the downloaded file's name.
  if (!IsSafeFileName(item->Hint)) {
    DebugLog("config: resource %d dropped, unsafe file name\n", id);
    return;
  }
  // The unique_ptr keeps the URL vector's address fixed across later map insertions, which is what
  // GetResource hands out and GetSha256 matches on.
  resources_.emplace(id, std::move(item));  // a resource already loaded keeps its first definition
}

// Only "Item" children count. Each item needs a URL element and a non-empty Name, Description and
// Hint. A non-numeric Icon becomes 0 through atoi.
void GlobalConfig::ParseEditions(std::vector<std::unique_ptr<EditionItem>>* list, void* element) {
  auto node = static_cast<XmlDocument::Node>(element);
  for (auto itemNode = XmlDocument::FirstChild(node, "Item"); itemNode;
       itemNode = XmlDocument::NextSibling(itemNode, "Item")) {
    auto item = std::make_unique<EditionItem>();
    bool hasUrl = false;
    for (auto child = XmlDocument::FirstChild(itemNode); child; child = XmlDocument::NextSibling(child)) {
      if (XmlDocument::NameIs(child, "Name"))
        item->Name = TextOf(child);
      else if (XmlDocument::NameIs(child, "Description"))
        item->Description = TextOf(child);
      else if (XmlDocument::NameIs(child, "Hint"))
        item->Hint = TextOf(child);
      else if (XmlDocument::NameIs(child, "Icon"))
        item->Icon = std::atoi(XmlDocument::Text(child).c_str());
      else if (XmlDocument::NameIs(child, "URL")) {
        hasUrl = true;
        // A repeated URL element replaces the earlier list instead of merging with it.
        item->URL.clear();
        for (auto v = XmlDocument::FirstChild(child, "Value"); v; v = XmlDocument::NextSibling(v, "Value")) {
          item->URL.push_back(TextOf(v));
        }
      }
    }
    if (!hasUrl || item->Name.IsEmpty() || item->Description.IsEmpty() || item->Hint.IsEmpty()) continue;
    if (!ParseSha256(itemNode, &item->Sha256)) {
      DebugLog("config: edition dropped, its sha256 is no SHA-256\n");
      continue;
    }
    if (!IsSafeFileName(item->Hint)) {
      DebugLog("config: edition dropped, unsafe file name\n");
      continue;
    }
    list->push_back(std::move(item));
  }
}

const UrlList* GlobalConfig::GetResource(int id, WideString* hint) const {
  auto it = resources_.find(id);
  if (it == resources_.end()) return nullptr;
  if (hint) *hint = it->second->Hint;
  return &it->second->URL;
}

// The pointer refers to the stored link and stays valid until a later LoadConfigXml overwrites
// that link.
const char16_t* GlobalConfig::GetLink(int id) const {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second.GetText();
}

// Items are passed in the order the configuration listed them, as non-const pointers that remain
// owned by this object.
void GlobalConfig::ForEachPureEdition(EditionCallback callback, void* userData) {
  if (callback == nullptr) return;
  for (auto& item : pureEditions_) callback(item.get(), userData);
}

void GlobalConfig::ForEachOriginalEdition(EditionCallback callback, void* userData) {
  if (callback == nullptr) return;
  for (auto& item : originalEditions_) callback(item.get(), userData);
}

bool GlobalConfig::SetValue(const char16_t* name, const char16_t* value) {
  if (name == nullptr || value == nullptr) return false;
  std::lock_guard<std::mutex> hold(ValuesLock());
  // SetValue still answers true when the name already exists and its old value is kept. To change
  // a value, call RemoveValue first.
  values_.emplace(std::u16string(name), WideString(value));  // an existing name keeps its value
  return true;
}

const char16_t* GlobalConfig::GetValue(const char16_t* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(ValuesLock());
  auto it = values_.find(name);
  // The pointer refers to the stored text after the lock is released, so it is valid only until
  // the name is removed.
  return it == values_.end() ? nullptr : it->second.GetText();
}

bool GlobalConfig::RemoveValue(const char16_t* name) {
  if (name == nullptr) return false;
  std::lock_guard<std::mutex> hold(ValuesLock());
  return values_.erase(name) != 0;
}

// Example: D with 200 GB free and no folder, E with 500 MB and no folder, F with 100 MB and a
// folder. Sorted D, E, F: D passes the size check, E has no folder and is at or below 0x3FFFFFFF,
// so the loop stops and D is returned.
char16_t ChooseDataFolderDrive(std::vector<DataFolderCandidate> candidates, bool* existing) {
  if (existing) *existing = false;
  // Drives a job may wipe or a user may pull out are never used: the program's state folder is
  // there instead.
  std::vector<DataFolderCandidate> preferred;
  for (const auto& c : candidates) {
    if (!c.removable && !c.jobTarget) preferred.push_back(c);
  }
  candidates = preferred;
  if (candidates.empty()) return 0;
  // The stable sort keeps the provider's order among drives with equal free bytes, so the
  // earlier-listed drive wins a tie.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const DataFolderCandidate& a, const DataFolderCandidate& b) { return a.freeBytes > b.freeBytes; });
  for (const auto& c : candidates) {
    // A drive holding the folder is taken even if it is itself small; only the drives after it are
    // cut off by the size check.
    if (c.hasDataFolder) {
      if (existing) *existing = true;
      return c.letter;
    }
    if (c.freeBytes <= 0x3FFFFFFFull) break;
  }
  return candidates.front().letter;
}

namespace {

// Longest AppData directory taken from the store (the registry read uses a 64 KiB buffer).
constexpr size_t kMaxStoredDirUnits = 32767;

// Created once by Load and never deleted.
LoggingWriter* g_logFile = nullptr;

}  // namespace

void GlobalConfig::SetDataFolderCandidatesProvider(DataFolderCandidatesProvider provider) {
  candidates_ = std::move(provider);
}

// A missing file is cached as null, so the archive is not searched again for it. The lock is held
// during the read, so callers asking for other names wait.
const std::string* GlobalConfig::PayloadText(const char* name) {
  std::lock_guard<std::mutex> hold(PayloadTextsLock());
  auto it = payloadTexts_.find(name);
  if (it == payloadTexts_.end()) {
    std::unique_ptr<std::string> text;
    uint32_t size = 0;
    if (void* bytes = PayloadArchive::Instance()->ReadFile(name, &size)) {
      text = std::make_unique<std::string>(static_cast<const char*>(bytes), size);
      std::free(bytes);
    }
    it = payloadTexts_.emplace(name, std::move(text)).first;
  }
  return it->second.get();
}

void GlobalConfig::Load() {
  if (const std::string* xml = PayloadText("config.xml")) {
    if (!LoadConfigXml(xml->data(), xml->size())) DebugLog("config: config.xml does not parse\n");
  }
  // Only fills the cache; default.xml is not parsed here.
  PayloadText("default.xml");
  ReadStoredSettings();
  // Reads the DebugOutput value that ReadStoredSettings has just loaded. The g_logFile check keeps
  // a second Load from installing another writer.
  if (debugOutput_ && g_logFile == nullptr) {
    // Installed for the rest of the run; messages before this point were dropped.
    g_logFile = new SystemLoggingEntry();
    SetLoggingWriter(g_logFile);
  }
  ChooseAppDataDir();
}

void GlobalConfig::ReadStoredSettings() {
  // Cleared first, so when there is no key or no stored string, ChooseAppDataDir picks a folder
  // afresh.
  appDataDir_.Empty();
  if (!platform::SettingsStore::KeyExists(kRegistryKey)) return;
  // Each value counts only when it has the expected type.
  uint32_t value = 0;
  // A missing value or one of the wrong type leaves the current setting, including anything
  // start-up set earlier, as it was.
  if (platform::SettingsStore::ReadDword(kRegistryKey, u"AutoUpdate", &value)) autoUpdate_ = value != 0;
  if (platform::SettingsStore::ReadDword(kRegistryKey, u"RebootAfterDone", &value)) rebootAfterDone_ = value != 0;
  if (platform::SettingsStore::ReadDword(kRegistryKey, u"DebugOutput", &value)) debugOutput_ = value != 0;
  std::u16string dir;
  if (platform::SettingsStore::ReadString(kRegistryKey, u"AppDataDir", &dir)) {
    // Bounded and cut at the first NUL, whatever was stored.
    dir = dir.substr(0, std::min(dir.find(u'\0'), kMaxStoredDirUnits));
    appDataDir_ = dir.c_str();
  }
}

void GlobalConfig::ChooseAppDataDir() {
  if (!appDataDir_.IsEmpty()) {
    if (platform::FolderExists(appDataDir_)) {
      int n = appDataDir_.GetLength();
      // "D:\Data\" becomes "D:\Data", while a root such as "D:\" (length 3) keeps its backslash.
      if (n > 3 && appDataDir_.GetText()[n - 1] == u'\\') appDataDir_ = appDataDir_.Left(n - 1);
      DebugLog("config: data folder from the settings\n");
      return;
    }
    // A stored folder that no longer exists is forgotten and the drive walk decides instead.
    appDataDir_.Empty();
  }
  std::vector<DataFolderCandidate> partitions;
  // The injected provider wins when one is set; otherwise the disk list is used.
  const DataFolderCandidatesProvider& provider = candidates_ ? candidates_ : DiskListDataFolderCandidates;
  if (!provider(&partitions)) {
    DebugLog("config: no disk list, no data folder\n");
    return;
  }
  for (auto& p : partitions) {
    char16_t folder[] = u"?:\\KEXOData";
    folder[0] = p.letter;
    p.hasDataFolder = platform::FolderExists(folder);
  }
  bool existing = false;
  char16_t letter = ChooseDataFolderDrive(partitions, &existing);
  std::u16string folder = u"?:\\KEXOData";
  folder[0] = letter;
  // Only the running system's volume (or nothing) is left: a folder of the program's own state.
  if (letter == 0) {
    std::string host;
    if (!platform::MakeStateSubfolder("KEXOData", &host) || !platform::VolumeNamespace::FromHostPath(host, &folder)) {
      DebugLog("config: no data folder\n");
      return;
    }
    // The state subfolder has just been made, so it is marked existing and no CreateFolder is
    // tried.
    existing = true;
  }
  if (!existing && !platform::FolderExists(folder.c_str()) && !platform::CreateFolder(folder.c_str())) {
    DebugLog("config: cannot make the data folder\n");
  }
  // The choice is kept only in memory; only SetAppDataDir writes it to the store.
  appDataDir_ = folder.c_str();
}

bool GlobalConfig::SetAutoUpdate(bool on) {
  // In WinPE it neither writes nor changes autoUpdate_.
  if (IsRunningInWinPE()) return true;
  if (!platform::SettingsStore::WriteDword(kRegistryKey, u"AutoUpdate", on ? 1 : 0)) return false;
  autoUpdate_ = on;
  return true;
}

// Only the stored value changes. The menu updates the matching in-memory flag through the
// SetXInMemory methods.
bool GlobalConfig::WriteRegistryFlag(const char16_t* name, bool on) {
  if (name == nullptr) return false;
  return platform::SettingsStore::WriteDword(kRegistryKey, name, on ? 1 : 0);
}

bool GlobalConfig::SetAppDataDir(const WideString& dir) {
  // The value is stored first, so a failed write leaves the current directory as it was. The
  // directory is neither checked for existence nor trimmed.
  if (!platform::SettingsStore::WriteString(kRegistryKey, u"AppDataDir", std::u16string(dir.GetText()))) return false;
  appDataDir_ = dir;
  return true;
}
