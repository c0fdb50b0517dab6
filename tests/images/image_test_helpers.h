#pragma once
// Helpers of the image engine tests: program paths of host files, and commands that must succeed.
#include <gtest/gtest.h>

#include <string>

#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace imagetest {

inline std::u16string ProgramPath(const std::string& host) {
  std::u16string path;
  EXPECT_TRUE(platform::VolumeNamespace::FromHostPath(host, &path)) << host;
  return path;
}

// Runs a shell command that must exit 0 and gives its output.
inline std::string Sh(const std::string& command) {
  testsupport::CommandResult r = testsupport::Run(command);
  EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
  return r.output;
}

}  // namespace imagetest
