/*
 * Reads the Windows version numbers from the settings store and restores the caller's last error
 * afterwards. Any value that is absent falls back to 10.0 build 19045, and so does a build that is
 * not plain decimal text.
 */
#include "platform/system_version.h"

#include <string>

#include "platform/last_error.h"
#include "platform/settings_store.h"

namespace platform {

void QueryNtVersionNumbers(uint32_t* major, uint32_t* minor, uint32_t* build) {
  const uint32_t saved = GetLastError();
  uint32_t ma = 10, mi = 0, bu = 19045;
  uint32_t v = 0;
  if (SettingsStore::ReadDword(kCurrentVersionKey, u"CurrentMajorVersionNumber", &v)) ma = v;
  if (SettingsStore::ReadDword(kCurrentVersionKey, u"CurrentMinorVersionNumber", &v)) mi = v;
  std::u16string text;
  if (SettingsStore::ReadString(kCurrentVersionKey, u"CurrentBuildNumber", &text) && !text.empty()) {
    uint32_t n = 0;
    bool digits = true;
    for (char16_t c : text) {
      // The guard keeps n * 10 + 9 within 32 bits. A longer number or any non-digit discards the
      // stored build and keeps 19045.
      if (c < u'0' || c > u'9' || n > 0x0FFFFFFFu / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<uint32_t>(c - u'0');
    }
    if (digits) bu = n;
  }
  SetLastError(saved);
  if (major) *major = ma;
  if (minor) *minor = mi;
  if (build) *build = 0xF0000000u | (bu & 0x0FFFFFFFu);
}

}  // namespace platform
