// The USB job's success page says where the written stick starts, the machines of its loaders named
// when none of them is for x64 or IA32 firmware.
#include "app/usb_job_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "app/language_table.h"

namespace {

TEST(UsbJobTexts, SuccessPageSaysWhereTheStickStarts) {
  struct Case {
    DriveStartsOnly startsOnly;
    const char* machines;
    std::u16string text;
  };
  const Case cases[] = {
      {DriveStartsOnly::kAsChosen, "", GetLocalizedText(119)},
      {DriveStartsOnly::kUefi, "", GetLocalizedText(191)},
      {DriveStartsOnly::kUefi32, "", GetLocalizedText(192)},
      {DriveStartsOnly::kUefiOtherMachines, "ARM64/IA64",
       u"U盘制作完成。注意:镜像中只有 ARM64/IA64 的UEFI引导程序,此U盘只能在 ARM64/IA64 UEFI固件的电脑上启动"},
  };
  for (const Case& c : cases) {
    PEIsoWriterOutcome outcome;
    outcome.startsOnly = c.startsOnly;
    outcome.uefiMachines = c.machines;
    EXPECT_EQ(std::u16string(UsbSuccessText(outcome).GetText()), c.text) << static_cast<int>(c.startsOnly);
  }
}

}  // namespace
