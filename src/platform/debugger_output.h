#pragma once
// Text for an attached debugger (diagnostics that are not part of the debug log).

namespace platform {

// Hands one NUL-terminated 8-bit text to the debugger channel. On hosts without one the text goes to
// standard error when the environment variable ZZ_DEBUG_PRINT is set, and nowhere otherwise.
void WriteDebuggerText(const char* text);

}  // namespace platform
