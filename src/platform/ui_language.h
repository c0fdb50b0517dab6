#pragma once
// The user's interface language as a locale name ("en-US", "zh-CN").
#include <string>

namespace platform {

// Empty when the system does not say.
std::u16string GetUserUILanguageName();

}  // namespace platform
