#pragma once
// A registry hive file edited offline (a BCD store, a SOFTWARE hive of a Windows that is not
// running). Key paths are relative to the hive's root, parts separated by "\" (empty: the root),
// and compare regardless of letter case, as do value names; the default value has the empty name.
// Failures return false (or null) and set the last error: ERROR_FILE_NOT_FOUND for a missing key or
// value, ERROR_UNSUPPORTED_TYPE when a value has another type, ERROR_BADDB for a damaged hive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Value types, numbered as the registry numbers them.
enum class HiveValueType : uint32_t {
  None = 0,
  String = 1,
  ExpandString = 2,
  Binary = 3,
  Dword = 4,
  MultiString = 7,
  Qword = 11,
};

class OfflineHive {
 public:
  // Writes a new hive from the empty template (root key `rootName`) at `path`, which must not exist
  // (ERROR_FILE_EXISTS; a link there is not followed), and opens it for writing.
  static std::unique_ptr<OfflineHive> Create(const char16_t* path, const char16_t* rootName);
  // Opens an existing hive file; changes need `writable` and reach the file only through Commit.
  static std::unique_ptr<OfflineHive> Open(const char16_t* path, bool writable);
  ~OfflineHive();
  OfflineHive(const OfflineHive&) = delete;
  OfflineHive& operator=(const OfflineHive&) = delete;

  bool KeyExists(const char16_t* key);
  // Creates the key and every missing parent; true when it exists afterwards.
  bool CreateKey(const char16_t* key);
  // Deletes the key with its values and sub-keys (never the root: ERROR_ACCESS_DENIED).
  bool DeleteKey(const char16_t* key);
  // Names of the direct sub-keys and of the values, in the hive's order.
  bool ListSubKeys(const char16_t* key, std::vector<std::u16string>* names);
  bool ListValues(const char16_t* key, std::vector<std::u16string>* names);

  bool GetValueType(const char16_t* key, const char16_t* name, HiveValueType* type);
  // String (and expandable string) values, without their terminating NUL.
  bool ReadString(const char16_t* key, const char16_t* name, std::u16string* value);
  bool ReadMultiString(const char16_t* key, const char16_t* name, std::vector<std::u16string>* value);
  bool ReadDword(const char16_t* key, const char16_t* name, uint32_t* value);
  bool ReadQword(const char16_t* key, const char16_t* name, uint64_t* value);
  // The raw bytes of a value of any type, and its type when `type` is given.
  bool ReadBinary(const char16_t* key, const char16_t* name, std::vector<uint8_t>* value,
                  HiveValueType* type = nullptr);

  // Writes create the key when it is missing and replace a value of any type.
  bool WriteString(const char16_t* key, const char16_t* name, const std::u16string& value);
  bool WriteMultiString(const char16_t* key, const char16_t* name, const std::vector<std::u16string>& value);
  bool WriteDword(const char16_t* key, const char16_t* name, uint32_t value);
  bool WriteQword(const char16_t* key, const char16_t* name, uint64_t value);
  bool WriteBinary(const char16_t* key, const char16_t* name, const void* data, size_t size,
                   HiveValueType type = HiveValueType::Binary);
  bool DeleteValue(const char16_t* key, const char16_t* name);

  // Writes the hive back to its file: a new file beside it replaces it in one step, so readers see
  // the old hive or the new one, never a mixture.
  bool Commit();
  // Writes a copy of the hive to another file (replaced when it exists, in the same way).
  bool CommitTo(const char16_t* path);

 private:
  OfflineHive() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
