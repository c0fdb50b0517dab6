/*
 * Asks the system for its NT version numbers once and keeps them; the version tests compare
 * against that record. The WinPE test reads the registry on every call and restores the caller's
 * last error.
 */
#include "base/system_version.h"

#include <string>

#include "base/wide_string.h"
#include "platform/last_error.h"
#include "platform/settings_store.h"
#include "platform/system_version.h"

const NtVersionNumbers& GetNtVersionNumbers() {
  static const NtVersionNumbers numbers = [] {
    NtVersionNumbers n{};
    platform::QueryNtVersionNumbers(&n.major, &n.minor, &n.build);
    return n;
  }();
  return numbers;
}

bool IsWindows8OrLater() {
  const NtVersionNumbers& v = GetNtVersionNumbers();
  return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

bool IsVistaOrLater() { return GetNtVersionNumbers().major >= 6; }

bool IsRunningInWinPE() {
  const uint32_t saved = platform::GetLastError();
  std::u16string options;
  bool found =
      platform::SettingsStore::ReadString(u"SYSTEM\\CurrentControlSet\\Control", u"SystemStartOptions", &options) &&
      (options.size() + 1) * sizeof(char16_t) <= 1024 &&  // the system's 1024-byte read
      WideFindNoCase(options.c_str(), u"MININT") != nullptr;
  platform::SetLastError(saved);
  return found;
}
