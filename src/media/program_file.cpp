/*
 * Runs the scan's and extraction's file operations on drive-letter paths, through the platform
 * file API or, for folders and output files on a routed letter, through the VolumeWriter set by
 * RouteProgramWrites. The routed letter and writer are shared atomics that RoutedWriter reads at
 * each create, so a routing change affects only folders and files created after it. A
 * ProgramOutputFile keeps one of three targets in its Impl: a plain file, a FileReplacement, or a
 * writer's file number. Write, SetPosition and Close dispatch on whichever is set, while sizes,
 * reads, replacements and existence checks use the platform API directly.
 */
#include "media/program_file.h"

#include <atomic>

#include "disk/volume_writer.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/last_error.h"

namespace {

// A null writer means no routing; the letter is stored upper-cased so lookups compare it once
// folded.
std::atomic<char16_t> g_routedLetter{0};
std::atomic<VolumeWriter*> g_routedWriter{nullptr};

// The writer that takes a program path, and the path below the volume's root; null when the path's
// letter has none.
VolumeWriter* RoutedWriter(const char16_t* path, std::u16string* rest) {
  VolumeWriter* writer = g_routedWriter.load();
  // Only paths of the form "X:..." can match; path[1] is read only after path[0] is known to be
  // nonzero.
  if (!writer || !path || !path[0] || path[1] != u':') return nullptr;
  char16_t letter = path[0];
  // Subtracting 32 folds ASCII lower case, so 'x' (0x78) becomes 'X' (0x58), matching the stored
  // letter.
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  if (letter != g_routedLetter.load()) return nullptr;
  *rest = path + 2;
  return writer;
}

}  // namespace

void RouteProgramWrites(char16_t letter, VolumeWriter* writer) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  // The writer is cleared before the letter changes, so a lookup made between the two stores finds
  // no writer.
  g_routedWriter = nullptr;
  g_routedLetter = letter;
  g_routedWriter = writer;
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
  // The count actually read is returned, which can be below count.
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
  // Trimmed to what was read in case the file is shorter than the size taken before reading.
  bytes->resize(done);
  return true;
}

bool ReplaceProgramFile(const char16_t* path, const std::string& bytes) {
  std::u16string work = path;
  // For example "X:\txtsetup.sif" is written as "X:\txtsetup.sif~" first.
  work += u"~";
  {
    auto f = platform::File::Open(work.c_str(), platform::kAccessWrite, 0, platform::CreateDisposition::CreateAlways);
    if (!f) return false;
    size_t done = 0;
    if (!f->Write(bytes.data(), bytes.size(), &done) || !f->Flush() || !f->Close()) {
      // The error is saved before RemoveFile so the caller sees the write's error, not the
      // delete's.
      const uint32_t error = platform::GetLastError();
      f.reset();
      platform::RemoveFile(work.c_str());
      platform::SetLastError(error);
      return false;
    }
  }
  // On a failed move the work file is removed and the move's error restored.
  if (platform::MovePath(work.c_str(), path, platform::kMoveReplaceExisting)) return true;
  const uint32_t error = platform::GetLastError();
  platform::RemoveFile(work.c_str());
  platform::SetLastError(error);
  return false;
}

bool CreateProgramFolder(const char16_t* path) {
  std::u16string rest;
  if (VolumeWriter* writer = RoutedWriter(path, &rest)) {
    // A rest of only separators is the volume root, e.g. "X:\" gives "\", which already exists.
    if (rest.find_first_not_of(u"\\/") == std::u16string::npos) {
      platform::SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    return writer->CreateFolder(rest);
  }
  return platform::CreateFolder(path);
}

bool ProgramPathExists(const char16_t* path) {
  platform::PathInfo info;
  return platform::GetPathInfo(path, &info);
}

// After a successful Create at most one of file, replacement and routed is in use.
struct ProgramOutputFile::Impl {
  std::unique_ptr<platform::File> file;
  // ReplaceExisting: the file being made and the attributes it takes from the one it replaces.
  std::unique_ptr<platform::FileReplacement> replacement;
  std::u16string path;
  uint32_t attributes = 0;
  // Counts bytes written; routed writes take their offset from it.
  uint64_t position = 0;
  VolumeWriter* routed = nullptr;  // with the file's number there, instead of `file`
  int routedFile = -1;
};

ProgramOutputFile::ProgramOutputFile() : impl_(std::make_unique<Impl>()) {}

ProgramOutputFile::~ProgramOutputFile() {
  // Dropping the replacement first leaves Close nothing to commit, so destroying an open file
  // abandons it and the existing file stays as it was.
  impl_->replacement.reset();
  Close();
}

bool ProgramOutputFile::Create(const char16_t* path, uint64_t allocation, Mode mode) {
  // Any earlier file is closed first, which commits its replacement.
  Close();
  std::u16string rest;
  if (VolumeWriter* writer = RoutedWriter(path, &rest)) {
    impl_->routedFile = writer->CreateFile(rest, allocation, mode == Mode::CreateNew);
    if (impl_->routedFile < 0) return false;
    impl_->routed = writer;
    impl_->position = 0;
    return true;
  }
  // CreateNew and NewOrReplace open exclusively; only NewOrReplace continues when the name exists
  // (ERROR_FILE_EXISTS), and any other failure returns false.
  if (mode != Mode::ReplaceExisting) {
    impl_->file = platform::File::Open(path, platform::kAccessRead | platform::kAccessWrite, platform::kShareRead,
                                       mode == Mode::CreateAlways ? platform::CreateDisposition::CreateAlways
                                                                  : platform::CreateDisposition::CreateNew);
    if (!impl_->file && (mode != Mode::NewOrReplace || platform::GetLastError() != ERROR_FILE_EXISTS)) return false;
  }
  // ReplaceExisting always reaches here, as does NewOrReplace on a taken name.
  if (!impl_->file) {
    // The name is taken (NewOrReplace), or is to be replaced: only what is not a folder is.
    platform::PathInfo info;
    if (mode == Mode::NewOrReplace && platform::GetPathInfo(path, &info) &&
        (info.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      platform::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    impl_->replacement = platform::FileReplacement::Create(path);
    if (!impl_->replacement) return false;
    impl_->path = path;
    // Read now so Close can put the old file's attributes on the new one.
    impl_->attributes = platform::GetPathAttributes(path);
  }
  impl_->position = 0;
  // On a failed reservation both targets are dropped, so an abandoned replacement leaves the old
  // file untouched.
  if (!Out()->Reserve(allocation)) {
    impl_->file.reset();
    impl_->replacement.reset();
    return false;
  }
  return true;
}

platform::File* ProgramOutputFile::Out() const {
  return impl_->replacement ? &impl_->replacement->file() : impl_->file.get();
}

bool ProgramOutputFile::Write(const void* data, size_t count) {
  if (impl_->routed) {
    if (!impl_->routed->Write(impl_->routedFile, impl_->position, data, count)) return false;
    // A routed write advances by the full count only on success; the platform path advances by
    // what was written even on failure.
    impl_->position += count;
    return true;
  }
  if (!Out()) {
    platform::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  size_t done = 0;
  const bool ok = Out()->Write(data, count, &done);
  impl_->position += done;
  return ok;
}

bool ProgramOutputFile::CopyFrom(platform::File& source, uint64_t offset, size_t count) {
  // Routed files have no platform handle to copy into.
  if (impl_->routed || !Out()) {
    platform::SetLastError(impl_->routed ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return false;
  }
  size_t done = 0;
  const bool ok = Out()->CopyFrom(source, offset, count, &done);
  impl_->position += done;
  return ok;
}

uint64_t ProgramOutputFile::Position() const { return impl_->position; }

bool ProgramOutputFile::SetPosition(uint64_t position) {
  if (impl_->routed) {
    // Only the number changes; the next routed Write uses it as its offset.
    impl_->position = position;
    return true;
  }
  if (!Out() || !Out()->Seek(static_cast<int64_t>(position), platform::SeekOrigin::Begin)) return false;
  impl_->position = position;
  return true;
}

bool ProgramOutputFile::Close() {
  if (impl_->routed) {
    VolumeWriter* routed = impl_->routed;
    // Cleared before CloseFile so a second Close finds nothing and returns true.
    impl_->routed = nullptr;
    return routed->CloseFile(impl_->routedFile);
  }
  if (impl_->replacement) {
    // Moved out so that after a failed Commit no replacement remains.
    auto replacement = std::move(impl_->replacement);
    if (!replacement->Commit()) return false;
    constexpr uint32_t kKept =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    // Nothing to restore when the old attributes could not be read or carried none of the kept
    // bits; e.g. read-only plus hidden is put back as both.
    if (impl_->attributes == INVALID_FILE_ATTRIBUTES || (impl_->attributes & kKept) == 0) return true;
    return platform::SetPathAttributes(impl_->path.c_str(), impl_->attributes & kKept);
  }
  if (!impl_->file) return true;
  const bool ok = impl_->file->Close();
  impl_->file.reset();
  return ok;
}

bool ProgramOutputFile::IsOpen() const { return Out() != nullptr || impl_->routed != nullptr; }
