#pragma once
// The debug log: printf-style 8-bit messages handed to the installed writer, and the debugger print.
#include <cstdarg>
#include <string>

// Receives each formatted log text. The settings load installs the file writer.
class LoggingWriter {
 public:
  virtual ~LoggingWriter() = default;
  // One NUL-terminated 8-bit text; returns the writer's count.
  virtual int Write(const char* text) = 0;
};

// The installed writer, or null (messages are then dropped). The caller keeps ownership.
LoggingWriter* GetLoggingWriter();
void SetLoggingWriter(LoggingWriter* writer);

// Size of the formatting buffer of one message, terminator included.
inline constexpr int kDebugLogBufferSize = 8192;

// Formats one message (nothing is added: callers end it with "\n") and hands it to the installed
// writer, returning the writer's result; without a writer returns the length of the text.
// A message longer than the buffer is cut to 8191 bytes; a cut message that ended with "\n"
// keeps that line end.
int DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int DebugLogV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Formats the same way and passes the text to the debugger channel; returns its length.
int DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, the messages of the thread that made it are collected in it instead of going to
// the writer (a caller decides afterwards whether they are worth writing). Nests.
class DebugLogCapture {
 public:
  DebugLogCapture();
  ~DebugLogCapture();
  DebugLogCapture(const DebugLogCapture&) = delete;
  DebugLogCapture& operator=(const DebugLogCapture&) = delete;
  const std::string& Text() const { return text_; }

 private:
  friend int DebugLogV(const char* format, va_list args);
  friend void DebugLogText(const std::string& text);
  std::string text_;
  DebugLogCapture* outer_;
};

// Hands a text to the installed writer as it stands (no formatting, no length limit).
void DebugLogText(const std::string& text);
