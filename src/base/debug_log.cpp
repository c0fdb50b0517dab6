/*
 * Formats printf-style messages into a fixed stack buffer and sends each one to the calling
 * thread's innermost DebugLogCapture, else to the process-wide LoggingWriter, else nowhere.
 * DebugPrint formats the same way but always writes to the debugger channel. Captures stack per
 * thread through tCapture and each object's outer_, so they must end in reverse order of creation.
 */
#include "base/debug_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/debugger_output.h"

namespace {

// Stored with release and loaded with acquire, so a writer fully built before SetLoggingWriter is
// seen whole by other threads.
std::atomic<LoggingWriter*> gWriter{nullptr};
thread_local DebugLogCapture* tCapture = nullptr;

// Bounded formatting into a buffer of kDebugLogBufferSize bytes; returns the stored length.
int FormatMessage(char* buffer, const char* format, va_list args) {
  buffer[0] = '\0';
  if (!format) return 0;
  va_list again;
  // The first vsnprintf consumes args; the copy keeps an unread list for the second, full-length
  // pass.
  va_copy(again, args);
  int n = std::vsnprintf(buffer, kDebugLogBufferSize, format, args);
  if (n < 0) {
    va_end(again);
    buffer[0] = '\0';
    return 0;
  }
  if (n < kDebugLogBufferSize) {
    va_end(again);
    return n;
  }
  // Cut: keep the message's line end so the next message starts on its own line.
  std::string full(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(full.data(), full.size(), format, again);
  va_end(again);
  int stored = kDebugLogBufferSize - 1;
  // Example: n is 9000 and the text ends in '\n'. The buffer keeps the first 8191 bytes, byte 8190
  // becomes '\n', and 8191 is returned.
  if (full[static_cast<size_t>(n) - 1] == '\n') buffer[stored - 1] = '\n';
  return stored;
}

}  // namespace

LoggingWriter* GetLoggingWriter() { return gWriter.load(std::memory_order_acquire); }

void SetLoggingWriter(LoggingWriter* writer) { gWriter.store(writer, std::memory_order_release); }

int DebugLogV(const char* format, va_list args) {
  char buffer[kDebugLogBufferSize];
  int n = FormatMessage(buffer, format, args);
  if (tCapture) {
    tCapture->text_ += buffer;
    return n;
  }
  LoggingWriter* w = GetLoggingWriter();
  return w ? w->Write(buffer) : n;
}

DebugLogCapture::DebugLogCapture() : outer_(tCapture) { tCapture = this; }

DebugLogCapture::~DebugLogCapture() { tCapture = outer_; }

void DebugLogText(const std::string& text) {
  if (text.empty()) return;
  if (tCapture) {
    tCapture->text_ += text;
    return;
  }
  if (LoggingWriter* w = GetLoggingWriter()) w->Write(text.c_str());
}

int DebugLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = DebugLogV(format, ap);
  va_end(ap);
  return n;
}

int DebugPrint(const char* format, ...) {
  char buffer[kDebugLogBufferSize];
  va_list ap;
  va_start(ap, format);
  int n = FormatMessage(buffer, format, ap);
  va_end(ap);
  platform::WriteDebuggerText(buffer);
  return n;
}
