#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "platform/volume_namespace.h"

namespace platform {

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const char16_t* path) {
  std::string host;
  if (!path || !VolumeNamespace::ToHostPath(path, &host)) return nullptr;
  // The full path always: a bare name would let the loader search its folders.
  if (host.empty() || host[0] != '/') {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Entry points stay private to the caller, so a second copy of a library never mixes with the first.
  void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

std::unique_ptr<SharedLibrary> SharedLibrary::LoadSystem(const char* fileName) {
  if (!fileName || !*fileName || std::strchr(fileName, '/')) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::Find(const char* name) const {
  void* address = name ? ::dlsym(handle_, name) : nullptr;
  if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

}  // namespace platform
