#pragma once
// One tree written twice, through a volume writer and into a host folder, so that the volume read
// back by its referee can be compared with the host folder by diff -r.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "disk/volume_writer.h"
#include "platform/last_error.h"
#include "platform/text_encoding.h"
#include "support/test_support.h"

namespace testsupport {

inline std::u16string WideOf(const std::string& utf8) {
  std::u16string out;
  platform::MultiByteToUtf16(platform::kCodePageUtf8, utf8.data(), utf8.size(), &out);
  return out;
}

// Bytes that differ from file to file and from one 4 KiB block to the next.
inline std::string PatternBytes(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
  return s;
}

struct TwoTrees {
  VolumeWriter* volume;
  std::string host;

  void Folder(const std::string& path) {
    ASSERT_TRUE(volume->CreateFolder(WideOf(path))) << path << " " << platform::GetLastError();
    std::filesystem::create_directories(host + "/" + path);
  }
  // Written in pieces of `piece` bytes with room for `allocation` bytes made first.
  void File(const std::string& path, const std::string& bytes, uint64_t allocation, size_t piece = 65536) {
    const int id = volume->CreateFile(WideOf(path), allocation, false);
    ASSERT_GE(id, 0) << path << " " << platform::GetLastError();
    for (size_t at = 0; at < bytes.size(); at += piece)
      ASSERT_TRUE(volume->Write(id, at, bytes.data() + at, std::min(piece, bytes.size() - at))) << path;
    ASSERT_TRUE(volume->CloseFile(id));
    WriteFileBytes(host + "/" + path, bytes);
  }

  // The loaders and localised names of a PE stick: nested folders, 8.3 and long names in several
  // scripts, a file that grows past the room made for it and one that uses less (1 MiB made for it).
  void PeLikeTree() {
    Folder("efi");
    Folder("efi/boot");
    File("efi/boot/bootx64.efi", PatternBytes(300000, 1), 300000);
    File("bootmgr", PatternBytes(4096, 2), 4096);
    File("BOOTMGR.EFI", PatternBytes(4097, 3), 4097);
    File("README.TXT", "", 0);
    Folder("\xe4\xb8\xad\xe6\x96\x87\xe7\x9b\xae\xe5\xbd\x95");  // 中文目录
    File("\xe4\xb8\xad\xe6\x96\x87\xe7\x9b\xae\xe5\xbd\x95/\xe8\xaf\xb4\xe6\x98\x8e\xe6\x96\x87\xe4\xbb\xb6.txt",
         PatternBytes(1234, 4), 1234);
    Folder("sources");
    Folder("sources/de-de");
    File(
        "sources/de-de/\xc3\x9c"
        "bersetzung f\xc3\xbcr Ger\xc3\xa4te.mui",
        PatternBytes(70000, 5), 10000, 4096);
    File("sources/caf\xc3\xa9 cr\xc3\xa8me.txt", PatternBytes(5000, 6), 1 << 20);
  }
};

}  // namespace testsupport
