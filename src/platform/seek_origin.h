#pragma once

namespace platform {

// Where a seek distance counts from, for files and drives alike.
enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

}  // namespace platform
