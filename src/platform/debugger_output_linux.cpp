/*
 * Writes debugger text to standard error only when ZZ_DEBUG_PRINT was set at the first call.
 */
#include "platform/debugger_output.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void WriteDebuggerText(const char* text) {
  static const bool enabled = std::getenv("ZZ_DEBUG_PRINT") != nullptr;
  if (enabled && text) std::fputs(text, stderr);
}

}  // namespace platform
