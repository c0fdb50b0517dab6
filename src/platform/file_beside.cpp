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

bool CopyFileBeside(const char16_t* from, const char16_t* to, bool linkAllowed) {
  if (linkAllowed && LinkBeside(from, to)) return true;
  return CopyBeside(from, to);
}

}  // namespace platform
