#pragma once
// Settings for tests that only need an AppData directory.
#include <string>

#include "app/global_config.h"
#include "platform/volume_namespace.h"

class AppDataEnvironment final : public Environment {
 public:
  // `dir` is a program path, taken as it stands.
  explicit AppDataEnvironment(const char16_t* dir) : dir_(dir) {}
  // A host folder, in program form with a trailing backslash.
  explicit AppDataEnvironment(const std::string& hostDir) {
    std::u16string path;
    if (platform::VolumeNamespace::FromHostPath(hostDir, &path)) dir_ = (path + u"\\").c_str();
  }
  ~AppDataEnvironment() override = default;
  bool SetValue(const char16_t*, const char16_t*) override { return false; }
  const char16_t* GetValue(const char16_t*) override { return nullptr; }
  bool RemoveValue(const char16_t*) override { return false; }
  WideString GetAppDataDir() override { return dir_; }
  void SetAppDataDir(const char16_t* dir) { dir_ = dir; }

 private:
  WideString dir_;
};
