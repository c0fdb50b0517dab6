#include "base/error_status.h"

#include <gtest/gtest.h>

TEST(ErrorStatus, SignAndWindowsCodes) {
  ErrorStatus = 0;
  EXPECT_FALSE(ErrorStatusIsSet());
  ErrorStatus = StatusFromWindowsError(5);
  EXPECT_EQ(ErrorStatus.load(), 0xC0030005u);
  EXPECT_TRUE(ErrorStatusIsNegative());
  ErrorStatus = 0x00040001u;
  EXPECT_TRUE(ErrorStatusIsSet());
  EXPECT_FALSE(ErrorStatusIsNegative());
  ErrorStatus = 0;
}
