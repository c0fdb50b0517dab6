#pragma once
// Another local process keeping a folder or a device busy, the way a shell in a folder or a disk
// tool reading a device does, for as long as the object lives.
#include <sys/types.h>

#include <string>

namespace testsupport {

class HoldingProcess {
 public:
  enum class Hold {
    CurrentFolder,  // its current folder lies there
    OpenForReading  // it has the file or device open read-only
  };
  // Returns once the other process holds `path`; ok() is false when it could not.
  HoldingProcess(Hold hold, const std::string& path);
  ~HoldingProcess();
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace testsupport
