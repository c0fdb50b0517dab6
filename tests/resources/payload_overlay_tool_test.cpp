// A build configured with ZZ_PAYLOAD_DIR takes real files from that folder: they replace the
// entries of the same name and add new ones; unzip is the referee of the archive made.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

using testsupport::ShellQuote;

TEST(PayloadOverlay, FolderFilesReplaceAndAddEntries) {
  testsupport::TempDir tmp;
  std::string overlay = tmp / "overlay";
  std::string build = tmp / "build";
  ASSERT_EQ(testsupport::Run("mkdir -p " + ShellQuote(overlay + "/boot/grub2") + " " + ShellQuote(overlay + "/windows"))
                .exitCode,
            0);
  testsupport::WriteFileBytes(overlay + "/boot/grub2/boot.img", "replaced boot code");
  testsupport::WriteFileBytes(overlay + "/windows/bootsect.exe", "added tool");

  auto conf = testsupport::Run("cmake -S " + ShellQuote(ZZ_SOURCE_DIR) + " -B " + ShellQuote(build) +
                               " -G Ninja -DZZ_UNIT_ONLY=ON -DZZ_PAYLOAD_DIR=" + ShellQuote(overlay));
  ASSERT_EQ(conf.exitCode, 0) << conf.output;
  auto make = testsupport::Run("cmake --build " + ShellQuote(build) + " --target zz_resources");
  ASSERT_EQ(make.exitCode, 0) << make.output;

  std::string zip = ShellQuote(build + "/resources/payload.zip");
  EXPECT_EQ(testsupport::Run("unzip -p " + zip + " boot/grub2/boot.img").output, "replaced boot code");
  EXPECT_EQ(testsupport::Run("unzip -p " + zip + " windows/bootsect.exe").output, "added tool");
  EXPECT_EQ(testsupport::Run("unzip -p " + zip + " aria2c/aria2c.exe | cmp - /usr/bin/aria2c").exitCode, 0);
  auto test = testsupport::Run("unzip -tq " + zip);
  EXPECT_EQ(test.exitCode, 0) << test.output;
  // One entry per name: the replaced file is not listed twice.
  EXPECT_EQ(testsupport::Run("unzip -Z1 " + zip + " | grep -c '^boot/grub2/boot.img$'").output, "1\n");
}

}  // namespace
