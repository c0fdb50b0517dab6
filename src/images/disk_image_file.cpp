/*
 * Recognises an image by the first 32 bytes of its file and makes the matching DiskImageFile for
 * it.
 */
#include "images/disk_image_file.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/files.h"

int TestImageHeader(const char16_t* path) {
  if (!path) return IMAGE_KIND_NONE;
  // Read and write sharing let a file that another process holds open still be tested.
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead | platform::kShareWrite,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) return IMAGE_KIND_NONE;
  uint8_t header[32];
  size_t done = 0;
  if (!file->Read(header, sizeof header, &done) || done != sizeof header) return IMAGE_KIND_NONE;
  if (header[0] == 0xFE && header[1] == 0xEF) return IMAGE_KIND_GHOST;
  if (std::memcmp(header, "MSWIM\0", 6) == 0) return IMAGE_KIND_WIM;
  return IMAGE_KIND_NONE;
}

DiskImageFile* OpenDiskImageFile(const char16_t* path) {
  switch (TestImageHeader(path)) {
    case IMAGE_KIND_GHOST:
      // An allocation failure yields null, the same as a file that is no image; the caller frees
      // the object with Release.
      return new (std::nothrow) GhostImageFile(path);
    case IMAGE_KIND_WIM:
      return new (std::nothrow) MicrosoftImageFile(path);
    default:
      return nullptr;
  }
}
