#pragma once
// The operating system's random source (unpredictable, for names and identifiers).
#include <cstddef>

namespace platform {

// Fills `size` bytes; false, with the last error set, when the source fails.
bool RandomBytes(void* buffer, size_t size);

}  // namespace platform
