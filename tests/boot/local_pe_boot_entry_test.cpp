#include "boot/local_pe_boot_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "boot/tool_runners.h"

namespace {

TEST(GuidPairRule, NextGuidWrapsOnlyTheFirstField) {
  Guid g;
  ASSERT_TRUE(GuidFromString(u"{FFFFFFFF-1234-5678-9ABC-DEF012345678}", &g));
  EXPECT_EQ(GuidToString(NextGuid(g)), WideString(u"{00000000-1234-5678-9ABC-DEF012345678}"));
  ASSERT_TRUE(GuidFromString(u"{0000000A-0000-0000-0000-000000000000}", &g));
  EXPECT_EQ(GuidToString(NextGuid(g)), WideString(u"{0000000B-0000-0000-0000-000000000000}"));
}

TEST(GuidPairRule, AvoidsTakenGuidsAndRecordsThePair) {
  setenv("ZZ_BCD_STORE", "/nonexistent/BCD", 1);  // the tool finds no store: the list starts empty
  std::vector<Guid>& taken = BCDEditConfig::Instance()->storeGuids;
  Guid g;
  WideString text = NewGuidString(&g);
  taken.push_back(NextGuid(g));  // G+1 taken, G free: a new G is drawn
  const Guid first = g;
  ApplyGuidPairRule(&g, &text);
  EXPECT_NE(g, first);
  EXPECT_EQ(text, GuidToString(g));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[1], g);
  EXPECT_EQ(taken[2], NextGuid(g));
  // Neither held: kept, and appended G first.
  Guid h;
  WideString htext = NewGuidString(&h);
  const Guid kept = h;
  ApplyGuidPairRule(&h, &htext);
  EXPECT_EQ(h, kept);
  EXPECT_EQ(taken[3], h);
  EXPECT_EQ(taken[4], NextGuid(h));
  // A second application cannot pick the same pair.
  Guid again = h;
  WideString againText = htext;
  ApplyGuidPairRule(&again, &againText);
  EXPECT_NE(again, h);
}

}  // namespace
