#include "platform/file_beside.h"

#include <vector>

#include "platform/last_error.h"
#include "platform/random.h"
#include "platform/windows_errors.h"

namespace platform {

namespace {

bool FreshName(const char16_t* path, std::u16string* name) {
  static const char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[8];
  if (!RandomBytes(random, sizeof random)) return false;
  *name = path;
  *name += u".~";
  for (uint8_t b : random) *name += kLetters[b % 62];
  return true;
}

// Renames `fresh` over `to`; the fresh name goes when that fails.
bool PutInPlace(const std::u16string& fresh, const char16_t* to) {
  if (MovePath(fresh.c_str(), to, kMoveReplaceExisting)) return true;
  const uint32_t error = GetLastError();
  RemoveFile(fresh.c_str());
  SetLastError(error);
  return false;
}

// The folder that holds `path` ("X:\\" for a file at a volume's root) and the file's name.
bool SplitPath(const std::u16string& path, std::u16string* folder, std::u16string* name) {
  const size_t cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos || cut + 1 == path.size()) return false;
  *folder = path.substr(0, cut);
  if (folder->size() == 2 && (*folder)[1] == u':') *folder += u'\\';
  *name = path.substr(cut + 1);
  return true;
}

bool IsFreshNameOf(const std::u16string& entry, const std::u16string& name) {
  if (entry.size() != name.size() + 10 || entry.compare(0, name.size(), name) != 0 ||
      entry.compare(name.size(), 2, u".~") != 0)
    return false;
  for (size_t i = name.size() + 2; i < entry.size(); ++i) {
    const char16_t c = entry[i];
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return false;
  }
  return true;
}

// Fresh names of `path` that a writer left when it died: regular files no one holds locked.
void RemoveStaleFresh(const std::u16string& path) {
  std::u16string folder, name;
  std::vector<FolderEntry> entries;
  if (!SplitPath(path, &folder, &name) || !ListFolder(folder.c_str(), &entries)) return;
  const std::u16string prefix = path.substr(0, path.size() - name.size());
  for (const auto& entry : entries)
    if (IsFreshNameOf(entry.name, name)) RemoveUnlockedFile((prefix + entry.name).c_str());
}

bool LinkBeside(const char16_t* from, const char16_t* to) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::u16string fresh;
    if (!FreshName(to, &fresh)) return false;
    if (LinkFile(from, fresh.c_str())) return PutInPlace(fresh, to);
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

bool CopyBeside(const char16_t* from, const char16_t* to) {
  const uint32_t attributes = GetPathAttributes(from);
  auto in = File::Open(from, kAccessRead, kShareRead, CreateDisposition::OpenExisting);
  if (!in) return false;
  std::u16string fresh;
  auto out = CreateFileBeside(to, &fresh);
  if (!out) return false;
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    size_t got = 0, put = 0;
    if (!(ok = in->Read(buffer.data(), buffer.size(), &got)) || got == 0) break;
    if (!(ok = out->Write(buffer.data(), got, &put))) break;
  }
  ok = ok && out->Flush();
  const uint32_t error = GetLastError();
  ok = out->Close() && ok;
  constexpr uint32_t kKept =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if (ok && attributes != INVALID_FILE_ATTRIBUTES && (attributes & kKept))
    ok = SetPathAttributes(fresh.c_str(), attributes & kKept);
  if (ok) return PutInPlace(fresh, to);
  RemoveFile(fresh.c_str());
  SetLastError(error ? error : ERROR_WRITE_FAULT);
  return false;
}

}  // namespace

std::unique_ptr<File> CreateFileBeside(const char16_t* path, std::u16string* created) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::u16string fresh;
    if (!FreshName(path, &fresh)) return nullptr;
    if (auto file = File::CreatePrivate(fresh.c_str())) {
      *created = fresh;
      return file;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return nullptr;
  }
  return nullptr;
}

void RemoveLeftoverFreshNames(const char16_t* path) { RemoveStaleFresh(path); }

std::unique_ptr<FileReplacement> FileReplacement::Create(const char16_t* path) {
  std::u16string folder, name;
  if (!path || !SplitPath(path, &folder, &name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::unique_ptr<FileReplacement> replacement(new FileReplacement());
  replacement->path_ = path;
  RemoveStaleFresh(replacement->path_);
  replacement->file_ = File::CreateUnnamed(folder.c_str());
  if (replacement->file_) return replacement;
  if (GetLastError() != ERROR_NOT_SUPPORTED) return nullptr;
  replacement->named_ = true;
  replacement->file_ = CreateFileBeside(path, &replacement->fresh_);
  if (!replacement->file_) return nullptr;
  // The lock tells a later writer that this name is still being written. A file system without
  // locks still takes the file.
  if (!replacement->file_->TryLock() && GetLastError() == ERROR_SHARING_VIOLATION) return nullptr;
  return replacement;
}

FileReplacement::~FileReplacement() {
  file_.reset();
  if (!fresh_.empty()) RemoveFile(fresh_.c_str());
}

bool FileReplacement::Commit() {
  if (!file_) return false;
  bool ok = file_->Flush();
  for (int attempt = 0; ok && fresh_.empty() && attempt < 8; ++attempt) {
    std::u16string candidate;
    if (!(ok = FreshName(path_.c_str(), &candidate))) break;
    if (file_->GiveName(candidate.c_str()))
      fresh_ = candidate;
    else
      ok = GetLastError() == ERROR_ALREADY_EXISTS;
  }
  ok = ok && !fresh_.empty();
  const uint32_t error = ok ? ERROR_SUCCESS : GetLastError();
  ok = file_->Close() && ok;
  file_.reset();
  if (!ok) {
    if (!fresh_.empty()) RemoveFile(fresh_.c_str());
    fresh_.clear();
    if (error) SetLastError(error);
    return false;
  }
  const std::u16string fresh = std::move(fresh_);
  fresh_.clear();
  return PutInPlace(fresh, path_.c_str());
}

bool CopyFileBeside(const char16_t* from, const char16_t* to, bool linkAllowed) {
  if (linkAllowed && LinkBeside(from, to)) return true;
  return CopyBeside(from, to);
}

}  // namespace platform
