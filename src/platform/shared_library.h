#pragma once
// Code libraries loaded at run time from a file, with their entry points found by name.
#include <memory>

namespace platform {

class SharedLibrary {
 public:
  // Loads the library file at a program path. Null, with the last error set, when it cannot be
  // loaded (ERROR_MOD_NOT_FOUND, or the file's own error).
  static std::unique_ptr<SharedLibrary> Load(const char16_t* path);
  // Loads a library of the system by its file name alone (no folder part), from the system's own
  // library folders. Null, with the last error set, when it cannot be loaded.
  static std::unique_ptr<SharedLibrary> LoadSystem(const char* fileName);
  // Unloads the library: entry points found in it are no longer valid.
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Address of an exported entry point; null (ERROR_PROC_NOT_FOUND) when the library has none.
  void* Find(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace platform
