#pragma once
// The settings store: keys and typed values in the manner of the machine registry, kept in one file
// under the program's state folder and written atomically.
//
// Key paths are the ones the program uses below the machine root, such as u"Software\\YRV" for the
// program's own settings or u"SYSTEM\\CurrentControlSet\\Control" for values of the running system
// ("SystemStartOptions"). Key paths and value names compare regardless of letter case. Every call
// reads the file afresh, so values written by another process are seen; writers are serialised.
// Failures return false and set the last error: ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_UNSUPPORTED_TYPE when a value has another type, ERROR_BADDB when the file is damaged.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Value types, numbered as the registry numbers them.
enum class SettingType : uint32_t { String = 1, Binary = 3, Dword = 4, MultiString = 7 };

class SettingsStore {
 public:
  static bool KeyExists(const char16_t* key);
  // Creates the key and any missing parents; true when it exists afterwards.
  static bool CreateKey(const char16_t* key);
  // Deletes the key with its values and sub-keys.
  static bool DeleteKey(const char16_t* key);
  // Names of the key's values and of its direct sub-keys.
  static bool ListValues(const char16_t* key, std::vector<std::u16string>* names);
  static bool ListSubKeys(const char16_t* key, std::vector<std::u16string>* names);

  static bool GetValueType(const char16_t* key, const char16_t* name, SettingType* type);
  static bool ReadDword(const char16_t* key, const char16_t* name, uint32_t* value);
  static bool ReadString(const char16_t* key, const char16_t* name, std::u16string* value);
  static bool ReadMultiString(const char16_t* key, const char16_t* name, std::vector<std::u16string>* value);
  static bool ReadBinary(const char16_t* key, const char16_t* name, std::vector<uint8_t>* value);

  // Writes create the key when it is missing and replace a value of any type.
  static bool WriteDword(const char16_t* key, const char16_t* name, uint32_t value);
  static bool WriteString(const char16_t* key, const char16_t* name, const std::u16string& value);
  static bool WriteMultiString(const char16_t* key, const char16_t* name, const std::vector<std::u16string>& value);
  static bool WriteBinary(const char16_t* key, const char16_t* name, const void* data, size_t size);
  static bool DeleteValue(const char16_t* key, const char16_t* name);
  // Reads a multi-string value (empty when missing), lets `edit` change it and writes it back, all
  // while no other writer of the store runs: no change of another process is lost in between. An
  // empty list deletes the value.
  static bool EditMultiString(const char16_t* key, const char16_t* name,
                              const std::function<void(std::vector<std::u16string>*)>& edit);

  // Host path of the store's file. By default "settings.json" in the state folder; the environment
  // variable ZZ_SETTINGS_FILE or SetFilePath (tests) redirect it. An empty path restores the default.
  static std::string GetFilePath();
  static void SetFilePath(const std::string& hostPath);
};

}  // namespace platform
