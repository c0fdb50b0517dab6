// The recovery wrapper's part in the exit-time teardown.
#include "images/tqn_pe_wrapper.h"

#include <gtest/gtest.h>

#include <string>

#include "base/temp_paths.h"

namespace {

// The teardown frees the wrapper with what it holds: the next use makes a new one.
TEST(TQNPEWrapperTeardown, ExitTeardownFreesTheWrapper) {
  TQNPEWrapper* wrapper = TQNPEWrapper::Instance();
  ASSERT_NE(wrapper, nullptr);
  wrapper->guidText = u"left by the last run";
  CleanupAtExit();
  TQNPEWrapper* again = TQNPEWrapper::Instance();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(std::u16string(again->guidText.GetText()), u"left by the last run");
  TQNPEWrapper::DestroyInstance();
}

}  // namespace
