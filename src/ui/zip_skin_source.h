#pragma once
// The skin read from a ZIP archive held in memory (the program's "SKIN" blob).
#include <cstddef>
#include <memory>
#include <mutex>

#include "ui/skin_source.h"

class ZipMemoryReader;

namespace ui {

class ZipSkinSource : public SkinSource {
 public:
  ZipSkinSource();
  ~ZipSkinSource() override;
  // The block must stay valid as long as the source; false when it is not a ZIP archive.
  bool Open(const void* data, size_t size);
  bool Read(std::string_view relativePath, std::string* bytes) const override;
  bool Exists(std::string_view relativePath) const override;

 private:
  std::unique_ptr<ZipMemoryReader> reader_;
  mutable std::mutex mutex_;
};

// Makes the ZIP archive in the block the kit's skin. False (and the skin unchanged)
// when the block is not a ZIP archive.
bool SetSkinZip(const void* data, size_t size);

}  // namespace ui
