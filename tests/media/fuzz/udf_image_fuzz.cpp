// libFuzzer target: any bytes as a UDF image (or, without a usable UDF tree, as an ISO 9660 image
// listed folder by folder), walked as the scan and the extraction walk it (each
// entry checked before libudf uses it, folders met again refused), every file read, and the paths
// the scan asks for looked up.
//
// The input is a list of blocks, each a 4-byte little-endian block number and 2048 bytes (the last
// one may be short); every other block of the image reads as zeros. That keeps the inputs small
// while the UDF structures still lie where they must (the anchor at block 256).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "media/iso_image_source.h"
#include "support/fuzz_scratch.h"

namespace {

constexpr uint32_t kMaxBlocks = 4096;

const std::string& ImagePath() {
  static const std::string path = fuzzsupport::ScratchPath("udf-fuzz") + ".iso";
  return path;
}

bool WriteImage(const uint8_t* data, size_t size) {
  const int fd = ::open(ImagePath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  uint32_t last = 257;
  bool ok = true;
  for (size_t at = 0; ok && at + 4 < size; at += 4 + kIsoBlockSize) {
    uint32_t block;
    std::memcpy(&block, data + at, 4);
    block %= kMaxBlocks;
    const size_t n = size - at - 4 < kIsoBlockSize ? size - at - 4 : kIsoBlockSize;
    ok = ::pwrite(fd, data + at + 4, n, static_cast<off_t>(block) * kIsoBlockSize) == static_cast<ssize_t>(n);
    if (block + 1 > last) last = block + 1;
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(last) * kIsoBlockSize) == 0;
  ::close(fd);
  return ok;
}

struct Walk {
  std::set<uint64_t> folders;
  std::string buffer = std::string(16 * kIsoBlockSize, '\0');
  int entries = 0;

  void Folder(udf_dirent_t* dir, size_t pathLength) {
    struct Holder {
      udf_dirent_t* d;
      ~Holder() {
        if (d) udf_dirent_free(d);
      }
    } hold{dir};
    if (pathLength > 260) return;
    while ((hold.d = udf_readdir(hold.d)) != nullptr) {
      if (++entries > 10000 || !UdfEntryIsSound(hold.d)) return;
      const char* name = udf_get_filename(hold.d);
      if (!name) return;
      const size_t length = pathLength + 1 + std::strlen(name);
      if (udf_is_dir(hold.d)) {
        if (!*name) continue;
        if (!folders.insert(UdfEntryLocation(hold.d)).second) return;
        udf_dirent_t* sub = udf_opendir(hold.d);
        if (!sub) continue;
        if (!UdfFolderIsSound(sub)) {
          udf_dirent_free(sub);
          return;
        }
        Folder(sub, length);
        continue;
      }
      const uint64_t size = udf_get_file_length(hold.d);
      IsoFileReader reader(hold.d, size);
      for (uint64_t left = size; left > 0;) {
        const int64_t got = reader.Read(buffer.data(), 16);
        if (got <= 0) break;
        left -= static_cast<uint64_t>(got) < left ? static_cast<uint64_t>(got) : left;
      }
    }
  }
};

// The ISO 9660 road (plain, Joliet or Rock Ridge names) of an image without a usable UDF tree.
void Iso9660Folder(const IsoImageSource& source, const std::string& path, int depth, int* entries) {
  std::vector<IsoDirEntry> list;
  if (depth > 8 || !source.ListIso9660(path, list)) return;
  for (const IsoDirEntry& e : list) {
    if (++*entries > 10000) return;
    if (e.isDir && e.name != "." && e.name != ".." && e.name.find('/') == std::string::npos)
      Iso9660Folder(source, path + "/" + e.name, depth + 1, entries);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteImage(data, size)) return 0;
  IsoImageSource source;
  if (!source.Open(ImagePath())) return 0;
  if (!source.IsUdf()) {
    int entries = 0;
    Iso9660Folder(source, "", 0, &entries);
    return 0;
  }
  Walk walk;
  if (udf_dirent_t* top = source.OpenUdfRoot()) walk.Folder(top, 0);
  std::string bytes;
  for (const char* path : {"/sources/boot.wim", "/efi/boot/bootx64.efi", "/i386/txtsetup.sif", "/.config/config.xml"})
    source.ReadFile(path, &bytes, 1 << 20);
  return 0;
}
