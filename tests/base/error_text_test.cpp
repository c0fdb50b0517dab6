/*
 * Tests LastErrorText and VdsErrorText. LastErrorText formats the thread's last error as "[0x%08X]
 * message", or as "Unknown error 0x..." when no message is found. VdsErrorText is a table lookup
 * that returns null for codes it lacks.
 */
#include "base/error_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/last_error.h"

namespace {

// Sets the code, formats it and then checks that formatting left the last error unchanged, so
// every case also tests that LastErrorText preserves it.
std::string TextFor(uint32_t code) {
  platform::SetLastError(code);
  std::string t = LastErrorText();
  EXPECT_EQ(platform::GetLastError(), code) << "the last error must survive";
  return t;
}

}  // namespace

TEST(LastErrorText, Forms) {
  struct Case {
    uint32_t code;
    const char* want;
  } cases[] = {
      {0x80042400, "[0x80042400] The operation is not supported by the object."},
      {0x0004241A,
       "[0x0004241A] The clean operation was not a full clean or was canceled before it "
       "could be completed."},
      {5, "[0x00000005] Access is denied."},
      {0x80070005, "[0x80070005] Access is denied."},
      {0xC003006E, "[0xC003006E] The system cannot open the device or file specified."},
      {0xC003001D, "[0xC003001D] The system cannot write to the specified device."},
      {ERROR_SHARING_VIOLATION,
       "[0x00000020] The process cannot access the file because it is being used by another process."},
      // Facility 4 without a table entry falls through to the system message of the low 16 bits.
      {0x80040005, "[0x80040005] Access is denied."},
      {0x80042449, "Unknown error 0x80042449"},
      {0xE003120C, "Unknown error 0xE003120C"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextFor(c.code), c.want);
}

TEST(LastErrorText, HresultAndWin32ReadAlike) {
  std::string a = TextFor(ERROR_ACCESS_DENIED);
  std::string b = TextFor(HresultFromWin32(ERROR_ACCESS_DENIED));
  // Index 13 skips the bracket, 0x, eight hex digits, the closing bracket and a space, so only the
  // messages are compared and the codes may differ.
  EXPECT_EQ(a.substr(13), b.substr(13));
  EXPECT_EQ(a.substr(0, 13), "[0x00000005] ");
}

TEST(LastErrorText, EveryCodeTheLayerReportsHasAText) {
  // Runs errno values 0 to 139 through the platform mapping and requires each resulting code to
  // have a known message that fits below kErrorTextSize.
  for (int e = 0; e < 140; ++e) {
    uint32_t code = platform::WindowsErrorFromErrno(e);
    std::string t = TextFor(code);
    EXPECT_EQ(t.find("Unknown"), std::string::npos) << e;
    EXPECT_LT(t.size(), kErrorTextSize);
  }
}

TEST(LastErrorText, PerThreadBuffer) {
  platform::SetLastError(5);
  // This pointer must still read the first message after another thread formats a different code,
  // which holds only if each thread writes its own buffer.
  const char* mine = LastErrorText();
  std::thread([] {
    platform::SetLastError(0x80042400);
    LastErrorText();
  }).join();
  EXPECT_STREQ(mine, "[0x00000005] Access is denied.");
}

TEST(VdsErrorText, TableShape) {
  // 207 entries give 196 distinct texts in the scanned ranges, and the pairs listed below are
  // codes asserted to share one text.
  EXPECT_EQ(VdsErrorTextCount(), 207u);
  std::set<std::string> distinct;
  for (uint32_t hi : {0x00040000u, 0x80040000u}) {
    for (uint32_t low = 0x2400; low < 0x2A00; ++low) {
      const char* t = VdsErrorText(hi | low);
      if (!t) continue;
      distinct.insert(t);
      size_t n = std::strlen(t);
      EXPECT_LE(n, 100u) << std::hex << (hi | low);
      EXPECT_EQ(t[n - 1], '.') << std::hex << (hi | low);
    }
  }
  EXPECT_EQ(distinct.size(), 196u);
  struct Shared {
    uint32_t a, b;
  } shared[] = {{0x00042436, 0x80042436}, {0x00042577, 0x00042578}, {0x00042714, 0x8004241D}, {0x00042808, 0x00042809},
                {0x80042510, 0x80042511}, {0x80042512, 0x80042513}, {0x80042566, 0x8004256A}, {0x80042567, 0x8004256A},
                {0x8004258C, 0x8004258D}, {0x8004280A, 0x8004280B}, {0x80042910, 0x80042911}};
  for (const Shared& s : shared) {
    ASSERT_NE(VdsErrorText(s.a), nullptr);
    EXPECT_STREQ(VdsErrorText(s.a), VdsErrorText(s.b));
  }
  EXPECT_STREQ(VdsErrorText(0x80042910),
               "The FORCE parameter MUST be set to TRUE in order to clean a disk that contains a data "
               "or OEM volume.");
  // This is null although 0x0004241A has a message in the earlier cases, so the lookup keys on the
  // whole code, including its high bits.
  EXPECT_EQ(VdsErrorText(0x8004241A), nullptr);
  EXPECT_EQ(VdsErrorText(0x80042599), nullptr);
  EXPECT_EQ(VdsErrorText(0), nullptr);
}
