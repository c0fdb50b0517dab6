#pragma once
// The captured debug log as one text, for tests that look for a message anywhere in it.
#include <string>

#include "support/log_capture.h"

namespace testsupport {

inline std::string LogText(LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line;
  return text;
}

inline bool LogHas(LogCapture& log, const std::string& part) { return LogText(log).find(part) != std::string::npos; }

}  // namespace testsupport
