#pragma once
// The process-wide status word of the running disk job and the outcome of the last sector write.
#include <atomic>
#include <cstdint>

// 0: no error; read as signed, a negative value is an error that stops the disk steps.
// Windows errors are stored as 0xC0030000 | code, the program's own codes as 0xE00312xx.
extern std::atomic<uint32_t> ErrorStatus;
// Outcome of the last WriteSectors call: 0, 0xC003001D (short write) or 0xC0030000 | error.
extern std::atomic<uint32_t> LastWriteError;

inline bool ErrorStatusIsNegative() { return static_cast<int32_t>(ErrorStatus.load(std::memory_order_relaxed)) < 0; }
inline bool ErrorStatusIsSet() { return ErrorStatus.load(std::memory_order_relaxed) != 0; }
inline constexpr uint32_t StatusFromWindowsError(uint32_t code) { return 0xC0030000u | (code & 0xFFFFu); }
