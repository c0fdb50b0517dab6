// libFuzzer target: open any bytes as a FAT image, list every folder and follow every file's chain.
#include <cstdint>
#include <cstring>
#include <string>

#include "media/fat_image_reader.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
};

uint32_t ReadInput(void* user, uint8_t* buffer, uint32_t size, uint64_t sector) {
  const auto* in = static_cast<const Input*>(user);
  // Sectors past the input read as zeros so that small inputs reach the deeper code.
  if (size != 512 || sector > (1u << 22)) return 0;
  std::memset(buffer, 0, 512);
  const uint64_t at = sector * 512;
  if (at < in->size) std::memcpy(buffer, in->data + at, in->size - at < 512 ? in->size - at : 512);
  return 512;
}

void Walk(FatVolume* v, uint32_t cluster, int depth) {
  if (depth > 8) return;
  FatDirIterator it{cluster};
  FatDirEntry e;
  for (int n = 0; n < 4096; ++n) {
    const int64_t r = FatListDir(v, &it, &e);
    if (r < 0) return;
    if (e.attributes & kFatAttrDirectory) {
      if (r > 0) Walk(v, static_cast<uint32_t>(r), depth + 1);
      continue;
    }
    int64_t sector = FatClusterToSector(v, static_cast<uint32_t>(r));
    for (uint64_t left = e.size; sector > 0 && left > 0; left -= left < 512 ? left : 512)
      sector = FatNextSector(v, sector);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  FatVolume* v = FatOpen(ReadInput, &in);
  if (!v) return 0;
  FatDirRecord rec;
  if (FatSearchDir(v, 0, "EFI        ", &rec) == 0)
    FatSearchDir(v, FatEntryFirstCluster(rec.entry), "BOOT       ", &rec);
  Walk(v, 0, 0);
  FatClose(v);
  return 0;
}
