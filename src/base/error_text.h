#pragma once
// Texts of Windows error codes and of Virtual Disk Service result codes, for the debug log.
#include <cstddef>
#include <cstdint>

inline constexpr size_t kErrorTextSize = 256;

// "[0x%08lX] text" for the thread's last error: the Virtual Disk Service text for a facility-4 code
// that has one, else the system message of the low 16 bits (so a Windows error and the HRESULT that
// wraps it read alike), else "Unknown error 0x%08lX". The last error is left as it was. The text
// lives in a per-thread buffer of 256 bytes, valid until the thread's next call.
const char* LastErrorText();

// The constant text of a Virtual Disk Service result code, or null when the code has none.
const char* VdsErrorText(uint32_t code);
// Number of codes with a text.
size_t VdsErrorTextCount();
