#include "media/program_file.h"

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/volume_namespace.h"

std::string ProgramPathToHost(const char16_t* path) {
  std::string host;
  if (!path || !platform::VolumeNamespace::ToHostPath(path, &host)) return {};
  return host;
}

bool ProgramFileSize(const char16_t* path, uint64_t* size) {
  auto f = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                platform::CreateDisposition::OpenExisting);
  return f && f->GetSize(size);
}

int64_t ReadProgramFileAt(const char16_t* path, uint64_t offset, void* buffer, size_t count) {
  auto f = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                platform::CreateDisposition::OpenExisting);
  if (!f || !f->Seek(static_cast<int64_t>(offset), platform::SeekOrigin::Begin)) return -1;
  size_t done = 0;
  if (!f->Read(buffer, count, &done)) return -1;
  return static_cast<int64_t>(done);
}

bool ReadWholeProgramFile(const char16_t* path, std::string* bytes) {
  auto f = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                platform::CreateDisposition::OpenExisting);
  uint64_t size = 0;
  if (!f || !f->GetSize(&size)) return false;
  bytes->resize(static_cast<size_t>(size));
  size_t done = 0;
  if (!f->Read(bytes->data(), bytes->size(), &done)) return false;
  bytes->resize(done);
  return true;
}

bool ReplaceProgramFile(const char16_t* path, const std::string& bytes) {
  std::u16string work = path;
  work += u"~";
  {
    auto f = platform::File::Open(work.c_str(), platform::kAccessWrite, 0, platform::CreateDisposition::CreateAlways);
    if (!f) return false;
    size_t done = 0;
    if (!f->Write(bytes.data(), bytes.size(), &done) || !f->Flush() || !f->Close()) {
      const uint32_t error = platform::GetLastError();
      f.reset();
      platform::RemoveFile(work.c_str());
      platform::SetLastError(error);
      return false;
    }
  }
  if (platform::MovePath(work.c_str(), path, platform::kMoveReplaceExisting)) return true;
  const uint32_t error = platform::GetLastError();
  platform::RemoveFile(work.c_str());
  platform::SetLastError(error);
  return false;
}

bool CreateProgramFolder(const char16_t* path) { return platform::CreateFolder(path); }

bool ProgramPathExists(const char16_t* path) {
  platform::PathInfo info;
  return platform::GetPathInfo(path, &info);
}

struct ProgramOutputFile::Impl {
  std::unique_ptr<platform::File> file;
  uint64_t position = 0;
};

ProgramOutputFile::ProgramOutputFile() : impl_(std::make_unique<Impl>()) {}

ProgramOutputFile::~ProgramOutputFile() { Close(); }

bool ProgramOutputFile::Create(const char16_t* path, uint64_t allocation, Mode mode) {
  Close();
  impl_->file = platform::File::Open(path, platform::kAccessRead | platform::kAccessWrite, platform::kShareRead,
                                     mode == Mode::CreateNew ? platform::CreateDisposition::CreateNew
                                                             : platform::CreateDisposition::CreateAlways);
  if (!impl_->file) return false;
  impl_->position = 0;
  if (!impl_->file->Reserve(allocation)) {
    impl_->file.reset();
    return false;
  }
  return true;
}

bool ProgramOutputFile::Write(const void* data, size_t count) {
  if (!impl_->file) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  size_t done = 0;
  const bool ok = impl_->file->Write(data, count, &done);
  impl_->position += done;
  return ok;
}

uint64_t ProgramOutputFile::Position() const { return impl_->position; }

bool ProgramOutputFile::SetPosition(uint64_t position) {
  if (!impl_->file || !impl_->file->Seek(static_cast<int64_t>(position), platform::SeekOrigin::Begin)) return false;
  impl_->position = position;
  return true;
}

bool ProgramOutputFile::Close() {
  if (!impl_->file) return true;
  const bool ok = impl_->file->Close();
  impl_->file.reset();
  return ok;
}

bool ProgramOutputFile::IsOpen() const { return impl_->file != nullptr; }
