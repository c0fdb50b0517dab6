#pragma once
// Points the settings store at a private file for the lifetime of the object.
#include <string>

#include "support/test_support.h"

namespace testsupport {

class SettingsSandbox {
 public:
  SettingsSandbox();
  ~SettingsSandbox();
  SettingsSandbox(const SettingsSandbox&) = delete;
  SettingsSandbox& operator=(const SettingsSandbox&) = delete;
  const std::string& file() const { return file_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string file_;
};

}  // namespace testsupport
