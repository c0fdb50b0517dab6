#pragma once
// A download cache that records what a PE installer told it about a moved ISO.
#include "base/environment.h"

namespace testsupport {

class CacheRecorder : public CacheOps {
 public:
  const void* GetKey(int) override { return nullptr; }
  bool Lookup(const void*, WideString*) override { return false; }
  void SetPath(int resourceId, const WideString& path) override {
    id = resourceId;
    newPath = path;
  }
  void Keep(const void*) override {}
  int id = 0;
  WideString newPath;
};

}  // namespace testsupport
