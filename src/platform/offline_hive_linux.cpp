#include "platform/offline_hive.h"

#include <fcntl.h>
#include <hivex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "formats/hive_cells.h"
#include "formats/hive_template.h"
#include "platform/host_files.h"
#include "platform/last_error.h"
#include "platform/random.h"
#include "platform/resolved_path.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

// ntfs-3g's view of a file's NTFS attributes, big-endian.
constexpr const char* kNtfsAttributes = "system.ntfs_attrib_be";

std::string Utf8(const std::u16string& s) {
  std::string out;
  Utf16ToMultiByte(kCodePageUtf8, s.data(), s.size(), &out);
  return out;
}

std::u16string FromUtf8(const char* s) {
  std::u16string out;
  if (s) MultiByteToUtf16(kCodePageUtf8, s, std::strlen(s), &out);
  return out;
}

char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::vector<std::u16string> SplitKey(const char16_t* key) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (const char16_t* p = key ? key : u"";; ++p) {
    if (*p == u'\\' || *p == 0) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return parts;
}

void AppendUtf16Le(std::string* out, const std::u16string& s) {
  for (char16_t c : s) {
    out->push_back(static_cast<char>(c & 0xFF));
    out->push_back(static_cast<char>(c >> 8));
  }
  out->append(2, '\0');
}

// libhivex's type enum names only the usual types, but a hive may carry any 32-bit type: the type is
// kept as its integer, and libhivex writes and reads it through the enum's storage.
using RawType = std::underlying_type_t<hive_type>;
static_assert(sizeof(RawType) == sizeof(uint32_t));

hive_type* TypeSlot(RawType* raw) { return reinterpret_cast<hive_type*>(raw); }

void SetType(hive_set_value* v, uint32_t type) {
  const RawType raw = type;
  std::memcpy(&v->t, &raw, sizeof raw);
}

std::u16string Utf16LeToText(const char* data, size_t size) {
  std::u16string s;
  for (size_t i = 0; i + 1 < size; i += 2)
    s.push_back(static_cast<char16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8)));
  return s;
}

// A host error of the hive library as a Windows code.
bool FailFromErrno(uint32_t fallback) {
  SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : errno == EROFS ? ERROR_ACCESS_DENIED : fallback);
  return false;
}

// Writes `data` to a new file at `host` that must not exist; links are not followed.
bool WriteNewFile(const std::string& host, const std::vector<uint8_t>& data) {
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : WindowsErrorFromErrno(errno));
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(host.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    SetLastErrorFromErrno(errno);
    ::unlink(host.c_str());
    return false;
  }
  return true;
}

// Reads the rest of an open file.
bool ReadWhole(int fd, std::vector<uint8_t>* bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SetLastErrorFromErrno(errno), false;
  bytes->reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SetLastErrorFromErrno(errno), false;
    if (n == 0) return true;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
}

// An anonymous in-memory file holding `bytes`, read from its start; -1 with the last error set.
int PrivateCopy(const std::vector<uint8_t>& bytes) {
  const int fd = ::memfd_create("hive", MFD_CLOEXEC);
  if (fd < 0) return SetLastErrorFromErrno(errno), -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    SetLastErrorFromErrno(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct OfflineHive::Impl {
  hive_h* hive = nullptr;
  ResolvedPath path;  // where Commit writes, found when the hive was opened
  bool writable = false;
  // Keys of a writable hive whose cells the library cannot free safely (it aborts the process on
  // such a cell): edits that would free them are refused. Cells the library makes later are sound.
  std::unordered_map<uint64_t, uint8_t> faults;
  // A failed edit may have changed part of the hive: it is never written back.
  bool spoiled = false;

  ~Impl() {
    if (hive) hivex_close(hive);
  }

  // Refuses an edit that would free cells of `node` of the kinds in `bits`.
  bool Sound(hive_node_h node, uint8_t bits) {
    auto it = faults.find(node);
    if (it == faults.end() || (it->second & bits) == 0) return true;
    SetLastError(ERROR_BADDB);
    return false;
  }

  // Whether every key from `top` down can be freed: each one's own cells are sound and the walk
  // meets no key twice.
  bool SoundSubtree(hive_node_h top) {
    std::unordered_set<hive_node_h> seen{top};
    std::vector<hive_node_h> pending{top};
    while (!pending.empty()) {
      const hive_node_h node = pending.back();
      pending.pop_back();
      if (!Sound(node, 0xFF)) return false;
      hive_node_h* children = hivex_node_children(hive, node);
      if (!children) return false;
      bool twice = false;
      for (size_t i = 0; children[i] && !twice; ++i) {
        twice = !seen.insert(children[i]).second;
        pending.push_back(children[i]);
      }
      std::free(children);
      if (twice) return false;
    }
    return true;
  }

  // A failed library edit: the hive in memory may be half changed.
  bool Spoil() {
    spoiled = true;
    return FailFromErrno(ERROR_BADDB);
  }

  // The node of a key path, 0 with the last error set when it is missing.
  hive_node_h Find(const char16_t* key) {
    hive_node_h node = hivex_root(hive);
    if (!node) {
      SetLastError(ERROR_BADDB);
      return 0;
    }
    for (const auto& part : SplitKey(key)) {
      errno = 0;
      hive_node_h child = hivex_node_get_child(hive, node, Utf8(part).c_str());
      if (!child) {
        SetLastError(errno ? ERROR_BADDB : ERROR_FILE_NOT_FOUND);
        return 0;
      }
      node = child;
    }
    return node;
  }

  hive_node_h Create(const char16_t* key) {
    if (!writable) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    hive_node_h node = hivex_root(hive);
    for (const auto& part : SplitKey(key)) {
      if (!node) break;
      errno = 0;
      hive_node_h child = hivex_node_get_child(hive, node, Utf8(part).c_str());
      if (!child && errno == 0) {
        if (!Sound(node, formats::kHiveSubkeyCells)) return 0;
        child = hivex_node_add_child(hive, node, Utf8(part).c_str());
        if (!child) return Spoil(), 0;
      }
      node = child;
    }
    if (!node) FailFromErrno(ERROR_BADDB);
    return node;
  }

  hive_value_h Value(const char16_t* key, const char16_t* name) {
    hive_node_h node = Find(key);
    if (!node) return 0;
    errno = 0;
    hive_value_h value = hivex_node_get_value(hive, node, Utf8(name ? name : u"").c_str());
    if (!value) SetLastError(errno ? ERROR_BADDB : ERROR_FILE_NOT_FOUND);
    return value;
  }

  bool Read(const char16_t* key, const char16_t* name, std::string* data, HiveValueType* type) {
    hive_value_h value = Value(key, name);
    if (!value) return false;
    RawType t = 0;
    size_t len = 0;
    char* bytes = hivex_value_value(hive, value, TypeSlot(&t), &len);
    if (!bytes) return FailFromErrno(ERROR_BADDB);
    data->assign(bytes, len);
    std::free(bytes);
    if (type) *type = static_cast<HiveValueType>(t);
    return true;
  }

  // A little-endian number of `size` bytes stored with `want` type.
  bool ReadNumber(const char16_t* key, const char16_t* name, HiveValueType want, size_t size, uint64_t* value) {
    std::string data;
    HiveValueType type;
    if (!Read(key, name, &data, &type)) return false;
    if (type != want || data.size() != size) {
      SetLastError(ERROR_UNSUPPORTED_TYPE);
      return false;
    }
    uint64_t v = 0;
    for (size_t i = size; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(data[i]);
    *value = v;
    return true;
  }

  bool Write(const char16_t* key, const char16_t* name, HiveValueType type, const std::string& data) {
    hive_node_h node = Create(key);
    if (!node) return false;
    std::string valueName = Utf8(name ? name : u"");
    hive_set_value v;
    v.key = valueName.data();
    SetType(&v, static_cast<uint32_t>(type));
    v.len = data.size();
    v.value = const_cast<char*>(data.data());
    if (!Sound(node, formats::kHiveValueCells)) return false;
    if (hivex_node_set_value(hive, node, &v, 0) != 0) return Spoil();
    return true;
  }

  bool Commit(const std::string& target) {
    if (spoiled) {
      SetLastError(ERROR_BADDB);
      return false;
    }
    // The new hive goes to a fresh file beside the target, made here so that nothing else can be
    // there; the hive library writes it through the descriptor's own name.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      uint8_t r[6];
      if (!RandomBytes(r, sizeof r)) return false;
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
      temp = target + suffix + "~";
      fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return SetLastErrorFromErrno(errno), false;
    }
    if (fd < 0) {
      SetLastError(ERROR_FILE_EXISTS);
      return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool ok = hivex_commit(hive, self.c_str(), 0) == 0;
    if (!ok) FailFromErrno(ERROR_WRITE_FAULT);
    if (ok && ::fsync(fd) != 0) ok = SetLastErrorFromErrno(errno) == 0;
    ::close(fd);
    // The file that takes the hive's place keeps its NTFS attributes (Windows' boot store is hidden
    // and system); where the volume has none there is nothing to keep.
    uint8_t attributes[4];
    if (ok && ::getxattr(target.c_str(), kNtfsAttributes, attributes, sizeof attributes) == sizeof attributes &&
        ::setxattr(temp.c_str(), kNtfsAttributes, attributes, sizeof attributes, 0) != 0)
      ok = SetLastErrorFromErrno(errno) == 0;
    // FAT keeps them in the directory entry, which the rename replaces: they are set again after it.
    uint32_t fatBits = 0;
    const bool onFat = ok && FatHostFileAttributes(target, &fatBits);
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = SetLastErrorFromErrno(errno) == 0;
    if (!ok) {
      ::unlink(temp.c_str());
      return false;
    }
    // The new hive is in place by now: attributes that do not come back are no reason to fail.
    if (onFat && !SetHostFileAttributes(target, fatBits))
      std::fprintf(stderr, "Could not set the attributes of %s again\n", target.c_str());
    return true;
  }
};

std::unique_ptr<OfflineHive> OfflineHive::Create(const char16_t* path, const char16_t* rootName) {
  ResolvedPath at;
  if (!at.Find(path)) return nullptr;
  std::vector<uint8_t> image = formats::MakeEmptyHive(rootName ? rootName : u"");
  if (image.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!WriteNewFile(at.path(), image)) return nullptr;
  return Open(path, true);
}

std::unique_ptr<OfflineHive> OfflineHive::Open(const char16_t* path, bool writable) {
  std::unique_ptr<OfflineHive> hive(new OfflineHive);
  hive->impl_ = std::make_unique<Impl>();
  ResolvedPath& at = hive->impl_->path;
  if (!at.Find(path)) return nullptr;
  // The library opens the file it is given by name: it gets the one found here, through its descriptor.
  int fd = at.OpenFile(O_RDONLY);
  if (fd < 0) {
    SetLastError(errno == ENOENT   ? ERROR_FILE_NOT_FOUND
                 : errno == EISDIR ? ERROR_ACCESS_DENIED
                                   : WindowsErrorFromErrno(errno));
    return nullptr;
  }
  if (writable) {
    // The library reads a hive it may edit whole into memory: it reads a private copy of the very
    // bytes audited here, so a file changed meanwhile cannot slip a damaged cell past the audit.
    std::vector<uint8_t> bytes;
    const int copy = ReadWhole(fd, &bytes) ? PrivateCopy(bytes) : -1;
    ::close(fd);
    if (copy < 0) return nullptr;
    fd = copy;
    formats::HiveCellAudit audit = formats::AuditHiveCells(bytes.data(), bytes.size());
    if (!audit.walked) {
      ::close(fd);
      SetLastError(ERROR_BADDB);
      return nullptr;
    }
    hive->impl_->faults = std::move(audit.faults);
  }
  errno = 0;
  hive_h* h = hivex_open(("/proc/self/fd/" + std::to_string(fd)).c_str(), writable ? HIVEX_OPEN_WRITE : 0);
  const int e = errno;
  ::close(fd);
  if (!h) {
    SetLastError(e == ENOENT ? ERROR_FILE_NOT_FOUND : e == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB);
    return nullptr;
  }
  hive->impl_->hive = h;
  hive->impl_->writable = writable;
  return hive;
}

OfflineHive::~OfflineHive() = default;

bool OfflineHive::KeyExists(const char16_t* key) { return impl_->Find(key) != 0; }

bool OfflineHive::CreateKey(const char16_t* key) { return impl_->Create(key) != 0; }

bool OfflineHive::DeleteKey(const char16_t* key) {
  if (!impl_->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const std::vector<std::u16string> parts = SplitKey(key);
  if (parts.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::u16string parentKey;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parentKey += parts[i] + u"\\";
  hive_node_h parent = impl_->Find(parentKey.c_str());
  hive_node_h node = parent ? impl_->Find(key) : 0;
  if (!node) return false;
  // The library unlinks the key from the parent its record names and frees every cell below it:
  // that parent must be the one it was found under, and no cell below may be damaged.
  if (hivex_node_parent(impl_->hive, node) != parent || !impl_->SoundSubtree(node)) {
    SetLastError(ERROR_BADDB);
    return false;
  }
  if (hivex_node_delete_child(impl_->hive, node) != 0) return impl_->Spoil();
  return true;
}

bool OfflineHive::ListSubKeys(const char16_t* key, std::vector<std::u16string>* names) {
  hive_node_h node = impl_->Find(key);
  if (!node) return false;
  hive_node_h* children = hivex_node_children(impl_->hive, node);
  if (!children) return FailFromErrno(ERROR_BADDB);
  names->clear();
  for (size_t i = 0; children[i]; ++i) {
    char* name = hivex_node_name(impl_->hive, children[i]);
    names->push_back(FromUtf8(name));
    std::free(name);
  }
  std::free(children);
  return true;
}

bool OfflineHive::ListValues(const char16_t* key, std::vector<std::u16string>* names) {
  hive_node_h node = impl_->Find(key);
  if (!node) return false;
  hive_value_h* values = hivex_node_values(impl_->hive, node);
  if (!values) return FailFromErrno(ERROR_BADDB);
  names->clear();
  for (size_t i = 0; values[i]; ++i) {
    char* name = hivex_value_key(impl_->hive, values[i]);
    names->push_back(FromUtf8(name));
    std::free(name);
  }
  std::free(values);
  return true;
}

bool OfflineHive::GetValueType(const char16_t* key, const char16_t* name, HiveValueType* type) {
  hive_value_h value = impl_->Value(key, name);
  if (!value) return false;
  RawType t = 0;
  size_t len;
  if (hivex_value_type(impl_->hive, value, TypeSlot(&t), &len) != 0) return FailFromErrno(ERROR_BADDB);
  *type = static_cast<HiveValueType>(t);
  return true;
}

bool OfflineHive::ReadString(const char16_t* key, const char16_t* name, std::u16string* value) {
  std::string data;
  HiveValueType type;
  if (!impl_->Read(key, name, &data, &type)) return false;
  if (type != HiveValueType::String && type != HiveValueType::ExpandString) {
    SetLastError(ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  *value = Utf16LeToText(data.data(), data.size());
  size_t end = value->find(u'\0');
  if (end != std::u16string::npos) value->resize(end);
  return true;
}

bool OfflineHive::ReadMultiString(const char16_t* key, const char16_t* name, std::vector<std::u16string>* value) {
  std::string data;
  HiveValueType type;
  if (!impl_->Read(key, name, &data, &type)) return false;
  if (type != HiveValueType::MultiString) {
    SetLastError(ERROR_UNSUPPORTED_TYPE);
    return false;
  }
  std::u16string all = Utf16LeToText(data.data(), data.size());
  value->clear();
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u'\0', at);
    if (end == std::u16string::npos) end = all.size();
    if (end == at) break;  // the empty string that ends the list
    value->push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

bool OfflineHive::ReadDword(const char16_t* key, const char16_t* name, uint32_t* value) {
  uint64_t v = 0;
  if (!impl_->ReadNumber(key, name, HiveValueType::Dword, 4, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool OfflineHive::ReadQword(const char16_t* key, const char16_t* name, uint64_t* value) {
  return impl_->ReadNumber(key, name, HiveValueType::Qword, 8, value);
}

bool OfflineHive::ReadBinary(const char16_t* key, const char16_t* name, std::vector<uint8_t>* value,
                             HiveValueType* type) {
  std::string data;
  if (!impl_->Read(key, name, &data, type)) return false;
  value->assign(data.begin(), data.end());
  return true;
}

bool OfflineHive::WriteString(const char16_t* key, const char16_t* name, const std::u16string& value) {
  std::string data;
  AppendUtf16Le(&data, value);
  return impl_->Write(key, name, HiveValueType::String, data);
}

bool OfflineHive::WriteMultiString(const char16_t* key, const char16_t* name,
                                   const std::vector<std::u16string>& value) {
  std::string data;
  for (const auto& s : value) {
    if (s.empty() || s.find(u'\0') != std::u16string::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);  // would end the list early
      return false;
    }
    AppendUtf16Le(&data, s);
  }
  data.append(2, '\0');
  return impl_->Write(key, name, HiveValueType::MultiString, data);
}

bool OfflineHive::WriteDword(const char16_t* key, const char16_t* name, uint32_t value) {
  std::string data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(value >> (8 * i)));
  return impl_->Write(key, name, HiveValueType::Dword, data);
}

bool OfflineHive::WriteQword(const char16_t* key, const char16_t* name, uint64_t value) {
  std::string data;
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(value >> (8 * i)));
  return impl_->Write(key, name, HiveValueType::Qword, data);
}

bool OfflineHive::WriteBinary(const char16_t* key, const char16_t* name, const void* data, size_t size,
                              HiveValueType type) {
  return impl_->Write(key, name, type, std::string(static_cast<const char*>(data), size));
}

bool OfflineHive::DeleteValue(const char16_t* key, const char16_t* name) {
  if (!impl_->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  hive_node_h node = impl_->Find(key);
  if (!node) return false;
  hive_value_h* values = hivex_node_values(impl_->hive, node);
  if (!values) return FailFromErrno(ERROR_BADDB);
  // The library sets a key's values as a whole: keep every other value.
  std::vector<std::string> keys, datas;
  std::vector<RawType> types;
  bool found = false, ok = true;
  const std::u16string wanted = name ? name : u"";
  for (size_t i = 0; values[i] && ok; ++i) {
    char* k = hivex_value_key(impl_->hive, values[i]);
    RawType t = 0;
    size_t len = 0;
    char* v = k ? hivex_value_value(impl_->hive, values[i], TypeSlot(&t), &len) : nullptr;
    if (!k || !v) {
      ok = false;
    } else if (!found && SameName(FromUtf8(k), wanted)) {
      found = true;
    } else {
      keys.emplace_back(k);
      datas.emplace_back(v, len);
      types.push_back(t);
    }
    std::free(k);
    std::free(v);
  }
  std::free(values);
  if (!ok) return FailFromErrno(ERROR_BADDB);
  if (!found) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<hive_set_value> rest(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    rest[i].key = keys[i].data();
    SetType(&rest[i], types[i]);
    rest[i].len = datas[i].size();
    rest[i].value = datas[i].data();
  }
  if (!impl_->Sound(node, formats::kHiveValueCells)) return false;
  if (hivex_node_set_values(impl_->hive, node, rest.size(), rest.data(), 0) != 0) return impl_->Spoil();
  return true;
}

bool OfflineHive::Commit() {
  if (!impl_->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return impl_->Commit(impl_->path.path());
}

bool OfflineHive::CommitTo(const char16_t* path) {
  ResolvedPath at;
  if (!at.Find(path)) return false;
  return impl_->Commit(at.path());
}

}  // namespace platform
