/*
 * Serves skin files from an in-memory ZIP archive. Paths are normalized first, and every call into
 * the reader is made under one mutex, so Read and Exists can be used from several threads.
 */
#include "ui/zip_skin_source.h"

#include <cstdlib>

#include "base/zip_memory_reader.h"

namespace ui {

ZipSkinSource::ZipSkinSource() : reader_(std::make_unique<ZipMemoryReader>()) {}

ZipSkinSource::~ZipSkinSource() = default;

bool ZipSkinSource::Open(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return data && size && reader_->Open(data, size);
}

bool ZipSkinSource::Read(std::string_view relativePath, std::string* bytes) const {
  std::string name;
  if (!NormalizeSkinPath(relativePath, &name)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t size = 0;
  void* block = reader_->ReadEntry(name.c_str(), &size);
  if (!block) return false;
  // The entry's bytes are copied out and the reader's block is released with std::free.
  bytes->assign(static_cast<const char*>(block), size);
  std::free(block);
  return true;
}

bool ZipSkinSource::Exists(std::string_view relativePath) const {
  std::string name;
  if (!NormalizeSkinPath(relativePath, &name)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return reader_->Locate(name.c_str());
}

bool SetSkinZip(const void* data, size_t size) {
  auto source = std::make_unique<ZipSkinSource>();
  // The new source replaces the current one only once Open succeeds, so a bad block leaves the
  // skin unchanged.
  if (!source->Open(data, size)) return false;
  SetSkinSource(std::move(source));
  return true;
}

}  // namespace ui
