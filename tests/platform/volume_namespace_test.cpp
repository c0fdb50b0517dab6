/*
 * Tests the mapping between program paths with drive letters and host paths, in both directions,
 * plus the letter table behind it. SetUp resets the table and mounts E at "/mnt/usb/" and F at
 * "/mnt/usb/inner", so F lies inside E; C is the only letter Reset leaves. TearDown resets again
 * so no test leaves its letters to the next.
 */
#include "platform/volume_namespace.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"

using platform::VolumeNamespace;

namespace {

class VolumeNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VolumeNamespace::Reset();
    // Given in lowercase with a trailing slash; LetterTable reads it back through u'E' as
    // "/mnt/usb", so letters ignore case and the slash is dropped.
    VolumeNamespace::SetMountPoint(u'e', "/mnt/usb/");
    // F nests inside E's folder, which is what lets the reverse mapping show it picks the deepest
    // mount that holds a path.
    VolumeNamespace::SetMountPoint(u'F', "/mnt/usb/inner");
  }
  void TearDown() override { VolumeNamespace::Reset(); }
};

}  // namespace

TEST_F(VolumeNamespaceTest, ProgramToHost) {
  struct Case {
    const char16_t* path;
    const char* host;  // null: fails with `error`
    uint32_t error;
  } cases[] = {
      {u"C:\\", "/", 0},
      {u"C:", "/", 0},
      {u"c:\\tmp\\~AbC123\\x.exe", "/tmp/~AbC123/x.exe", 0},
      {u"E:\\EFI\\BOOT\\bootx64.efi", "/mnt/usb/EFI/BOOT/bootx64.efi", 0},
      {u"E:/sources//boot.wim", "/mnt/usb/sources/boot.wim", 0},
      {u"E:\\a\\.\\b\\..\\c", "/mnt/usb/a/c", 0},
      {u"E:\\..\\..\\etc\\passwd", "/mnt/usb/etc/passwd", 0},  // never above the volume's root
      {u"E:\\dir.\\name. ", "/mnt/usb/dir/name", 0},           // Windows drops trailing dots and blanks
      {u"\\\\?\\E:\\name. ", "/mnt/usb/name. ", 0},            // not in the verbatim form
      {u"\\Windows\\System32", "/Windows/System32", 0},
      {u"txtsetup.sif~", "txtsetup.sif~", 0},
      {u".\\config.xml~", "config.xml~", 0},
      {u"F:\\\u4e2d\u6587.iso", "/mnt/usb/inner/\xe4\xb8\xad\xe6\x96\x87.iso", 0},
      {u"G:\\x", nullptr, ERROR_INVALID_DRIVE},
      {u"E:\\a*b", nullptr, ERROR_INVALID_NAME},
      {u"E:\\a\\b:c", nullptr, ERROR_INVALID_NAME},
      {u"\\\\server\\share\\x", nullptr, ERROR_BAD_NETPATH},
      {u"\\\\.\\PhysicalDrive0", nullptr, ERROR_INVALID_NAME},
      {u"", nullptr, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::string host;
    // Cleared first so an error left by an earlier case can't pass the check on a failing one.
    platform::SetLastError(0);
    bool ok = VolumeNamespace::ToHostPath(c.path, &host);
    if (c.host) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(host, c.host);
    } else {
      EXPECT_FALSE(ok) << host;
      EXPECT_EQ(platform::GetLastError(), c.error);
    }
  }
}

// "/mnt/usb/innerx/a" shares the text "/mnt/usb/inner" but not a whole folder name, so it stays on
// E. "/mnt/usb/inner/../x" is resolved to "/mnt/usb/x" before a letter is chosen.
TEST_F(VolumeNamespaceTest, HostToProgramPicksTheClosestVolume) {
  struct Case {
    const char* host;
    const char16_t* path;
  } cases[] = {
      {"/", u"C:\\"},
      {"/tmp/x", u"C:\\tmp\\x"},
      {"/mnt/usb", u"E:\\"},
      {"/mnt/usb/sources/boot.wim", u"E:\\sources\\boot.wim"},
      {"/mnt/usb/inner/a", u"F:\\a"},
      {"/mnt/usb/innerx/a", u"E:\\innerx\\a"},
      {"/mnt/usb/inner/../x", u"E:\\x"},
  };
  for (const Case& c : cases) {
    std::u16string path;
    ASSERT_TRUE(VolumeNamespace::FromHostPath(c.host, &path)) << c.host;
    EXPECT_EQ(path, c.path) << c.host;
  }
  // With C unmapped, nothing holds "/tmp/x", so the mapping fails with ERROR_PATH_NOT_FOUND.
  VolumeNamespace::SetMountPoint(u'C', "");
  std::u16string path;
  EXPECT_FALSE(VolumeNamespace::FromHostPath("/tmp/x", &path));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(VolumeNamespaceTest, LetterTable) {
  // Bit 0 is A, so bits 2, 4 and 5 are C, E and F.
  EXPECT_EQ(VolumeNamespace::GetLetterMask(), (1u << 2) | (1u << 4) | (1u << 5));
  EXPECT_EQ(VolumeNamespace::GetMountPoint(u'E'), "/mnt/usb");
  EXPECT_FALSE(VolumeNamespace::SetMountPoint(u'1', "/x"));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_DRIVE);
  VolumeNamespace::SetMountPoint(u'E', "");
  EXPECT_EQ(VolumeNamespace::GetMountPoint(u'e'), "");
  VolumeNamespace::Reset();
  EXPECT_EQ(VolumeNamespace::GetLetterMask(), 1u << 2);
}
