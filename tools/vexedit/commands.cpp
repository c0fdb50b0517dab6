// vexedit: edits a BCD store (a registry hive) with the argument syntax of the Windows BCD editing
// command. The store is the one named by /store, else by the environment variable ZZ_BCD_STORE,
// else the running Windows' own. Exit code 0 on success, 1 on any failure (message on stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/wide_string.h"
#include "bcd_store.h"
#include "commands.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/host_files.h"
#include "platform/naming_snapshot.h"
#include "platform/offline_hive.h"
#include "platform/text_encoding.h"

using platform::OfflineHive;

namespace {

using Args = std::vector<std::u16string>;

// Converts UTF-16 to UTF-8 for printed output and error messages.
std::string Utf8(const std::u16string& s) {
  std::string out;
  platform::Utf16ToMultiByte(platform::kCodePageUtf8, s.data(), s.size(), &out);
  return out;
}

// Command-line arguments are read as UTF-8.
std::u16string Wide(const char* s) {
  std::u16string out;
  platform::MultiByteToUtf16(platform::kCodePageUtf8, s, std::strlen(s), &out);
  return out;
}

// Case-insensitive, so "/SET" matches "/set".
bool Is(const std::u16string& arg, const char16_t* option) { return WideCompareNoCase(arg.c_str(), option) == 0; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int Invalid() { return Fail("The parameter is incorrect. Run without arguments to list the store."); }

// Owns the opened hive. Every change is made in the hive and is kept only once Save commits it.
class Store {
 public:
  explicit Store(std::unique_ptr<OfflineHive> hive) : hive_(std::move(hive)) {}
  OfflineHive& hive() { return *hive_; }

  // An object counts as existing exactly when its Description key has a readable Type DWORD.
  bool Exists(const std::u16string& id) {
    uint32_t type;
    return TypeOf(id, &type);
  }
  bool TypeOf(const std::u16string& id, uint32_t* type) {
    return hive_->ReadDword((bcd::ObjectKey(id) + u"\\Description").c_str(), u"Type", type);
  }
  std::vector<std::u16string> Objects() {
    std::vector<std::u16string> ids;
    hive_->ListSubKeys(u"Objects", &ids);
    return ids;
  }
  // A missing element reads as an empty list.
  std::vector<std::u16string> List(const std::u16string& id, uint32_t element) {
    std::vector<std::u16string> list;
    hive_->ReadMultiString(bcd::ElementKey(id, element).c_str(), u"Element", &list);
    return list;
  }
  bool SetList(const std::u16string& id, uint32_t element, const std::vector<std::u16string>& list) {
    const std::u16string key = bcd::ElementKey(id, element);
    // An empty list removes the element key instead of writing an empty multi-string, and a key
    // that is already absent counts as success.
    if (list.empty()) return !hive_->KeyExists(key.c_str()) || hive_->DeleteKey(key.c_str());
    return hive_->WriteMultiString(key.c_str(), u"Element", list);
  }
  bool Save() { return hive_->Commit(); }

 private:
  std::unique_ptr<OfflineHive> hive_;
};

// Type codes of the elements the commands handle directly; they match the entries of the same
// names in kElements.
constexpr uint32_t kDescription = 0x12000004;
constexpr uint32_t kDefault = 0x23000003;
constexpr uint32_t kDisplayOrder = 0x24000001;
constexpr uint32_t kBootSequence = 0x24000002;
constexpr uint32_t kTimeout = 0x25000004;

const char* TypeName(uint32_t type) {
  switch (type) {
    case bcd::kTypeBootManager:
      return "Boot manager";
    case bcd::kTypeOsLoader:
      return "OS loader";
    case bcd::kTypeBootSector:
      return "Boot sector";
    case bcd::kTypeDeviceOptions:
      return "Device options";
    default:
      return "Object";
  }
}

// Prints objects in the order ListSubKeys gives them; an unreadable Type stays 0 and prints
// "Object". The default is shown only for the boot manager, normalized. The timeout is shown only
// when it is exactly 8 bytes.
int List(Store& store) {
  for (const auto& id : store.Objects()) {
    uint32_t type = 0;
    store.TypeOf(id, &type);
    std::u16string description;
    store.hive().ReadString(bcd::ElementKey(id, kDescription).c_str(), u"Element", &description);
    std::printf("%s\n", TypeName(type));
    std::printf("--------------------\n");
    std::printf("identifier              %s\n", Utf8(id).c_str());
    if (!description.empty()) std::printf("description             %s\n", Utf8(description).c_str());
    std::u16string def;
    if (id == bcd::kBootManagerId && store.hive().ReadString(bcd::ElementKey(id, kDefault).c_str(), u"Element", &def))
      std::printf("default                 %s\n", Utf8(bcd::NormalizeId(def)).c_str());
    std::vector<uint8_t> timeout;
    if (store.hive().ReadBinary(bcd::ElementKey(id, kTimeout).c_str(), u"Element", &timeout) && timeout.size() == 8) {
      uint64_t n = 0;
      // Reads from the highest byte down, rebuilding the little-endian value Set writes: 1E 00 00
      // 00 00 00 00 00 gives 30.
      for (int i = 7; i >= 0; --i) n = (n << 8) | timeout[i];
      std::printf("timeout                 %llu\n", static_cast<unsigned long long>(n));
    }
    std::printf("\n");
  }
  return 0;
}

// The object named by an argument; fails with a message when it is no identifier or missing.
bool ExistingObject(Store& store, const std::u16string& arg, std::u16string* id, std::string* error) {
  *id = bcd::NormalizeId(arg);
  // NormalizeId returns empty for text that is not a GUID, so a typing error is reported before
  // the store is consulted.
  if (id->empty()) {
    *error = "The identifier " + Utf8(arg) + " is not valid.";
    return false;
  }
  if (!store.Exists(*id)) {
    *error = "The object " + Utf8(arg) + " does not exist in the store.";
    return false;
  }
  return true;
}

// A type is required and the description is optional. The loop consumes the word after /d or
// /application with ++i. A repeated option, or one missing its value, falls through to Invalid.
int Create(Store& store, const Args& a) {
  // /create {G} /d "T" (/device | /application <type>), options in any order.
  if (a.size() < 2) return Invalid();
  const std::u16string id = bcd::NormalizeId(a[1]);
  if (id.empty()) return Fail("The identifier " + Utf8(a[1]) + " is not valid.");
  std::u16string description;
  uint32_t type = 0;
  bool described = false;
  // Each option once: a second description or type would leave the outcome to the order of words.
  for (size_t i = 2; i < a.size(); ++i) {
    // The i + 1 check keeps a trailing /d from reading past the end; such a /d ends in Invalid.
    if (Is(a[i], u"/d") && i + 1 < a.size() && !described) {
      description = a[++i];
      described = true;
    } else if (Is(a[i], u"/device") && !type) {
      type = bcd::kTypeDeviceOptions;
    } else if (Is(a[i], u"/application") && i + 1 < a.size() && !type) {
      ++i;
      if (Is(a[i], u"osloader"))
        type = bcd::kTypeOsLoader;
      else if (Is(a[i], u"bootsector"))
        type = bcd::kTypeBootSector;
      else
        return Fail("The application type " + Utf8(a[i]) + " is not known.");
    } else {
      return Invalid();
    }
  }
  if (!type) return Invalid();
  // An existing object is never overwritten. The Type is written before the description, and a
  // single Save keeps both.
  if (store.Exists(id)) return Fail("An object with the identifier " + Utf8(a[1]) + " already exists.");
  if (!store.hive().WriteDword((bcd::ObjectKey(id) + u"\\Description").c_str(), u"Type", type) ||
      (!description.empty() &&
       !store.hive().WriteString(bcd::ElementKey(id, kDescription).c_str(), u"Element", description)) ||
      !store.Save())
    return Fail("The object could not be written to the store.");
  std::printf("The entry %s was successfully created.\n", Utf8(id).c_str());
  return 0;
}

// "return *out = 1, true" stores the value, then yields true.
bool ParseBoolean(const std::u16string& v, uint8_t* out) {
  for (const char16_t* yes : {u"yes", u"on", u"true", u"1"})
    if (Is(v, yes)) return *out = 1, true;
  for (const char16_t* no : {u"no", u"off", u"false", u"0"})
    if (Is(v, no)) return *out = 0, true;
  return false;
}

bool ParseInteger(const bcd::ElementInfo& e, const std::u16string& v, uint64_t* out) {
  // bootmenupolicy takes the names Legacy and Standard, stored as 0 and 1, instead of digits.
  if (e.type == 0x250000C2) {  // bootmenupolicy
    if (Is(v, u"Legacy")) return *out = 0, true;
    if (Is(v, u"Standard")) return *out = 1, true;
    return false;
  }
  // At most 19 decimal digits, so n*10 never overflows 64 bits. An empty value, a sign or any
  // other character is rejected.
  if (v.empty() || v.size() > 19) return false;
  uint64_t n = 0;
  for (char16_t c : v) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + static_cast<uint64_t>(c - u'0');
  }
  *out = n;
  return true;
}

// Checks the object, the element name, and that the element applies to the object's type, then
// parses by format. Every format takes exactly one value except ObjectList, which takes one or
// more ids.
int Set(Store& store, const Args& a) {
  // /set {G} <element> <value...>
  if (a.size() < 4) return Invalid();
  std::u16string id;
  std::string error;
  if (!ExistingObject(store, a[1], &id, &error)) return Fail(error);
  const bcd::ElementInfo* e = bcd::FindElement(a[2]);
  if (!e) return Fail("The element " + Utf8(a[2]) + " is not known.");
  uint32_t type = 0;
  store.TypeOf(id, &type);
  // An objectType of 0 means the element applies to any object type.
  if (e->objectType && e->objectType != type)
    return Fail("The element " + Utf8(a[2]) + " does not apply to this object.");
  const std::u16string key = bcd::ElementKey(id, e->type);
  const std::u16string& value = a[3];
  bool ok = false;
  switch (bcd::FormatOf(e->type)) {
    case bcd::ElementFormat::Device: {
      bcd::Device device;
      // When only the count is wrong, error is still empty, hence the fallback message.
      if (a.size() != 4 || !bcd::ParseDevice(value, &device, &error))
        return Fail(error.empty() ? "The device is not valid." : error);
      // The options object must already exist, so it has to be created before the device that
      // names it.
      if (!device.options.empty() && !store.Exists(device.options))
        return Fail("The object " + Utf8(device.options) + " does not exist in the store.");
      auto bytes = bcd::EncodeDevice(device);
      ok = store.hive().WriteBinary(key.c_str(), u"Element", bytes.data(), bytes.size());
      break;
    }
    case bcd::ElementFormat::String:
      if (a.size() != 4) return Invalid();
      ok = store.hive().WriteString(key.c_str(), u"Element", value);
      break;
    case bcd::ElementFormat::Object: {
      std::u16string target;
      if (a.size() != 4 || !ExistingObject(store, value, &target, &error))
        return Fail(error.empty() ? "The value is not valid." : error);
      // The normalized id is stored, not the text as typed.
      ok = store.hive().WriteString(key.c_str(), u"Element", target);
      break;
    }
    case bcd::ElementFormat::ObjectList: {
      std::vector<std::u16string> list;
      // a.size() is at least 4 here, so the list holds at least one id.
      for (size_t i = 3; i < a.size(); ++i) {
        std::u16string target;
        if (!ExistingObject(store, a[i], &target, &error)) return Fail(error);
        list.push_back(target);
      }
      ok = store.hive().WriteMultiString(key.c_str(), u"Element", list);
      break;
    }
    case bcd::ElementFormat::Integer: {
      uint64_t n = 0;
      if (a.size() != 4 || !ParseInteger(*e, value, &n)) return Fail("The value " + Utf8(value) + " is not valid.");
      uint8_t bytes[8];
      // Eight bytes little-endian, the form List decodes.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
      ok = store.hive().WriteBinary(key.c_str(), u"Element", bytes, sizeof bytes);
      break;
    }
    case bcd::ElementFormat::Boolean: {
      uint8_t b = 0;
      if (a.size() != 4 || !ParseBoolean(value, &b)) return Fail("The value " + Utf8(value) + " is not valid.");
      ok = store.hive().WriteBinary(key.c_str(), u"Element", &b, 1);
      break;
    }
  }
  if (!ok || !store.Save()) return Fail("The element could not be written to the store.");
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Removes the id from displayorder and bootsequence, drops the default if it names the object, and
// then removes the object's key. /f is accepted and changes nothing. One Save at the end commits
// every change.
int Delete(Store& store, const Args& a) {
  // /delete {G} [/f]
  if (a.size() < 2 || a.size() > 3 || (a.size() == 3 && !Is(a[2], u"/f"))) return Invalid();
  std::u16string id;
  std::string error;
  if (!ExistingObject(store, a[1], &id, &error)) return Fail(error);
  if (id == bcd::kBootManagerId) return Fail("The boot manager cannot be deleted.");
  // The boot manager no longer names the object.
  const std::u16string mgr = bcd::kBootManagerId;
  for (uint32_t element : {kDisplayOrder, kBootSequence}) {
    auto list = store.List(mgr, element);
    // std::erase removes every occurrence of the id.
    std::erase(list, id);
    if (!store.SetList(mgr, element, list)) return Fail("The store could not be changed.");
  }
  std::u16string def;
  const std::u16string defKey = bcd::ElementKey(mgr, kDefault);
  // The stored default is normalized before comparing, so a differently cased identifier still
  // matches.
  if (store.hive().ReadString(defKey.c_str(), u"Element", &def) && bcd::NormalizeId(def) == id &&
      !store.hive().DeleteKey(defKey.c_str()))
    return Fail("The store could not be changed.");
  if (!store.hive().DeleteKey(bcd::ObjectKey(id).c_str()) || !store.Save())
    return Fail("The object could not be deleted.");
  std::printf("The operation completed successfully.\n");
  return 0;
}

int DeleteValue(Store& store, const Args& a) {
  // /deletevalue {G} <element>
  if (a.size() != 3) return Invalid();
  std::u16string id;
  std::string error;
  if (!ExistingObject(store, a[1], &id, &error)) return Fail(error);
  const bcd::ElementInfo* e = bcd::FindElement(a[2]);
  if (!e) return Fail("The element " + Utf8(a[2]) + " is not known.");
  const std::u16string key = bcd::ElementKey(id, e->type);
  if (!store.hive().KeyExists(key.c_str())) return Fail("The element " + Utf8(a[2]) + " is not set.");
  if (!store.hive().DeleteKey(key.c_str()) || !store.Save()) return Fail("The store could not be changed.");
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Copies of the store that a run killed while writing left beside it ("BCD.<12 hex digits>~"); the
// caller holds the store's lock, so none of them is another run's work in progress.
void RemoveStaleCommits(const std::u16string& storePath) {
  // Splits the path into a folder, with its trailing separator, and a file name. A path with no
  // separator uses the current folder.
  const size_t slash = storePath.find_last_of(u"\\/");
  const std::u16string folder = slash == std::u16string::npos ? u"." : storePath.substr(0, slash + 1);
  const std::u16string name = slash == std::u16string::npos ? storePath : storePath.substr(slash + 1);
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder.c_str(), &entries)) return;
  for (const auto& e : entries) {
    const std::u16string& n = e.name;
    // Keeps only names of the form name + "." + 12 characters + "~", which is name.size()+14
    // units: for "BCD" that is "BCD.0123456789ab~", 17 units. Directories and reparse points are
    // passed over.
    if (n.size() != name.size() + 14 || n.compare(0, name.size(), name) != 0 || n[name.size()] != u'.' ||
        n.back() != u'~' || (e.info.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      continue;
    bool hex = true;
    // Walks the 12 units between the dot and the tilde; only 0-9 and lower-case a-f count as hex.
    for (size_t i = name.size() + 1; i + 1 < n.size(); ++i)
      hex = hex && ((n[i] >= u'0' && n[i] <= u'9') || (n[i] >= u'a' && n[i] <= u'f'));
    // A failed removal is ignored.
    if (hex) platform::RemoveFile((folder + n).c_str());
  }
}

// /displayorder and /bootsequence: a list of objects, or one change with /addlast, /addfirst, /remove.
int ChangeList(Store& store, const Args& a, uint32_t element) {
  const std::u16string mgr = bcd::kBootManagerId;
  if (!store.Exists(mgr)) return Fail("The store has no boot manager.");
  std::vector<std::u16string> ids;
  std::u16string mode;
  for (size_t i = 1; i < a.size(); ++i) {
    if (Is(a[i], u"/addlast") || Is(a[i], u"/addfirst") || Is(a[i], u"/remove")) {
      if (!mode.empty()) return Invalid();
      mode = a[i];
      continue;
    }
    std::u16string id;
    std::string error;
    if (!ExistingObject(store, a[i], &id, &error)) return Fail(error);
    ids.push_back(id);
  }
  // Replacing the whole list needs at least one id, while a mode needs exactly one. In the list
  // form, ids are kept as given, repeats included.
  if (ids.empty() || (!mode.empty() && ids.size() != 1)) return Invalid();
  std::vector<std::u16string> list;
  if (mode.empty()) {
    list = ids;
  } else {
    // The id is erased first so /addfirst and /addlast move it instead of duplicating it, and
    // /remove is just that erase: [A,B,C] with /addfirst C gives [C,A,B].
    list = store.List(mgr, element);
    std::erase(list, ids[0]);
    if (Is(mode, u"/addlast"))
      list.push_back(ids[0]);
    else if (Is(mode, u"/addfirst"))
      list.insert(list.begin(), ids[0]);
  }
  if (!store.SetList(mgr, element, list) || !store.Save()) return Fail("The store could not be changed.");
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Routed through Set, so the boot manager's default passes the same existence and format checks.
int Default(Store& store, const Args& a) {
  if (a.size() != 2) return Invalid();
  return Set(store, {u"/set", bcd::kBootManagerId, u"default", a[1]});
}

int Timeout(Store& store, const Args& a) {
  if (a.size() != 2) return Invalid();
  return Set(store, {u"/set", bcd::kBootManagerId, u"timeout", a[1]});
}

int Export(Store& store, const Args& a) {
  // Writes the open store to another path; it is taken without the store's lock.
  if (a.size() != 2 || a[1].empty()) return Invalid();
  if (!store.hive().CommitTo(a[1].c_str())) return Fail("The store could not be exported to " + Utf8(a[1]) + ".");
  std::printf("The operation completed successfully.\n");
  return 0;
}

}  // namespace

int VexeditMain(int argc, char** argv) {
  platform::LoadNamingSnapshot();

  Args args;
  std::u16string storePath;
  // /store is taken out wherever it appears; every other word is kept in order as a command
  // argument.
  for (int i = 1; i < argc; ++i) {
    std::u16string arg = Wide(argv[i]);
    if (Is(arg, u"/store")) {
      // /store must be followed by a path and may be given once.
      if (i + 1 >= argc || !storePath.empty()) return Invalid();
      storePath = Wide(argv[++i]);
      continue;
    }
    args.push_back(arg);
  }
  if (!args.empty() && Is(args[0], u"/createstore")) {
    if (args.size() > 2) return Invalid();
    // A path given to /createstore overrides /store. The search order is then /store,
    // ZZ_BCD_STORE, and finally the system store.
    if (args.size() == 2) storePath = args[1];
  }
  if (storePath.empty()) {
    if (std::string named = platform::EnvironmentValue("ZZ_BCD_STORE"); !named.empty()) storePath = Wide(named.c_str());
  }
  if (storePath.empty()) storePath = bcd::FindSystemStore();
  if (storePath.empty())
    return Fail("The boot configuration data store could not be opened: this system has none. Name one with /store.");

  // Creation goes through CreateStore and its own Commit, without taking the lock.
  if (!args.empty() && Is(args[0], u"/createstore")) {
    auto hive = bcd::CreateStore(storePath.c_str());
    if (!hive || !hive->Commit()) return Fail("The store " + Utf8(storePath) + " could not be created.");
    std::printf("The operation completed successfully.\n");
    return 0;
  }

  // A change is read, made and written back under the store's lock: two runs at once (the local PE
  // install and the recovery task) would otherwise each write their own copy and lose the other's.
  std::unique_ptr<platform::FileLock> lock;
  // Listing and /export run without the lock. Every other command takes it before opening, so the
  // read, change and write of one run cannot interleave with another's.
  if (!args.empty() && !Is(args[0], u"/export")) {
    lock = platform::FileLock::Take(storePath.c_str());
    if (!lock) return Fail("The boot configuration data store " + Utf8(storePath) + " could not be opened.");
    // Run under the lock, so only leftovers of runs that no longer hold it are removed.
    RemoveStaleCommits(storePath);
  }
  // The hive is opened for writing only when a command was given; a bare listing opens it
  // read-only.
  auto hive = OfflineHive::Open(storePath.c_str(), !args.empty());
  if (!hive) return Fail("The boot configuration data store " + Utf8(storePath) + " could not be opened.");
  Store store(std::move(hive));
  if (args.empty()) return List(store);
  const std::u16string& command = args[0];
  if (Is(command, u"/create")) return Create(store, args);
  if (Is(command, u"/set")) return Set(store, args);
  if (Is(command, u"/delete")) return Delete(store, args);
  if (Is(command, u"/deletevalue")) return DeleteValue(store, args);
  if (Is(command, u"/displayorder")) return ChangeList(store, args, kDisplayOrder);
  if (Is(command, u"/bootsequence")) return ChangeList(store, args, kBootSequence);
  if (Is(command, u"/default")) return Default(store, args);
  if (Is(command, u"/timeout")) return Timeout(store, args);
  if (Is(command, u"/export")) return Export(store, args);
  return Invalid();
}
