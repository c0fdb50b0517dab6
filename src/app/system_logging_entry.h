#pragma once
// The debug-log file "DebugOutput.log" beside the executable, created anew each run, installed as
// the log writer when the setting DebugOutput is on.
#include <string>

#include "base/debug_log.h"
#include "platform/log_file.h"

class SystemLoggingEntry : public LoggingWriter {
 public:
  // Opens the file beside the running executable; without a file every write does nothing.
  SystemLoggingEntry();
  // Opens the file at a host path of the caller's choice.
  explicit SystemLoggingEntry(const std::string& hostPath);
  ~SystemLoggingEntry() override;

  // Writes the text's bytes without the terminator; 0 when nothing was written.
  int Write(const char* text) override;
  bool IsOpen() const { return file_.IsOpen(); }
  void Close();

  // The default place: the executable's folder and "DebugOutput.log"; empty when unknown.
  static std::string DefaultHostPath();

 private:
  platform::LogFile file_;
};
