#pragma once
// Names from configuration or from outside that become file names: one plain component only.

// false for null or empty names, names with a path separator, a drive or stream colon, a
// character Windows refuses in names (control characters, < > " | ? *), ".", "..", a trailing dot
// or blank, and the reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without
// an extension).
bool IsSafeFileName(const char16_t* name);
