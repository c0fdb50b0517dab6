// Hostile UDF images: an image made by genisoimage, then changed the way an attacker would change it
// (a folder that holds itself, file entries whose lengths point outside their block). Selecting such
// an image scans it: the scan, the extraction and the single-file reads must refuse it, not crash.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error_status.h"
#include "media/hostile_image.h"
#include "media/image_report.h"
#include "media/iso_fixture.h"
#include "media/iso_image_source.h"
#include "support/progress_recorder.h"

using isotest::ExpectScanAndExtractionRefuse;
using isotest::Le16;
using isotest::Le32;
using isotest::MakeUdfIso;
using isotest::Wide;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

constexpr size_t kBlock = 2048;

void Put32(std::string& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (8 * i));
}

// A descriptor tag of `id` at `at` whose checksum holds.
bool TagAt(const std::string& d, size_t at, uint16_t id) {
  if (at + 16 > d.size() || Le16(d, at) != id) return false;
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(d[at + i]));
  return sum == static_cast<uint8_t>(d[at + 4]);
}

// The descriptor's CRC over its body, as the tag says, and the tag's checksum made right again after a
// change.
void FixCrc(std::string& d, size_t at) {
  const uint16_t length = Le16(d, at + 10);
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(d[at + 16 + i]) << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  d[at + 8] = static_cast<char>(crc);
  d[at + 9] = static_cast<char>(crc >> 8);
  // The tag's own checksum covers the CRC.
  uint8_t sum = 0;
  for (size_t i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(d[at + i]));
  d[at + 4] = static_cast<char>(sum);
}

// File identifier descriptors, found by their tags: where each lies, its 8-bit name, and the block of
// its file entry.
struct Fid {
  size_t at;
  std::string name;
  uint32_t entryBlock;
};

std::vector<Fid> Fids(const std::string& d) {
  std::vector<Fid> out;
  for (size_t at = 0; at + 40 < d.size(); at += 4) {
    if (!TagAt(d, at, 0x0101)) continue;
    const size_t nameLength = static_cast<uint8_t>(d[at + 19]);
    const size_t name = at + 38 + Le16(d, at + 36);
    // Names of 8-bit characters start with the compression id 8; the parent's entry has none.
    std::string text = nameLength > 1 && name + nameLength <= d.size() ? d.substr(name + 1, nameLength - 1) : "";
    out.push_back({at, text, Le32(d, at + 24)});
  }
  return out;
}

const Fid* FidNamed(const std::vector<Fid>& fids, const std::string& name) {
  for (const auto& f : fids)
    if (f.name == name) return &f;
  return nullptr;
}

// Offset in the image of the file entry whose tag names `block` as its own location.
size_t FileEntryAt(const std::string& d, uint32_t block) {
  for (size_t at = 0; at + kBlock <= d.size(); at += kBlock)
    if (TagAt(d, at, 0x0105) && Le32(d, at + 12) == block) return at;
  return std::string::npos;
}

class HostileUdf : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = dir_ / "src";
    std::filesystem::create_directories(src + "/sources/a/b");
    std::filesystem::create_directories(src + "/efi/boot");
    WriteFileBytes(src + "/sources/a/b/setup.txt", "hi\n");
    WriteFileBytes(src + "/sources/boot.wim", std::string(5000, 'w'));
    WriteFileBytes(src + "/efi/boot/bootx64.efi", "loader");
    MakeUdfIso(src, dir_ / "seed.iso");
    seed_ = ReadFileBytes(dir_ / "seed.iso");
    fids_ = Fids(seed_);
    ASSERT_TRUE(FidNamed(fids_, "a") && FidNamed(fids_, "b") && FidNamed(fids_, "setup.txt"));
  }

  // Writes the changed image and returns its program path.
  std::u16string Save(const std::string& bytes, const char* name) {
    const std::string path = dir_ / name;
    WriteFileBytes(path, bytes);
    return Wide(path);
  }

  // The image with the file entry behind `fidName` given an extended-attribute length with its high
  // byte set (the smallest change that sent libudf outside its buffers).
  std::string WithLongAttributes(const std::string& fidName) {
    std::string d = seed_;
    const size_t entry = FileEntryAt(d, FidNamed(fids_, fidName)->entryBlock);
    EXPECT_NE(entry, std::string::npos);
    if (entry == std::string::npos) return d;
    d[entry + 168 + 3] = static_cast<char>(0x80);
    FixCrc(d, entry);
    return d;
  }

  TempDir dir_;
  std::string seed_;
  std::vector<Fid> fids_;
};

}  // namespace

TEST_F(HostileUdf, DamagedImagesAreRefusedNotFollowed) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string loop = seed_;
  {
    // "b" inside "a" names a's own file entry: a folder that holds itself, endlessly deep.
    const Fid* b = FidNamed(fids_, "b");
    Put32(loop, b->at + 24, FidNamed(fids_, "a")->entryBlock);
    FixCrc(loop, b->at);
  }
  std::string pastData = seed_;
  {
    // The name of "b" said to begin after a long implementation-use field, far past a's data.
    const Fid* b = FidNamed(fids_, "b");
    pastData[b->at + 36] = static_cast<char>(0xF0);
    pastData[b->at + 37] = static_cast<char>(0xFF);
    FixCrc(pastData, b->at);
  }
  const std::vector<Case> cases = {
      {"a folder that holds itself", loop},
      {"a name past its folder's data", pastData},
      {"a file's entry with attributes past its block", WithLongAttributes("setup.txt")},
      {"a folder's entry with attributes past its block", WithLongAttributes("a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Save(c.bytes, "hostile.iso");
    // Nothing of the tree below the damage is written, and the extraction says it failed.
    ExpectScanAndExtractionRefuse(dir_ / "hostile.iso", dir_ / "out");

    IsoImageSource source;
    ASSERT_TRUE(source.Open(dir_ / "hostile.iso"));
    IsoOpenFile file;
    EXPECT_FALSE(file.Open(source, "/sources/a/b/setup.txt"));
  }
}

TEST_F(HostileUdf, TheUnchangedSeedReadsWhole) {
  const std::u16string path = Save(seed_, "plain.iso");
  ImageReport report(path.c_str());
  EXPECT_TRUE(report.isIso);
  IsoImageSource source;
  ASSERT_TRUE(source.Open(dir_ / "plain.iso"));
  ASSERT_TRUE(source.IsUdf());
  std::string bytes;
  EXPECT_TRUE(source.ReadFile("/SOURCES/A/B/SETUP.TXT", &bytes, 1 << 20));
  EXPECT_EQ(bytes, "hi\n");
}

TEST_F(HostileUdf, DamagedRootLeavesTheIso9660Tree) {
  std::string d = seed_;
  // The root folder is the parent of the folders below it.
  const size_t root = FileEntryAt(d, FidNamed(fids_, "")->entryBlock);
  ASSERT_NE(root, std::string::npos);
  d[root + 168 + 3] = static_cast<char>(0x80);
  FixCrc(d, root);
  const std::u16string path = Save(d, "root.iso");
  IsoImageSource source;
  ASSERT_TRUE(source.Open(dir_ / "root.iso"));
  EXPECT_FALSE(source.IsUdf());
  ImageReport report(path.c_str());
  EXPECT_TRUE(report.isIso);  // read through the image's ISO 9660 tree instead
}
