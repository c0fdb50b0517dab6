#include "platform/embedded_blob.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

// Each blob object made by the build (cmake/archives.cmake) adds one record to the section
// "zz_blobs"; the linker provides the bounds of that section. Both symbols are weak so a
// program without blobs links and finds none.
namespace {
struct BlobRecord {
  const char* name;
  const uint8_t* data;
  uintptr_t size;  // pointer-sized, as the build writes it
};

struct Override {
  const uint8_t* data;
  size_t size;
};

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, Override>& Overrides() {
  static std::map<std::string, Override> overrides;
  return overrides;
}
}  // namespace

extern "C" const BlobRecord __start_zz_blobs[] __attribute__((weak, visibility("hidden")));
extern "C" const BlobRecord __stop_zz_blobs[] __attribute__((weak, visibility("hidden")));

namespace platform {

EmbeddedBlob FindEmbeddedBlob(const char* name) {
  if (name == nullptr) return {};
  {
    std::lock_guard<std::mutex> hold(OverrideLock());
    auto it = Overrides().find(name);
    if (it != Overrides().end()) return {it->second.data, it->second.data ? it->second.size : 0};
  }
  if (__start_zz_blobs == nullptr) return {};
  for (const BlobRecord* r = __start_zz_blobs; r < __stop_zz_blobs; ++r) {
    if (std::strcmp(r->name, name) == 0) return {r->data, static_cast<size_t>(r->size)};
  }
  return {};
}

void SetEmbeddedBlobOverride(const char* name, const void* data, size_t size) {
  std::lock_guard<std::mutex> hold(OverrideLock());
  Overrides()[name] = Override{static_cast<const uint8_t*>(data), size};
}

void ClearEmbeddedBlobOverride(const char* name) {
  std::lock_guard<std::mutex> hold(OverrideLock());
  Overrides().erase(name);
}

}  // namespace platform
