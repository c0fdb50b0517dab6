#pragma once
// A task wizard as its steps see it, and one file that a wizard needs.
#include <string>
#include <vector>

#include "base/wide_string.h"

class BaseWizards {
 public:
  // The end of one step. A download step passes its task's key, whether the file is complete and
  // the file's path; a job step passes no key, ok = (result code == 0) and no path. The wizard may
  // delete itself before returning.
  virtual void OnStepDone(const void* key, bool ok, const char16_t* path) = 0;

 protected:
  ~BaseWizards() = default;
};

struct DownloadTask {
  enum Kind : int { kPeIso = 0, kDriverPackage = 1, kSystemImage = 2 };

  // The download cache's key of what is downloaded (opaque).
  const void* key = nullptr;
  int kind = kPeIso;
  std::vector<std::string> urls;  // UTF-8
  // aria2's output name and the local file name under the AppData directory.
  WideString fileName;
};
