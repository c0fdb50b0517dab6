// The PE version reader on DLLs made by windres and the mingw linkers, with python3-pefile as the
// referee, and the Windows generation that boot repair takes from kernel32.dll's product version.
#include "boot/pe_version.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/pe_fixture.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;

namespace {

// pefile's reading: "<magic> <ProductVersionMS>", or "none" without a version resource.
std::string Referee(const std::string& path) {
  // Runs pefile in a child Python process on the file and prints its optional-header magic and
  // ProductVersionMS, both through Python's hex(), so the line can be compared with the reader's
  // values.
  auto r = Run("/usr/bin/python3 -c " +
               ShellQuote("import pefile,sys\np=pefile.PE(sys.argv[1])\n"
                          "fi=getattr(p,'VS_FIXEDFILEINFO',None)\n"
                          "print(hex(p.OPTIONAL_HEADER.Magic), hex(fi[0].ProductVersionMS) if fi else 'none')") +
               " " + ShellQuote(path));
  // On a failed run the output is returned with a prefix, so the comparison fails and shows what
  // Python wrote.
  return r.exitCode == 0 ? r.output : "referee failed: " + r.output;
}

// Formats the way Python's hex() does: lowercase, "0x" prefix, no leading zeros, e.g. 0x60001 for
// version 6.1.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// Tests skip unless both the mingw tools that build the fixture DLLs and the pefile module are
// present.
bool Ready() { return HavePeTools() && Run("/usr/bin/python3 -c 'import pefile'").exitCode == 0; }

}  // namespace

TEST(PeVersion, Kernel32VersionsMapToTheirGeneration) {
  if (!Ready()) GTEST_SKIP() << "needs binutils-mingw-w64 and python3-pefile";
  VolumeSandbox volume;
  const struct {
    int major, minor, build;
    bool is64;
    int generation;
  } kCases[] = {
      {5, 1, 2600, false, 1}, {5, 2, 3790, true, 2},  {6, 0, 6002, false, 3}, {6, 1, 7601, true, 4},
      {6, 2, 9200, true, 5},  {6, 3, 9600, false, 6}, {6, 4, 9841, true, 7},  {10, 0, 19041, true, 7},
      {11, 2, 1, true, 7},    {5, 0, 2195, false, 0}, {5, 3, 1, true, 0},     {7, 1, 1, true, 0},
      {9, 9, 1, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + (c.is64 ? " x64" : " x86"));
    std::string error;
    ASSERT_TRUE(MakePeWithVersion(volume.Host("kernel32.dll"), c.is64, c.major, c.minor, c.build, true, &error))
        << error;
    int kind = -1;
    // The reader returns major << 16 | minor, so 6.1 gives 0x00060001. It sets kind to 1 for the
    // 64-bit magic 0x20b and to 0 for 0x10b.
    const uint32_t version = GetPeFileVersion(volume.Path(u"kernel32.dll").c_str(), &kind, kVersionBufferSize);
    EXPECT_EQ(Referee(volume.Host("kernel32.dll")), std::string(c.is64 ? "0x20b " : "0x10b ") + Hex(version) + "\n");
    EXPECT_EQ(version, static_cast<uint32_t>(c.major << 16 | c.minor));
    EXPECT_EQ(kind, c.is64 ? 1 : 0);
    // Per the table, 5.1 to 6.3 map to generations 1 to 6, while 6.4, 10.0 and 11.2 all give 7,
    // and 5.0, 5.3, 7.1 and 9.9 give 0.
    EXPECT_EQ(WindowsVersionOf(version), c.generation);
  }
}

TEST(PeVersion, FilesWithoutAVersionGiveZero) {
  if (!Ready()) GTEST_SKIP() << "needs binutils-mingw-w64 and python3-pefile";
  VolumeSandbox volume;
  std::string error;
  ASSERT_TRUE(MakePeWithVersion(volume.Host("strings.dll"), true, 0, 0, 0, false, &error)) << error;
  EXPECT_EQ(Referee(volume.Host("strings.dll")), "0x20b none\n");
  int kind = -1;
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"strings.dll").c_str(), &kind, kVersionBufferSize), 0u);
  // kind is set from the header even when the version comes back as 0.
  EXPECT_EQ(kind, 1);

  ASSERT_TRUE(MakePeWithVersion(volume.Host("full.dll"), false, 10, 0, 1, true, &error)) << error;
  const std::string whole = ReadFileBytes(volume.Host("full.dll"));
  // The UTF-16LE text VS_VERSION, ten characters in 20 bytes, marks where the version resource's
  // data sits in the file.
  const std::string key("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0", 20);
  const size_t info = whole.find(key);
  ASSERT_NE(info, std::string::npos);
  // A buffer too small for the fixed part, and the same image cut short at several points, the last
  // two inside the version resource.
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"full.dll").c_str(), nullptr, 60), 0u);
  // A 92-byte buffer is enough for this file's 10.0, giving 0x000A0000, while 60 bytes are not.
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"full.dll").c_str(), nullptr, 92), 0x000A0000u);
  // A 63-byte cut ends inside the four-byte header-offset field at bytes 60 to 63.
  for (size_t cut : {size_t{63}, size_t{200}, info + 10, info + 50}) {
    SCOPED_TRACE(cut);
    WriteFileBytes(volume.Host("cut.dll"), whole.substr(0, cut));
    EXPECT_EQ(GetPeFileVersion(volume.Path(u"cut.dll").c_str(), nullptr, kVersionBufferSize), 0u);
  }
  // Header offset past the end, a wrong signature, an unknown optional-header magic, no file at all.
  std::string bad = whole;
  bad[60] = '\xF0';
  // Bytes 60 and 61 are the low half of that little-endian offset, which now reads 0xFFF0, past
  // the file's end.
  bad[61] = '\xFF';
  WriteFileBytes(volume.Host("far.dll"), bad);
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"far.dll").c_str(), nullptr, kVersionBufferSize), 0u);
  const uint32_t pe = static_cast<uint8_t>(whole[60]) | static_cast<uint8_t>(whole[61]) << 8;
  bad = whole;
  // The optional-header magic follows the 4-byte signature and the 20-byte file header, at pe +
  // 24; this 32-bit file's 0x10b becomes 0x107.
  bad[pe + 24] = 0x07;
  WriteFileBytes(volume.Host("magic.dll"), bad);
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"magic.dll").c_str(), nullptr, kVersionBufferSize), 0u);
  WriteFileBytes(volume.Host("text.dll"), "MZ is not enough to be a program file, even at 64 bytes or more.....");
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"text.dll").c_str(), nullptr, kVersionBufferSize), 0u);
  EXPECT_EQ(GetPeFileVersion(volume.Path(u"missing.dll").c_str(), nullptr, kVersionBufferSize), 0u);
}
