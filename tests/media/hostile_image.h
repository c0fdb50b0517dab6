#pragma once
// What every hostile image must meet: the scan and the extraction refuse it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error_status.h"
#include "media/image_report.h"
#include "media/iso_fixture.h"
#include "support/progress_recorder.h"

namespace isotest {

// Little-endian numbers of an image held in memory.
inline uint16_t Le16(const std::string& d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
inline uint32_t Le32(const std::string& d, size_t at) {
  return Le16(d, at) | static_cast<uint32_t>(Le16(d, at + 2)) << 16;
}

// Selecting the image at host scans it: the report is no ISO and the scan keeps its codes to itself.
// An extraction into target (emptied first) says it failed.
inline void ExpectScanAndExtractionRefuse(const std::string& host, const std::string& target) {
  ErrorStatus = 0;
  ImageReport report(Wide(host).c_str());
  EXPECT_FALSE(report.isIso);
  EXPECT_EQ(ErrorStatus.load(), 0u);
  std::filesystem::remove_all(target);
  std::filesystem::create_directories(target);
  report.totalBlocks = 16;  // an extraction needs a scan's count; give it one
  testsupport::ProgressRecorder sink;
  EXPECT_FALSE(report.ExtractISO(Wide(target).c_str(), &sink));
  EXPECT_NE(ErrorStatus.load(), 0u);
  ErrorStatus = 0;
}

}  // namespace isotest
