// The disk job's status codes.
#include "disk/disk_status.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/error_status.h"

// Each case checks a code's sign, read as a signed 32-bit value, and the text the code maps to;
// the calls after the loop check the mappings from Windows errors and VDS results, and the cancel
// test.
TEST(DiskStatus, CodesAndMeanings) {
  struct Case {
    uint32_t status;
    bool negative;
    const char* meaning;
  };
  const Case cases[] = {
      {kStatusWriteFault, true, "Write fault"},
      {kStatusReadFault, true, "Read fault"},
      {kStatusPartitionFailure, true, "Partitioning failed"},
      {kStatusDriveTimeout, true, "The logical drive did not appear in time"},
      {kStatusRemountFailed, true, "The volume could not be mounted again"},
      {kStatusNoDriveLetter, true, "No drive letter could be found or assigned"},
      {kStatusIsoExtractFailed, true, "The ISO extraction failed"},
      {0x80042413, true, nullptr},  // a VDS result is kept as it is
  };
  for (const auto& c : cases) {
    // The top bit alone decides the sign, so 0x80042413 counts as negative.
    EXPECT_EQ(static_cast<int32_t>(c.status) < 0, c.negative) << std::hex << c.status;
    const char* m = DiskStatusMeaning(c.status);
    if (c.meaning) {
      ASSERT_NE(m, nullptr) << std::hex << c.status;
      EXPECT_STREQ(m, c.meaning);
    } else {
      // A code with no text of its own yields null, not an empty string.
      EXPECT_EQ(m, nullptr);
    }
  }
  EXPECT_EQ(StatusFromWindowsError(0x1D), kStatusWriteFault);
  EXPECT_EQ(StatusFromWindowsError(0x451), kStatusPartitionFailure);
  EXPECT_EQ(StatusFromVdsResult(1), kStatusGeneralFailure);
  // A VDS result that is not success passes through unchanged, as in the last case above.
  EXPECT_EQ(StatusFromVdsResult(0x80042413), 0x80042413u);
  // Two codes with different upper halves but the same low word, 0x04C7, both count as cancelled.
  EXPECT_TRUE(StatusIsCancelled(0xC00304C7));
  EXPECT_TRUE(StatusIsCancelled(0x800704C7));
  EXPECT_FALSE(StatusIsCancelled(kStatusWriteFault));
  // Own codes carry the application bit.
  for (uint32_t s = kStatusIncompatibleFileSystem; s <= kStatusCannotMount; ++s)
    EXPECT_EQ(s & 0xFFFF0000u, 0xE0030000u);
}
