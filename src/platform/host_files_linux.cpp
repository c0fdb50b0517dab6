/*
 * Answers host path and environment questions through std::filesystem with error codes, so
 * failures come back as false or empty rather than as exceptions. It also maps whole regular files
 * read-only, and a MappedHostFile owns its mapping and unmaps it when destroyed.
 */
#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // On failure *size is left untouched.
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

std::unique_ptr<MappedHostFile> MappedHostFile::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* data = MAP_FAILED;
  // Directories, devices and empty files are not mapped, since mmap of zero length fails.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);  // the mapping keeps the file
  if (data == MAP_FAILED) return nullptr;
  // st is valid here because data only leaves MAP_FAILED when fstat succeeded.
  return std::unique_ptr<MappedHostFile>(new MappedHostFile(data, static_cast<size_t>(st.st_size)));
}

MappedHostFile::~MappedHostFile() { munmap(const_cast<void*>(data_), size_); }

}  // namespace platform
