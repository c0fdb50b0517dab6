/*
 * Keeps the settings as a JSON file of keys, each holding named typed values, and reads or
 * rewrites the whole file on every call. Each public call goes through ReadStore or ChangeStore.
 * The key path is normalised, and a Session takes the process mutex (for changes, also a lock
 * file) and checks the folder. Load parses the file into a list of Key records, a lambda reads or
 * edits that list, and Save writes it back through a temporary file and a rename. Names compare
 * with only ASCII letters folded.
 */
#include "platform/settings_store.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/last_error.h"
#include "platform/program_folders.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

// Written as the saved file's "format" member.
constexpr int kFormatVersion = 1;

// One value as parsed from the file; only the member matching type carries data, the others stay
// empty or zero.
struct Value {
  std::u16string name;
  SettingType type = SettingType::Dword;
  uint32_t dword = 0;
  std::u16string text;
  std::vector<std::u16string> list;
  std::vector<uint8_t> bytes;
};

// A key by its full path, such as "a\\b"; the Store lists every key, parents as separate entries,
// in file order.
struct Key {
  std::u16string path;
  std::vector<Value> values;
};

using Store = std::vector<Key>;

// Never destroyed, so exit-time code can still use the store.
struct Shared {
  std::mutex mutex;  // serialises this process; the lock file serialises processes
  std::string fileOverride;
};

Shared& State() {
  static Shared* s = new Shared;
  return *s;
}

// Folds ASCII capitals only; other UTF-16 units, accented letters included, compare exactly, so
// names differing in them are different names.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// "a\\b\\" and "\\a\\b" name the key "a\\b"; a path with an empty part is not valid.
bool NormaliseKey(const char16_t* key, std::u16string* out) {
  std::u16string k = key ? key : u"";
  while (!k.empty() && k.front() == u'\\') k.erase(0, 1);
  while (!k.empty() && k.back() == u'\\') k.pop_back();
  // A null or all-backslash key fails; two backslashes in a row mark an empty part and fail too,
  // while letter case is kept as given.
  if (k.empty() || k.find(u"\\\\") != std::u16string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *out = k;
  return true;
}

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  Utf16ToMultiByte(kCodePageUtf8, s.data(), s.size(), &out);
  return out;
}

std::u16string FromUtf8(const char* s) {
  std::u16string out;
  MultiByteToUtf16(kCodePageUtf8, s, std::strlen(s), &out);
  return out;
}

// Two lower-case digits per byte, high nibble first: {0x1f, 0xa0} becomes "1fa0".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Accepts either letter case; an odd length or any non-hex character fails, so "1FA0" gives {0x1f,
// 0xa0} while "1g" fails.
bool Unhex(const char* s, std::vector<uint8_t>* out) {
  size_t n = std::strlen(s);
  if (n % 2) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 2) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = s[i + j];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string FilePath() {
  {
    // The override is read under the mutex because SetFilePath writes it under the same lock; the
    // lock is released before the environment is consulted.
    std::lock_guard<std::mutex> lock(State().mutex);
    if (!State().fileOverride.empty()) return State().fileOverride;
  }
  // Precedence: SetFilePath's override, then a non-empty ZZ_SETTINGS_FILE, then settings.json in
  // the state folder.
  const char* env = std::getenv("ZZ_SETTINGS_FILE");
  if (env && *env) return env;
  return GetStateFolderHostPath() + "/settings.json";
}

struct JsonDeleter {
  void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// Each value is an object {"type", "data"}; a missing member, an unknown type or data of the wrong
// JSON kind fails the whole load.
bool ParseValue(const char* name, json_t* v, Value* out) {
  const char* type = json_string_value(json_object_get(v, "type"));
  json_t* data = json_object_get(v, "data");
  if (!type || !data) return false;
  out->name = FromUtf8(name);
  if (std::strcmp(type, "dword") == 0) {
    if (!json_is_integer(data)) return false;
    json_int_t n = json_integer_value(data);
    // A dword must lie in 0..4294967295; a negative or larger integer counts as damage.
    if (n < 0 || n > 0xFFFFFFFFLL) return false;
    out->type = SettingType::Dword;
    out->dword = static_cast<uint32_t>(n);
  } else if (std::strcmp(type, "string") == 0) {
    if (!json_is_string(data)) return false;
    out->type = SettingType::String;
    out->text = FromUtf8(json_string_value(data));
  } else if (std::strcmp(type, "multi-string") == 0) {
    if (!json_is_array(data)) return false;
    out->type = SettingType::MultiString;
    size_t i;
    json_t* item;
    json_array_foreach(data, i, item) {
      if (!json_is_string(item)) return false;
      out->list.push_back(FromUtf8(json_string_value(item)));
    }
  } else if (std::strcmp(type, "binary") == 0) {
    // Binary data is a hex string, and "" gives an empty byte list, so an empty binary value reads
    // back as empty.
    if (!json_is_string(data) || !Unhex(json_string_value(data), &out->bytes)) return false;
    out->type = SettingType::Binary;
  } else {
    return false;
  }
  return true;
}

// Reads the whole store. A missing file is an empty store; a damaged one fails with ERROR_BADDB.
bool Load(const std::string& path, Store* store) {
  store->clear();
  json_error_t err;
  JsonPtr root(json_load_file(path.c_str(), 0, &err));
  // json_load_file fails both for a missing file and for bad JSON; stat tells them apart, and only
  // ENOENT counts as an empty store, so an existing file that cannot be read is ERROR_BADDB.
  if (!root) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    SetLastError(ERROR_BADDB);
    return false;
  }
  json_t* keys = json_object_get(root.get(), "keys");
  if (!json_is_object(keys)) {
    SetLastError(ERROR_BADDB);
    return false;
  }
  const char* keyName;
  json_t* keyObj;
  json_object_foreach(keys, keyName, keyObj) {
    if (!json_is_object(keyObj)) {
      SetLastError(ERROR_BADDB);
      return false;
    }
    Key k;
    k.path = FromUtf8(keyName);
    const char* valueName;
    json_t* valueObj;
    json_object_foreach(keyObj, valueName, valueObj) {
      Value v;
      if (!ParseValue(valueName, valueObj, &v)) {
        SetLastError(ERROR_BADDB);
        return false;
      }
      k.values.push_back(std::move(v));
    }
    store->push_back(std::move(k));
  }
  return true;
}

// Builds the {type, data} object ParseValue reads back; json_object_set_new hands each new node to
// its parent.
json_t* ValueJson(const Value& v) {
  json_t* o = json_object();
  switch (v.type) {
    case SettingType::Dword:
      json_object_set_new(o, "type", json_string("dword"));
      json_object_set_new(o, "data", json_integer(v.dword));
      break;
    case SettingType::String:
      json_object_set_new(o, "type", json_string("string"));
      json_object_set_new(o, "data", json_string(ToUtf8(v.text).c_str()));
      break;
    case SettingType::MultiString: {
      json_object_set_new(o, "type", json_string("multi-string"));
      json_t* a = json_array();
      for (const auto& s : v.list) json_array_append_new(a, json_string(ToUtf8(s).c_str()));
      json_object_set_new(o, "data", a);
      break;
    }
    case SettingType::Binary:
      json_object_set_new(o, "type", json_string("binary"));
      json_object_set_new(o, "data", json_string(Hex(v.bytes).c_str()));
      break;
  }
  return o;
}

// Writes the whole store to a temporary file beside the store and renames it over the store, so a
// reader sees either the old or the new file, never a part.
bool Save(const std::string& path, const Store& store) {
  // root owns the whole tree once keys and the nested objects are set into it, so releasing root
  // at return frees them all.
  JsonPtr root(json_object());
  json_object_set_new(root.get(), "format", json_integer(kFormatVersion));
  json_t* keys = json_object();
  for (const Key& k : store) {
    json_t* ko = json_object();
    for (const Value& v : k.values) json_object_set_new(ko, ToUtf8(v.name).c_str(), ValueJson(v));
    json_object_set_new(keys, ToUtf8(k.path).c_str(), ko);
  }
  json_object_set_new(root.get(), "keys", keys);
  char* text = json_dumps(root.get(), JSON_INDENT(1) | JSON_PRESERVE_ORDER);
  if (!text) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::string body(text);
  body += '\n';
  std::free(text);

  // A new file of our own: never one that was there, never through a link. One left behind by a writer
  // that died is removed (the link itself, should it be one) and the file made afresh.
  std::string tmp = path + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) fd = open(tmp.c_str(), flags, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done until the whole body is
  // out.
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      SetLastErrorFromErrno(e);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // fsync before rename, so the file that replaces the store already holds its data; on any
  // failure the temporary file is unlinked so none is left beside the store.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    SetLastErrorFromErrno(e);
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    SetLastErrorFromErrno(e);
    return false;
  }
  // The folder is synced so the renamed entry is durable; a failure here is ignored, as the rename
  // has already taken effect. "/x" gives folder "/", a bare "x" gives ".".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// Holds the in-process mutex and, for changes, an exclusive lock on "<store>.lock". The store's folder
// must be private to this user (whoever else could write it could make the program write or read
// through links); reading from a folder that does not exist yet finds an empty store.
class Session {
 public:
  explicit Session(bool forWriting) : path_(FilePath()), lock_(State().mutex) {
    size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::string canonical;
    if (!CheckPrivateFolder(folder, forWriting, &canonical)) {
      // A reader whose folder does not exist yet is ok with the path as configured; Load then
      // finds no file and returns an empty store. A writer fails with the error CheckPrivateFolder
      // left.
      ok_ = !forWriting && GetLastError() == ERROR_FILE_NOT_FOUND;
      return;
    }
    // The checked folder's canonical form replaces the configured one, and the root folder is not
    // doubled: "/" with "settings.json" becomes "/settings.json".
    path_ = (canonical == "/" ? "" : canonical) + "/" + name;
    if (!forWriting) return;
    // The lock is taken on a separate file because the rename in Save replaces the store's file;
    // O_NOFOLLOW refuses a link in the lock file's place.
    lockFd_ = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
      SetLastErrorFromErrno(errno);
      ok_ = false;
      return;
    }
    // Blocks until a writer in another process releases its lock; a wait interrupted by a signal
    // is restarted.
    while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor drops the flock; lock_ then releases the mutex as the members are
  // destroyed.
  ~Session() {
    if (lockFd_ >= 0) close(lockFd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // Declared after path_, so FilePath, which takes this same non-recursive mutex, has released it
  // before lock_ takes it; reversing the two members would deadlock.
  std::unique_lock<std::mutex> lock_;
  int lockFd_ = -1;
  bool ok_ = true;
};

Key* FindKey(Store& store, const std::u16string& path) {
  for (Key& k : store)
    if (SameName(k.path, path)) return &k;
  return nullptr;
}

Value* FindValue(Key& key, const std::u16string& name) {
  for (Value& v : key.values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

// Each missing ancestor is created before the key: "a\\b\\c" adds "a", then "a\\b", then "a\\b\\c"
// as needed, at the end of the store. Appending may reallocate the store, so a Key or Value
// pointer taken before a call cannot be used after it.
Key& EnsureKey(Store& store, const std::u16string& path) {
  // Parents exist whenever a child does.
  size_t pos = 0;
  while ((pos = path.find(u'\\', pos)) != std::u16string::npos) {
    std::u16string parent = path.substr(0, pos);
    if (!FindKey(store, parent)) store.push_back(Key{parent, {}});
    ++pos;
  }
  if (Key* k = FindKey(store, path)) return *k;
  store.push_back(Key{path, {}});
  return store.back();
}

// Loads the store for key `key`, lets `edit` change it and saves it when `edit` returns true.
// `edit` returns false, with the last error set, to leave the store as it was.
template <typename Edit>
bool ChangeStore(const char16_t* key, Edit edit) {
  std::u16string k;
  if (!NormaliseKey(key, &k)) return false;
  Session s(true);
  if (!s.ok()) return false;
  Store store;
  if (!Load(s.path(), &store)) return false;
  // edit sets unchanged to skip the save; even then, the lock has been taken and the file read.
  bool unchanged = false;
  if (!edit(store, k, &unchanged)) return false;
  // Save runs while the Session still holds both locks, so load, edit and save form one step among
  // writers.
  return unchanged || Save(s.path(), store);
}

// Loads the store for reading key `key` and hands it to `read`.
template <typename Read>
bool ReadStore(const char16_t* key, Read read) {
  std::u16string k;
  if (!NormaliseKey(key, &k)) return false;
  // A reader holds only the in-process mutex; another process may save meanwhile, but its rename
  // lets Load see one whole version.
  Session s(false);
  if (!s.ok()) return false;
  Store store;
  if (!Load(s.path(), &store)) return false;
  return read(store, k);
}

// Reads one value of the expected type into `out`.
bool ReadValue(const char16_t* key, const char16_t* name, std::optional<SettingType> want, Value* out) {
  const std::u16string n = name ? name : u"";
  return ReadStore(key, [&](Store& store, const std::u16string& k) {
    Key* found = FindKey(store, k);
    Value* v = found ? FindValue(*found, n) : nullptr;
    if (!v) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (want && v->type != *want) {
      SetLastError(ERROR_UNSUPPORTED_TYPE);
      return false;
    }
    *out = *v;
    return true;
  });
}

bool WriteValue(const char16_t* key, const char16_t* name, Value value) {
  value.name = name ? name : u"";
  return ChangeStore(key, [&value](Store& store, const std::u16string& k, bool*) {
    Key& target = EnsureKey(store, k);
    if (Value* v = FindValue(target, value.name)) {
      // An existing value keeps the letter case of its stored name; its type and data are replaced
      // whatever they were.
      value.name = v->name;
      *v = std::move(value);
    } else {
      target.values.push_back(std::move(value));
    }
    return true;
  });
}

// True only for a strict descendant: "a\\bc" is not below "a\\b", because the character after the
// prefix must be a backslash.
bool IsBelow(const std::u16string& path, const std::u16string& key) {
  return path.size() > key.size() && path[key.size()] == u'\\' && SameName(path.substr(0, key.size()), key);
}

}  // namespace

bool SettingsStore::KeyExists(const char16_t* key) {
  return ReadStore(key, [](Store& store, const std::u16string& k) {
    if (FindKey(store, k)) return true;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  });
}

bool SettingsStore::CreateKey(const char16_t* key) {
  return ChangeStore(key, [](Store& store, const std::u16string& k, bool* unchanged) {
    *unchanged = FindKey(store, k) != nullptr;
    EnsureKey(store, k);
    return true;
  });
}

bool SettingsStore::DeleteKey(const char16_t* key) {
  return ChangeStore(key, [](Store& store, const std::u16string& k, bool*) {
    if (!FindKey(store, k)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    // Removes the key and every descendant, matched regardless of case; its parent keys and their
    // values stay.
    std::erase_if(store, [&](const Key& e) { return SameName(e.path, k) || IsBelow(e.path, k); });
    return true;
  });
}

bool SettingsStore::ListValues(const char16_t* key, std::vector<std::u16string>* names) {
  return ReadStore(key, [names](Store& store, const std::u16string& k) {
    Key* found = FindKey(store, k);
    if (!found) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    names->clear();
    for (const Value& v : found->values) names->push_back(v.name);
    return true;
  });
}

bool SettingsStore::ListSubKeys(const char16_t* key, std::vector<std::u16string>* names) {
  return ReadStore(key, [names](Store& store, const std::u16string& k) {
    if (!FindKey(store, k)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    names->clear();
    for (const Key& e : store) {
      // Direct children only, named with their stored spelling: the part after the key and its
      // backslash holds no further backslash, so "a\\b\\c" is listed under "a\\b" as "c" but not
      // under "a".
      if (IsBelow(e.path, k) && e.path.find(u'\\', k.size() + 1) == std::u16string::npos)
        names->push_back(e.path.substr(k.size() + 1));
    }
    return true;
  });
}

bool SettingsStore::GetValueType(const char16_t* key, const char16_t* name, SettingType* type) {
  Value v;
  if (!ReadValue(key, name, std::nullopt, &v)) return false;
  *type = v.type;
  return true;
}

bool SettingsStore::ReadDword(const char16_t* key, const char16_t* name, uint32_t* value) {
  Value v;
  if (!ReadValue(key, name, SettingType::Dword, &v)) return false;
  *value = v.dword;
  return true;
}

bool SettingsStore::ReadString(const char16_t* key, const char16_t* name, std::u16string* value) {
  Value v;
  if (!ReadValue(key, name, SettingType::String, &v)) return false;
  *value = std::move(v.text);
  return true;
}

bool SettingsStore::ReadMultiString(const char16_t* key, const char16_t* name, std::vector<std::u16string>* value) {
  Value v;
  if (!ReadValue(key, name, SettingType::MultiString, &v)) return false;
  *value = std::move(v.list);
  return true;
}

bool SettingsStore::ReadBinary(const char16_t* key, const char16_t* name, std::vector<uint8_t>* value) {
  Value v;
  if (!ReadValue(key, name, SettingType::Binary, &v)) return false;
  *value = std::move(v.bytes);
  return true;
}

bool SettingsStore::WriteDword(const char16_t* key, const char16_t* name, uint32_t value) {
  Value v;
  v.type = SettingType::Dword;
  v.dword = value;
  return WriteValue(key, name, std::move(v));
}

bool SettingsStore::WriteString(const char16_t* key, const char16_t* name, const std::u16string& value) {
  Value v;
  v.type = SettingType::String;
  v.text = value;
  return WriteValue(key, name, std::move(v));
}

bool SettingsStore::WriteMultiString(const char16_t* key, const char16_t* name,
                                     const std::vector<std::u16string>& value) {
  Value v;
  v.type = SettingType::MultiString;
  v.list = value;
  return WriteValue(key, name, std::move(v));
}

bool SettingsStore::EditMultiString(const char16_t* key, const char16_t* name,
                                    const std::function<void(std::vector<std::u16string>*)>& edit) {
  const std::u16string n = name ? name : u"";
  return ChangeStore(key, [&](Store& store, const std::u16string& k, bool* unchanged) {
    Key* found = FindKey(store, k);
    Value* v = found ? FindValue(*found, n) : nullptr;
    std::vector<std::u16string> list;
    // A value of another type is handed to edit as an empty list, just like a missing one.
    if (v && v->type == SettingType::MultiString) list = v->list;
    const std::vector<std::u16string> before = list;
    edit(&list);
    // Nothing is saved when edit leaves the list as it was, unless the value had another type:
    // then an empty result deletes it and a non-empty one replaces it.
    if (list == before && (v == nullptr || v->type == SettingType::MultiString)) {
      *unchanged = true;
      return true;
    }
    if (list.empty()) {
      if (found) std::erase_if(found->values, [&](const Value& value) { return SameName(value.name, n); });
      return true;
    }
    Value value;
    value.type = SettingType::MultiString;
    value.list = std::move(list);
    value.name = v ? v->name : n;
    if (v) {
      *v = std::move(value);
    } else {
      // EnsureKey runs only when no value was found, after the last use of found, so its appending
      // leaves no pointer dangling.
      EnsureKey(store, k).values.push_back(std::move(value));
    }
    return true;
  });
}

bool SettingsStore::WriteBinary(const char16_t* key, const char16_t* name, const void* data, size_t size) {
  Value v;
  v.type = SettingType::Binary;
  const auto* p = static_cast<const uint8_t*>(data);
  v.bytes.assign(p, p + size);
  return WriteValue(key, name, std::move(v));
}

bool SettingsStore::DeleteValue(const char16_t* key, const char16_t* name) {
  const std::u16string n = name ? name : u"";
  // Deleting a missing key or value is an error here, whereas EditMultiString treats an empty list
  // on a missing value as nothing to do.
  return ChangeStore(key, [&n](Store& store, const std::u16string& k, bool*) {
    Key* found = FindKey(store, k);
    if (!found || !FindValue(*found, n)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    std::erase_if(found->values, [&](const Value& v) { return SameName(v.name, n); });
    return true;
  });
}

std::string SettingsStore::GetFilePath() { return FilePath(); }

void SettingsStore::SetFilePath(const std::string& hostPath) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().fileOverride = hostPath;
}

}  // namespace platform
