#include "media/program_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/last_error.h"
#include "platform/text_encoding.h"

namespace {

uint32_t FailWith(int errorNumber) { return platform::SetLastErrorFromErrno(errorNumber ? errorNumber : EIO); }

}  // namespace

std::string ProgramPathToHost(const char16_t* path) {
  std::string out;
  if (!path) return out;
  size_t n = 0;
  while (path[n]) ++n;
  if (!platform::Utf16ToMultiByte(platform::kCodePageUtf8, path, n, &out)) return {};
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool ProgramFileSize(const char16_t* path, uint64_t* size) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(ProgramPathToHost(path), ec);
  if (ec) {
    FailWith(ec.value());
    return false;
  }
  *size = n;
  return true;
}

int64_t ReadProgramFileAt(const char16_t* path, uint64_t offset, void* buffer, size_t count) {
  std::FILE* f = std::fopen(ProgramPathToHost(path).c_str(), "rb");
  if (!f) {
    FailWith(errno);
    return -1;
  }
  int64_t got = -1;
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0) {
    got = static_cast<int64_t>(std::fread(buffer, 1, count, f));
    if (std::ferror(f)) got = -1;
  }
  if (got < 0) FailWith(errno);
  std::fclose(f);
  return got;
}

bool ReadWholeProgramFile(const char16_t* path, std::string* bytes) {
  std::FILE* f = std::fopen(ProgramPathToHost(path).c_str(), "rb");
  if (!f) {
    FailWith(errno);
    return false;
  }
  bytes->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->append(buf, n);
  const bool ok = !std::ferror(f);
  if (!ok) FailWith(errno);
  std::fclose(f);
  return ok;
}

bool ReplaceProgramFile(const char16_t* path, const std::string& bytes) {
  const std::string host = ProgramPathToHost(path);
  const std::string work = host + "~";
  std::FILE* f = std::fopen(work.c_str(), "wb");
  if (!f) {
    FailWith(errno);
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  const int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    FailWith(err);
    std::remove(work.c_str());
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(work, host, ec);
  if (ec) {
    FailWith(ec.value());
    std::remove(work.c_str());
    return false;
  }
  return true;
}

bool CreateProgramFolder(const char16_t* path) {
  std::error_code ec;
  if (std::filesystem::create_directory(ProgramPathToHost(path), ec)) return true;
  if (ec) FailWith(ec.value());
  else FailWith(EEXIST);
  return false;
}

bool ProgramPathExists(const char16_t* path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(ProgramPathToHost(path), ec));
}

struct ProgramOutputFile::Impl {
  std::FILE* file = nullptr;
  uint64_t position = 0;
};

ProgramOutputFile::ProgramOutputFile() : impl_(std::make_unique<Impl>()) {}

ProgramOutputFile::~ProgramOutputFile() { Close(); }

bool ProgramOutputFile::Create(const char16_t* path, uint64_t allocation, Mode mode) {
  Close();
  impl_->file = std::fopen(ProgramPathToHost(path).c_str(), mode == Mode::CreateNew ? "wbx" : "wb");
  if (!impl_->file) {
    FailWith(errno);
    return false;
  }
  impl_->position = 0;
  return true;
}

bool ProgramOutputFile::Write(const void* data, size_t count) {
  if (!impl_->file) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const size_t n = std::fwrite(data, 1, count, impl_->file);
  impl_->position += n;
  if (n != count) {
    FailWith(errno);
    return false;
  }
  return true;
}

uint64_t ProgramOutputFile::Position() const { return impl_->position; }

bool ProgramOutputFile::SetPosition(uint64_t position) {
  if (!impl_->file || std::fseek(impl_->file, static_cast<long>(position), SEEK_SET) != 0) {
    FailWith(errno);
    return false;
  }
  impl_->position = position;
  return true;
}

bool ProgramOutputFile::Close() {
  if (!impl_->file) return true;
  const bool ok = std::fclose(impl_->file) == 0;
  impl_->file = nullptr;
  if (!ok) FailWith(errno);
  return ok;
}

bool ProgramOutputFile::IsOpen() const { return impl_->file != nullptr; }
