/*
 * Tests ImageReport's helpers on a report built from an empty or null path, so no image is scanned
 * and each member is driven directly. The GRUB version parser gets raw module bytes, the WinPE
 * predicates get bit sets written straight into winPeBits, and the no-path report checks its
 * status and its failing extraction.
 */
#include "media/image_report.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error_status.h"

namespace {

TEST(ImageReport, GrubVersionFromNormalMod) {
  // Each byte string carries an explicit length so that its embedded zeros stay in the
  // std::string; the marker is "GRUB  version %s" with two spaces, followed by its zero byte.
  struct Case {
    const char* what;
    std::string bytes;
    const char* version;
  } cases[] = {
      {"plain",
       std::string("xx GRUB  version %s\0"
                   "2.06-13+deb12u2\0rest",
                   41),
       "2.06-13+deb12u2"},
      {"characters replaced",
       std::string("GRUB  version %s\0"
                   "2:1<a>|b*?\\/c\0",
                   31),
       "2_1_a__b____c"},
      {"version 0 is none",
       std::string("GRUB  version %s\0"
                   "0.97\0",
                   22),
       ""},
      {"no marker",
       std::string("GRUB version %s\0"
                   "2.06\0",
                   21),
       ""},
      {"marker without its zero", std::string("GRUB  version %sX2.06\0", 22), ""},
      {"marker at the very end", std::string("GRUB  version %s\0", 17), ""},
  };
  ImageReport r(u"");
  for (const auto& c : cases) {
    // The same report is reused, so each case also shows that a failed parse leaves grubVersion
    // empty rather than keeping the previous case's value.
    r.ParseGrubVersion(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_STREQ(r.grubVersion, c.version) << c.what;
  }
  // Five hundred nines must be cut to the field's size minus one, leaving room for the terminating
  // zero.
  std::string longer = std::string("GRUB  version %s\0", 17) + std::string(500, '9') + '\0';
  r.ParseGrubVersion(reinterpret_cast<const uint8_t*>(longer.data()), longer.size());
  EXPECT_EQ(std::string(r.grubVersion), std::string(sizeof r.grubVersion - 1, '9'));
}

TEST(ImageReport, SetupPredicates) {
  struct Case {
    uint16_t bits;
    bool winPe;
  } cases[] = {{0x7, true}, {0x23, true}, {0x1C0, true}, {0x3, false}, {0x38, false}, {0x1FF, true}, {0, false}};
  ImageReport r(u"");
  for (const auto& c : cases) {
    r.winPeBits = c.bits;
    EXPECT_EQ(r.IsWinPE(), c.winPe) << c.bits;
    // With no bootmgr in an empty report, HasWindows is expected to agree with IsWinPE in every
    // case.
    EXPECT_EQ(r.HasWindows(), c.winPe) << c.bits;
  }
}

TEST(ImageReport, NoPathAndEmptyReports) {
  // The odd preset value shows that building a report with no path leaves the global status
  // untouched.
  ErrorStatus = 0x12345;
  ImageReport r(nullptr);
  EXPECT_EQ(r.imagePathUtf8, nullptr);
  EXPECT_FALSE(r.isIso);
  EXPECT_EQ(r.scanStatus, kStatusNoImagePath);
  EXPECT_EQ(ErrorStatus.load(), 0x12345u) << "a scan leaves the running job's status alone";
  ErrorStatus = 0;
  EXPECT_FALSE(r.ExtractISO(u"/nowhere", nullptr));
  EXPECT_FALSE(r.IsOnSystemDisk());
  r.SetPath(u"C:");
  EXPECT_FALSE(r.IsOnSystemDisk()) << "no backslash after the root";
  r.SetPath(u"/no/such/image.iso");
  ASSERT_NE(r.imagePathUtf8, nullptr);
  EXPECT_STREQ(r.imagePathUtf8, "/no/such/image.iso");
}

}  // namespace
