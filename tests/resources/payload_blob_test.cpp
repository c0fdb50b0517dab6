// The payload linked into the program: found by name, readable as a ZIP, and holding the files
// the build takes from the installed Debian packages, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/zip_memory_reader.h"
#include "platform/embedded_blob.h"
#include "support/test_support.h"

namespace {

// ReadEntry hands back a block the caller frees with std::free, so the unique_ptr frees it. An
// absent entry gives "<missing>", which never equals the non-empty host files the checks compare
// it with.
std::string ReadEntry(ZipMemoryReader& zip, const char* name) {
  uint32_t size = 0;
  std::unique_ptr<void, decltype(&std::free)> block(zip.ReadEntry(name, &size), &std::free);
  if (!block) return "<missing>";
  return std::string(static_cast<const char*>(block.get()), size);
}

TEST(PayloadBlob, IsLinkedAndHoldsTheDebianFiles) {
  // The linked payload is found by the exact name "DADA" and must be a ZIP that opens from memory.
  platform::EmbeddedBlob blob = platform::FindEmbeddedBlob("DADA");
  ASSERT_NE(blob.data, nullptr);
  ASSERT_GT(blob.size, 0u);
  ZipMemoryReader zip;
  ASSERT_TRUE(zip.Open(blob.data, blob.size));
  struct Case {
    const char* entry;
    const char* hostFile;
  } cases[] = {
      {"boot/grub2/boot.img", "/usr/lib/grub/i386-pc/boot.img"},
      {"aria2c/aria2c.exe", "/usr/bin/aria2c"},
      {"wimlib/libwim-15.dll", "/usr/lib/x86_64-linux-gnu/libwim.so.15"},
  };
  for (const auto& c : cases) {
    std::string expected = testsupport::ReadFileBytes(c.hostFile);
    // The host file must be present and non-empty, so an empty or absent file can't make the
    // comparison pass.
    ASSERT_FALSE(expected.empty()) << c.hostFile;
    EXPECT_TRUE(ReadEntry(zip, c.entry) == expected) << c.entry;
  }
  EXPECT_EQ(ReadEntry(zip, "boot/grub2/boot.img").size(), 512u);
  // These two entries come from the source tree's resources folder, not from packages.
  for (const char* file : {"config.xml", "default.xml"}) {
    EXPECT_TRUE(ReadEntry(zip, file) == testsupport::ReadFileBytes(std::string(ZZ_SOURCE_DIR "/resources/") + file))
        << file;
  }
}

TEST(SkinBlob, IsLinkedAndHoldsTheLanguageFile) {
  platform::EmbeddedBlob blob = platform::FindEmbeddedBlob("SKIN");
  ASSERT_NE(blob.data, nullptr);
  ZipMemoryReader zip;
  ASSERT_TRUE(zip.Open(blob.data, blob.size));
  EXPECT_TRUE(ReadEntry(zip, "zh-CN.xml") == testsupport::ReadFileBytes(ZZ_SOURCE_DIR "/resources/skin/zh-CN.xml"));
}

// Lookup is exact and case-sensitive, and a null name finds nothing.
TEST(EmbeddedBlob, UnknownNamesAreAbsentAndOverridesTakePrecedence) {
  EXPECT_EQ(platform::FindEmbeddedBlob("NOPE").data, nullptr);
  EXPECT_EQ(platform::FindEmbeddedBlob("dada").data, nullptr);  // names are exact
  EXPECT_EQ(platform::FindEmbeddedBlob(nullptr).data, nullptr);

  static const char kBytes[] = "stand-in";
  // An override is returned as given: the same pointer and the size passed, 8 bytes here.
  platform::SetEmbeddedBlobOverride("DADA", kBytes, 8);
  platform::EmbeddedBlob b = platform::FindEmbeddedBlob("DADA");
  EXPECT_EQ(b.data, reinterpret_cast<const uint8_t*>(kBytes));
  EXPECT_EQ(b.size, 8u);
  // An override with no data counts as set, so it hides the linked blob instead of falling back to
  // it.
  platform::SetEmbeddedBlobOverride("DADA", nullptr, 0);  // hides the linked blob
  EXPECT_EQ(platform::FindEmbeddedBlob("DADA").data, nullptr);
  // Clearing removes the override, and lookup returns the linked blob again.
  platform::ClearEmbeddedBlobOverride("DADA");
  EXPECT_NE(platform::FindEmbeddedBlob("DADA").data, reinterpret_cast<const uint8_t*>(kBytes));
  EXPECT_NE(platform::FindEmbeddedBlob("DADA").data, nullptr);
}

}  // namespace
