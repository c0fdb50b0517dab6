// Hostile ISO 9660 images: an image made by genisoimage (plain names and Joliet, no Rock Ridge), then
// one directory record changed so that its name or its length runs past what holds it. libiso9660
// copies such a name wherever its length leads; the image must be refused before it reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/hostile_image.h"
#include "media/image_report.h"
#include "media/iso_fixture.h"
#include "media/iso_image_source.h"

using isotest::ExpectScanAndExtractionRefuse;
using isotest::Le32;
using isotest::Sh;
using isotest::Wide;
using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

constexpr size_t kBlock = 2048;

// A directory record of the image: where it lies and what it points to.
struct Record {
  size_t at;
  uint32_t lsn;
  uint32_t size;
};

// The records of the extent at lsn (size bytes), in order.
std::vector<Record> Records(const std::string& d, uint32_t lsn, uint32_t size) {
  std::vector<Record> out;
  for (size_t at = 0; at < size;) {
    const size_t o = size_t{lsn} * kBlock + at;
    const size_t length = static_cast<uint8_t>(d[o]);
    if (length == 0) {
      at = (at / kBlock + 1) * kBlock;
      continue;
    }
    out.push_back({o, Le32(d, o + 2), Le32(d, o + 10)});
    at += length;
  }
  return out;
}

// The record named `name` (as recorded) among the records of the extent.
Record Named(const std::string& d, const std::vector<Record>& records, const std::string& name) {
  for (const Record& r : records)
    if (d.compare(r.at + 33, static_cast<uint8_t>(d[r.at + 32]), name) == 0) return r;
  ADD_FAILURE() << "no record " << name;
  return {0, 0, 0};
}

// The folder /sources/a of the tree whose volume descriptor is at block vd; names as recorded there.
Record FolderA(const std::string& d, size_t vd, const std::string& sources, const std::string& a) {
  const size_t root = vd * kBlock + 156;
  const Record s = Named(d, Records(d, Le32(d, root + 2), Le32(d, root + 10)), sources);
  return Named(d, Records(d, s.lsn, s.size), a);
}

class HostileIso9660 : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string src = dir_ / "src";
    std::filesystem::create_directories(src + "/sources/a");
    std::filesystem::create_directories(src + "/efi/boot");
    // Enough files that the last record of a's Joliet folder ends near its block's end.
    for (int i = 10; i < 38; ++i) WriteFileBytes(src + "/sources/a/setup_file_" + std::to_string(i) + ".txt", "x\n");
    WriteFileBytes(src + "/sources/说明.txt", "澜岳装机\n");
    WriteFileBytes(src + "/efi/boot/bootx64.efi", "loader");
    const std::string iso = dir_ / "seed.iso";
    Sh("genisoimage -quiet -J -input-charset utf-8 -o " + ShellQuote(iso) + " " + ShellQuote(src));
    seed_ = ReadFileBytes(iso);
    ASSERT_EQ(seed_.compare(17 * kBlock + 88, 3, "%/E"), 0);  // the Joliet descriptor follows the primary one
  }

  TempDir dir_;
  std::string seed_;
};

}  // namespace

TEST_F(HostileIso9660, RecordsPastTheirFolderAreRefusedNotRead) {
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;  // the damage lies below the root, which the open checks
  };
  std::string jolietName = seed_;
  {
    // The last record of a's Joliet folder said to hold a 255-byte name: it would run past the
    // folder's only block (libiso9660 converts all of it).
    const Record a = FolderA(seed_, 17, std::string("\0s\0o\0u\0r\0c\0e\0s", 14), std::string("\0a", 2));
    ASSERT_EQ(a.size, kBlock);
    const Record last = Records(seed_, a.lsn, a.size).back();
    ASSERT_GT(last.at % kBlock + 33 + 255, kBlock);
    jolietName[last.at + 32] = static_cast<char>(255);
  }
  std::string plainLength = seed_;
  {
    // A record of the primary root given a length shorter than its own name.
    const size_t root = 16 * kBlock + 156;
    const Record s = Named(seed_, Records(seed_, Le32(seed_, root + 2), Le32(seed_, root + 10)), "SOURCES");
    plainLength[s.at] = 34;
  }
  const std::vector<Case> cases = {
      {"a Joliet name past its folder's extent", jolietName, true},
      {"a record of the root shorter than its name", plainLength, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host = dir_ / "hostile.iso";
    WriteFileBytes(host, c.bytes);
    ExpectScanAndExtractionRefuse(host, dir_ / "out");

    // Looked up directly, without the folders above listed first.
    IsoImageSource source;
    std::vector<IsoDirEntry> entries;
    std::string bytes;
    ASSERT_EQ(source.Open(host), c.opens);
    EXPECT_FALSE(source.ListIso9660("/sources/a", entries));
    EXPECT_FALSE(source.ReadFile("/sources/a/setup_file_37.txt", &bytes, 1 << 20));
  }
}

TEST_F(HostileIso9660, TheUnchangedSeedReadsWhole) {
  const std::string host = dir_ / "plain.iso";
  WriteFileBytes(host, seed_);
  ImageReport report(Wide(host).c_str());
  EXPECT_TRUE(report.isIso);
  IsoImageSource source;
  ASSERT_TRUE(source.Open(host));
  EXPECT_EQ(source.JolietLevel(), 3);
  std::vector<IsoDirEntry> entries;
  ASSERT_TRUE(source.ListIso9660("/sources/a", entries));
  EXPECT_EQ(entries.size(), 28u);
  std::string bytes;
  EXPECT_TRUE(source.ReadFile("/sources/说明.txt", &bytes, 1 << 20));
  EXPECT_EQ(bytes, "澜岳装机\n");
  EXPECT_TRUE(source.ReadFile("/SOURCES/A/SETUP_FILE_37.TXT", &bytes, 1 << 20));
  EXPECT_EQ(bytes, "x\n");
}
