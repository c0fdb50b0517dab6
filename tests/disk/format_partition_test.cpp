// The reports of a running format or check turned into ErrorStatus, progress and go/stop; the
// arguments FormatPartition refuses.
#include "disk/format_partition.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/error_status.h"
#include "disk/disk_model.h"

namespace {

// One report to a callback: its command code and value, and the ErrorStatus expected afterwards;
// an expected 0 also means the callback must return true and let the job go on.
struct Case {
  uint32_t command;
  uint32_t value;
  uint32_t status;  // ErrorStatus afterwards, from 0
};

}  // namespace

TEST(FormatCallbacks, ReportsSetTheirStatus) {
  const std::vector<Case> cases = {
      {0, 40, 0},          {1, 0, 0},           {14, 0, 0},          {15, 0, 0},          {11, 1, 0},
      {3, 0, 0xE0031201},  {6, 0, 0xC0030005},  {7, 0, 0xC0030013},  {8, 0, 0xC0030964},  {9, 0, 0xE0031202},
      {11, 0, 0xC003001F}, {12, 0, 0xC003009A}, {16, 0, 0xE0031203}, {17, 0, 0xE0031203}, {18, 0, 0xE0031204},
      {19, 0, 0xE0031204}, {20, 0, 0xC0030458}, {24, 0, 0xC0030015}, {2, 0, 0xC0030032},  {99, 0, 0xC0030032},
  };
  // Both format callbacks run the same table, so they must map every report alike.
  for (auto callback : {FormatExCallback, QuickFormatCallback}) {
    for (const auto& c : cases) {
      // ErrorStatus is global, so it is cleared before each case; command 99, not in any other
      // row, must end like command 2.
      ErrorStatus = 0;
      EXPECT_EQ(callback(c.command, c.value), c.status == 0) << c.command;
      EXPECT_EQ(ErrorStatus, c.status) << c.command;
    }
    // Once the job failed, every report stops the format and changes nothing.
    ErrorStatus = 0xC0030005;
    EXPECT_FALSE(callback(0, 10));
    EXPECT_FALSE(callback(3, 0));
    EXPECT_EQ(ErrorStatus, 0xC0030005u);
  }
  // Cleared so later tests in the same process start from 0.
  ErrorStatus = 0;
}

TEST(FormatCallbacks, CheckReportsNeverFailTheJob) {
  const std::vector<std::pair<uint32_t, bool>> cases = {
      {0, true}, {25, true}, {3, false}, {6, false}, {7, false}, {8, false}, {20, false}, {1, true}, {14, true},
  };
  for (const auto& [command, go] : cases) {
    ErrorStatus = 0;
    // The check callback answers go or stop, but leaves ErrorStatus at 0 either way.
    EXPECT_EQ(ChkdskCallback(command, 0), go) << command;
    EXPECT_EQ(ErrorStatus, 0u) << command;
  }
  EXPECT_TRUE(ChkdskCallback(11, 1));
  EXPECT_FALSE(ChkdskCallback(11, 0));
  EXPECT_EQ(ErrorStatus, 0u);
  // A status already set by the job stops even a progress report from the check.
  ErrorStatus = 0x80042413;
  EXPECT_FALSE(ChkdskCallback(0, 5));
  ErrorStatus = 0;
}

TEST(FormatPartition, RefusesBadArgumentsWithoutAStatus) {
  Disk disk(63);
  disk.fileSystemKind = 2;
  ErrorStatus = 0;
  // The call with 3000 and kind 1, and the one with 0 and kind 6, must fail without setting
  // ErrorStatus or changing the disk's fileSystemKind.
  EXPECT_FALSE(FormatPartition(&disk, false, 1 << 20, 3000, 1, u"X", 0x2, nullptr));
  EXPECT_FALSE(FormatPartition(&disk, false, 1 << 20, 0, 6, u"X", 0x2, nullptr));
  EXPECT_EQ(ErrorStatus, 0u);
  EXPECT_EQ(disk.fileSystemKind, 2u);
  EXPECT_STREQ(FileSystemKindName(0), "FAT");
  EXPECT_STREQ(FileSystemKindName(5), "ReFS");
  // Kind 6 is past the last kind FileSystemKindName names, so it gives null.
  EXPECT_EQ(FileSystemKindName(6), nullptr);
}
