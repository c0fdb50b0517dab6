/*
 * Tests that WinPE detection and the NT version numbers come from values in the settings store,
 * with a sandbox holding each test's writes. Detection is tried on several start-option strings,
 * an over-long value and a value of the wrong type. The version query is tried on its defaults, on
 * stored values and on whether it keeps the last error.
 */
#include "base/system_version.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/settings_store.h"
#include "platform/system_version.h"
#include "support/settings_sandbox.h"

using platform::SettingsStore;

TEST(SystemVersion, WinPEFollowsSystemStartOptions) {
  testsupport::SettingsSandbox sandbox;
  const char16_t* key = u"SYSTEM\\CurrentControlSet\\Control";
  EXPECT_FALSE(IsRunningInWinPE());  // no key
  // MININT counts in any letter case and anywhere among the options, but only as a whole word, so
  // "MINI NT" does not count.
  struct Case {
    const char16_t* options;
    bool winpe;
  } cases[] = {
      {u" NOEXECUTE=OPTIN  MININT", true},
      {u"minint redirect", true},
      {u" NOEXECUTE=OPTIN", false},
      {u"", false},
      {u"MINI NT", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SettingsStore::WriteString(key, u"SystemStartOptions", c.options));
    EXPECT_EQ(IsRunningInWinPE(), c.winpe);  // asked afresh every time
  }
  // The system reads at most 1024 bytes: a longer value cannot be read.
  ASSERT_TRUE(SettingsStore::WriteString(key, u"SystemStartOptions", std::u16string(600, u'x') + u" MININT"));
  // 600 x's plus " MININT" make 607 UTF-16 characters, which is 1214 bytes. That is over 1024, so
  // MININT goes unseen.
  EXPECT_FALSE(IsRunningInWinPE());
  // A DWORD under the same name is not text, so detection reports false.
  ASSERT_TRUE(SettingsStore::WriteDword(key, u"SystemStartOptions", 1));
  EXPECT_FALSE(IsRunningInWinPE());
}

TEST(SystemVersion, NumbersFromSystemValues) {
  testsupport::SettingsSandbox sandbox;
  uint32_t ma, mi, bu;
  // The error code is set first, to show that the query leaves it unchanged.
  platform::SetLastError(1234);
  platform::QueryNtVersionNumbers(&ma, &mi, &bu);
  EXPECT_EQ(platform::GetLastError(), 1234u);
  EXPECT_EQ(ma, 10u);
  EXPECT_EQ(mi, 0u);
  // The defaults carry 0xF0000000 in the top bits of the build number. Later checks mask these
  // bits off with 0x0FFFFFFF.
  EXPECT_EQ(bu, 0xF0000000u | 19045u);
  ASSERT_TRUE(SettingsStore::WriteDword(platform::kCurrentVersionKey, u"CurrentMajorVersionNumber", 6));
  ASSERT_TRUE(SettingsStore::WriteDword(platform::kCurrentVersionKey, u"CurrentMinorVersionNumber", 1));
  ASSERT_TRUE(SettingsStore::WriteString(platform::kCurrentVersionKey, u"CurrentBuildNumber", u"7601"));
  platform::QueryNtVersionNumbers(&ma, &mi, &bu);
  EXPECT_EQ(ma, 6u);
  EXPECT_EQ(mi, 1u);
  EXPECT_EQ(bu & 0x0FFFFFFFu, 7601u);
  // The shared record is made once; in this process it was made from these values or the defaults.
  const NtVersionNumbers& v = GetNtVersionNumbers();
  EXPECT_EQ(&v, &GetNtVersionNumbers());
  EXPECT_EQ(IsVistaOrLater(), v.major >= 6);
  EXPECT_EQ(IsWindows8OrLater(), v.major > 6 || (v.major == 6 && v.minor >= 2));
}
