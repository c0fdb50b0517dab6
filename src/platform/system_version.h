#pragma once
// Version numbers of the running Windows. Here they are values of the settings store's system keys
// (HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion": "CurrentMajorVersionNumber" and
// "CurrentMinorVersionNumber" as DWORDs, "CurrentBuildNumber" as decimal text), so tests can set them.
#include <cstdint>

namespace platform {

inline constexpr const char16_t* kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Fills major, minor and build. The build carries the release-build flags in its four top bits as
// the system gives it. Values that are not stored read as Windows 10 (10.0, build 19045).
void QueryNtVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build);

}  // namespace platform
