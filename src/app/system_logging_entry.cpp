/*
 * Writes debug-log text to a file created at a chosen host path, by default "DebugOutput.log" in
 * the running executable's folder.
 */
#include "app/system_logging_entry.h"

#include <cstring>

#include "platform/program_folders.h"

std::string SystemLoggingEntry::DefaultHostPath() {
  std::string exe = platform::GetExecutableHostPath();
  // The folder ends at the last '/', so a path without one gives an empty result and no file is
  // opened.
  size_t slash = exe.find_last_of('/');
  if (exe.empty() || slash == std::string::npos) return {};
  return exe.substr(0, slash + 1) + "DebugOutput.log";
}

SystemLoggingEntry::SystemLoggingEntry() : SystemLoggingEntry(DefaultHostPath()) {}

SystemLoggingEntry::SystemLoggingEntry(const std::string& hostPath) {
  if (!hostPath.empty()) file_.Create(hostPath);
}

SystemLoggingEntry::~SystemLoggingEntry() { Close(); }

int SystemLoggingEntry::Write(const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  // The full length is reported only when the write succeeds.
  return file_.Write(text, length) ? static_cast<int>(length) : 0;
}

void SystemLoggingEntry::Close() { file_.Close(); }
