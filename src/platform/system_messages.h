#pragma once
// The system's message text for a Windows error code (the Win32 form is FormatMessage).
#include <cstddef>
#include <cstdint>

namespace platform {

// Writes the English message for the Windows error code `code` (0 to 65535) into `buffer` of `size`
// bytes, NUL-terminated, without a line end. Returns its length; 0 with the last error set to
// ERROR_MR_MID_NOT_FOUND when the system has no message for the code, or ERROR_INSUFFICIENT_BUFFER
// when it does not fit.
size_t SystemErrorMessage(uint32_t code, char* buffer, size_t size);

}  // namespace platform
