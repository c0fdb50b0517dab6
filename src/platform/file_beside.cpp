#include "platform/file_beside.h"

#include <algorithm>
#include <vector>

#include "platform/last_error.h"
#include "platform/random.h"
#include "platform/settings_store.h"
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

// The fresh names made and not yet renamed or removed, recorded before each is made: only those
// are a killed writer's leftovers. A file of such a name that the program did not make is the user's.
constexpr const char16_t* kJournalKey = u"Software\\YRV";
constexpr const char16_t* kJournalValue = u"FreshNames";

// Records `fresh` before it is made. Where the settings cannot be written the name is made all the
// same: a kill then leaves it, as it leaves any file of the user's, to the user.
void NoteFresh(const std::u16string& fresh) {
  SettingsStore::EditMultiString(kJournalKey, kJournalValue,
                                 [&](std::vector<std::u16string>* names) { names->push_back(fresh); });
}

// Forgets the fresh names that `gone` picks out of the record.
template <typename Gone>
void ForgetFresh(Gone gone) {
  SettingsStore::EditMultiString(kJournalKey, kJournalValue,
                                 [&](std::vector<std::u16string>* names) { std::erase_if(*names, gone); });
}

void ForgetFresh(const std::u16string& fresh) {
  ForgetFresh([&](const std::u16string& name) { return name == fresh; });
}

// Removes the file of a fresh name (it never took its place) and forgets the name.
void DropFresh(const std::u16string& fresh) {
  RemoveFile(fresh.c_str());
  ForgetFresh(fresh);
}

// Renames `fresh` over `to`; the fresh name goes when that fails.
bool PutInPlace(const std::u16string& fresh, const char16_t* to) {
  if (MovePath(fresh.c_str(), to, kMoveReplaceExisting)) {
    ForgetFresh(fresh);
    return true;
  }
  const uint32_t error = GetLastError();
  DropFresh(fresh);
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

// Fresh names of `path` that a writer left when it died: recorded names that are regular files no
// one holds locked. A recorded name that is no longer there is forgotten.
void RemoveStaleFresh(const std::u16string& path) {
  std::u16string folder, name;
  if (!SplitPath(path, &folder, &name)) return;
  std::vector<std::u16string> names;
  if (!SettingsStore::ReadMultiString(kJournalKey, kJournalValue, &names)) return;
  const std::u16string prefix = path.substr(0, path.size() - name.size());
  std::vector<std::u16string> gone;
  for (const auto& recorded : names) {
    if (recorded.size() != path.size() + 10 || recorded.compare(0, path.size(), path) != 0 ||
        !IsFreshNameOf(recorded.substr(prefix.size()), recorded.substr(prefix.size(), name.size())))
      continue;
    PathInfo info;
    if (!GetPathInfo(recorded.c_str(), &info) || RemoveUnlockedFile(recorded.c_str())) gone.push_back(recorded);
  }
  if (!gone.empty())
    ForgetFresh([&](const std::u16string& n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
}

bool LinkBeside(const char16_t* from, const char16_t* to) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::u16string fresh;
    if (!FreshName(to, &fresh)) return false;
    NoteFresh(fresh);
    if (LinkFile(from, fresh.c_str())) return PutInPlace(fresh, to);
    const uint32_t error = GetLastError();
    ForgetFresh(fresh);
    SetLastError(error);
    if (error != ERROR_ALREADY_EXISTS) return false;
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
  DropFresh(fresh);
  SetLastError(error ? error : ERROR_WRITE_FAULT);
  return false;
}

}  // namespace

std::unique_ptr<File> CreateFileBeside(const char16_t* path, std::u16string* created) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::u16string fresh;
    if (!FreshName(path, &fresh)) return nullptr;
    NoteFresh(fresh);
    if (auto file = File::CreatePrivate(fresh.c_str())) {
      *created = fresh;
      return file;
    }
    const uint32_t error = GetLastError();
    ForgetFresh(fresh);
    SetLastError(error);
    if (error != ERROR_FILE_EXISTS) return nullptr;
  }
  return nullptr;
}

void RemoveLeftoverFreshNames(const char16_t* path) { RemoveStaleFresh(path); }

void FreshNameGone(const std::u16string& fresh) { ForgetFresh(fresh); }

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
  if (!fresh_.empty()) DropFresh(fresh_);
}

bool FileReplacement::Commit() {
  if (!file_) return false;
  bool ok = file_->Flush();
  for (int attempt = 0; ok && fresh_.empty() && attempt < 8; ++attempt) {
    std::u16string candidate;
    if (!(ok = FreshName(path_.c_str(), &candidate))) break;
    NoteFresh(candidate);
    if (file_->GiveName(candidate.c_str())) {
      fresh_ = candidate;
    } else {
      ok = GetLastError() == ERROR_ALREADY_EXISTS;
      ForgetFresh(candidate);
    }
  }
  ok = ok && !fresh_.empty();
  const uint32_t error = ok ? ERROR_SUCCESS : GetLastError();
  ok = file_->Close() && ok;
  file_.reset();
  if (!ok) {
    if (!fresh_.empty()) DropFresh(fresh_);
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
