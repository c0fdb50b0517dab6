#pragma once
// Questions about host paths and the process environment, for code above the layer that holds host
// paths already (skin folders, fonts, files a program path maps to).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The value of an environment variable, or empty when it is unset.
std::string EnvironmentValue(const char* name);

bool HostPathExists(const std::string& path);
bool IsHostRegularFile(const std::string& path);
// False when the path cannot be queried.
bool HostFileSize(const std::string& path, uint64_t* size);
// The path with links and "." and ".." resolved as far as it exists, the rest kept as given;
// empty when it cannot be resolved.
std::string WeaklyCanonicalHostPath(const std::string& path);

// The read-only, hidden, system and archive bits of a file on FAT (also through the user-space
// driver, which shows none: read from the device behind it, also where another process made the
// mount; where no device is found that is said on the error output); false elsewhere.
bool FatHostFileAttributes(const std::string& path, uint32_t* bits);
// As SetPathAttributes, for a host path.
bool SetHostFileAttributes(const std::string& path, uint32_t attributes);

// A host file mapped read-only into memory for the life of the object: its pages are read when
// first touched and shared with the system's cache (a font read in place).
class MappedHostFile {
 public:
  // Null when the file cannot be opened or mapped, or is empty.
  static std::unique_ptr<MappedHostFile> Open(const std::string& path);
  ~MappedHostFile();
  MappedHostFile(const MappedHostFile&) = delete;
  MappedHostFile& operator=(const MappedHostFile&) = delete;

  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedHostFile(const void* data, size_t size) : data_(data), size_(size) {}
  const void* data_;
  size_t size_;
};

}  // namespace platform
