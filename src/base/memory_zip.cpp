/*
 * Wraps one ZipMemoryReader per object. UTF-16 names are converted to UTF-8 before each lookup,
 * and the converted name is freed afterwards.
 */
#include "base/memory_zip.h"

#include <cstdlib>

#include "base/wide_string.h"
#include "base/zip_memory_reader.h"

MemoryZip::MemoryZip() = default;
MemoryZip::~MemoryZip() = default;

bool MemoryZip::Open(const void* data, size_t size) {
  // Closing first means a failed Open leaves the slot closed instead of keeping the old archive.
  Close();
  auto reader = std::make_unique<ZipMemoryReader>();
  if (!reader->Open(data, size)) return false;
  reader_ = std::move(reader);
  return true;
}

void MemoryZip::Close() { reader_.reset(); }

bool MemoryZip::IsOpen() const { return reader_ != nullptr; }

bool MemoryZip::Contains(const char16_t* name) {
  if (!reader_ || name == nullptr) return false;
  char* utf8 = WideToUtf8(name);
  if (utf8 == nullptr) return false;
  ZipMemoryReader::EntryInfo info;
  // An entry whose uncompressed size is 0 counts as absent.
  bool found = reader_->Locate(utf8) && reader_->CurrentInfo(&info) && info.uncompressedSize != 0;
  std::free(utf8);
  return found;
}

void* MemoryZip::ReadEntryUtf8(const char* name, uint32_t* size) {
  // The size is cleared first, so every failure leaves 0 in it.
  if (size) *size = 0;
  if (!reader_) return nullptr;
  return reader_->ReadEntry(name, size);
}

void* MemoryZip::ReadEntry(const char16_t* name, uint32_t* size) {
  if (size) *size = 0;
  if (!reader_ || name == nullptr) return nullptr;
  char* utf8 = WideToUtf8(name);
  if (utf8 == nullptr) return nullptr;
  void* block = reader_->ReadEntry(utf8, size);
  std::free(utf8);
  return block;
}
