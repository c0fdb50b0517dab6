#include "platform/host_files.h"

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool HostPathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool IsHostRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool HostFileSize(const std::string& path, uint64_t* size) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  if (ec) return false;
  *size = n;
  return true;
}

std::string WeaklyCanonicalHostPath(const std::string& path) {
  std::error_code ec;
  std::string full = std::filesystem::weakly_canonical(path, ec).string();
  return ec ? std::string() : full;
}

}  // namespace platform
