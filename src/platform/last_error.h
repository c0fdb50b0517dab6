#pragma once
// The calling thread's last error, as Windows error codes (see windows_errors.h).
#include <cstdint>

#include "platform/windows_errors.h"

namespace platform {

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Windows error code for a host error number (errno). Only the layer's own implementation calls it.
uint32_t WindowsErrorFromErrno(int errorNumber);
// SetLastError(WindowsErrorFromErrno(errorNumber)); returns the code set.
uint32_t SetLastErrorFromErrno(int errorNumber);

}  // namespace platform
