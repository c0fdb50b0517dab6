#pragma once
// A log file written by many threads: created anew, never through a symbolic link, readable by
// other processes while it is written, each text written whole.
#include <cstddef>
#include <mutex>
#include <string>

namespace platform {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Creates or truncates the file at the host path. Fails (last error set) when the path is a
  // symbolic link or not a regular file, or the folder refuses it.
  bool Create(const std::string& hostPath);
  bool IsOpen() const;
  // Appends the bytes in one piece; texts written by different threads never interleave.
  bool Write(const char* data, size_t size);
  void Close();

 private:
  mutable std::mutex lock_;
  int fd_ = -1;
};

}  // namespace platform
