#pragma once
// Windows language ids and locale names, and the checks a language name passes before it is
// used in a path or a command line.
#include <cstddef>
#include <cstdint>

#include "base/environment.h"  // IsSafeLanguageName

inline constexpr int kLocaleNameUnits = 256;
inline constexpr uint32_t kLocaleUserDefault = 0x0400;
inline constexpr uint32_t kLocaleSystemDefault = 0x0800;

// The locale name of a language id from the built-in table, or null.
const char16_t* FindLocaleName(uint32_t lcid);
size_t LocaleTableSize();

// Writes the locale name of `lcid` with its terminator into `buffer` (kLocaleNameUnits units) and
// returns the units written, terminator included; 0 with the last error set
// (ERROR_INVALID_PARAMETER for 0, no buffer or an unknown id).
int LcidToLocaleName(uint32_t lcid, char16_t* buffer);
