// The FAT writer on a FAT32 volume held in memory, read back by the program's own FAT reader: long
// names in any script, files in consecutive clusters, growth past the room made, replacement, and
// the volume running full.
#include "disk/fat_volume_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disk/fat32_formatter.h"
#include "formats/little_endian.h"
#include "media/fat_image_reader.h"
#include "media/image_report_run.h"
#include "platform/drive_device.h"
#include "platform/last_error.h"

using formats::PutLe16;
using formats::PutLe32;

namespace {

// An empty FAT32 volume of `sectors` 512-byte sectors, one sector a cluster, the root in cluster 2.
std::string EmptyFat32(uint32_t sectors, uint32_t* clusters) {
  // Builds a FAT32 boot sector for 512-byte sectors and one sector per cluster with the computed
  // FAT length, copies it to sector 6, fills FSInfo in sector 1 with clusterCount - 1 free and a
  // next-free hint of 3, and marks clusters 0 to 2 in both FATs so cluster 2 is an empty root.
  Fat32Layout layout;
  EXPECT_EQ(ComputeFat32Layout(sectors, 512, 1, &layout), Fat32LayoutResult::kOk);
  *clusters = layout.clusterCount;
  std::string image(static_cast<size_t>(sectors) * 512, '\0');
  auto* s = reinterpret_cast<uint8_t*>(image.data());
  std::memcpy(s, "\xEB\x58\x90MSWIN4.1", 11);
  PutLe16(s + 0x0B, 512);
  s[0x0D] = 1;
  PutLe16(s + 0x0E, kFat32ReservedSectors);
  s[0x10] = 2;
  s[0x15] = 0xF8;
  PutLe32(s + 0x20, sectors);
  PutLe32(s + 0x24, layout.fatSectors);
  // Root cluster 2, FSInfo in sector 1 and the backup boot sector at 6.
  PutLe32(s + 0x2C, 2);
  PutLe16(s + 0x30, 1);
  PutLe16(s + 0x32, 6);
  s[0x42] = 0x29;
  std::memcpy(s + 0x47, "NO NAME    FAT32   ", 19);
  s[510] = 0x55;
  s[511] = 0xAA;
  std::memcpy(s + 6 * 512, s, 512);
  uint8_t* info = s + 512;
  // FSInfo signatures at its start, at 0x1E4 and at its end; 0x1E8 holds the free count and 0x1EC
  // the next-free hint.
  PutLe32(info, 0x41615252);
  PutLe32(info + 0x1E4, 0x61417272);
  PutLe32(info + 0x1E8, layout.clusterCount - 1);
  PutLe32(info + 0x1EC, 3);
  PutLe32(info + 0x1FC, 0xAA550000);
  for (uint32_t copy = 0; copy < 2; ++copy) {
    // The two FAT copies come one after the other after the reserved sectors.
    uint8_t* fat = s + (kFat32ReservedSectors + copy * layout.fatSectors) * 512;
    PutLe32(fat, 0x0FFFFFF8);
    PutLe32(fat + 4, 0x0FFFFFFF);
    PutLe32(fat + 8, 0x0FFFFFFF);
  }
  return image;
}

// Reads and writes go straight to the string, and any range that reaches past its end fails with
// done 0; the lambdas keep the pointer, so the string must outlive the handle.
platform::DriveHandle MemoryDrive(std::string* image) {
  platform::DriveCallbacks cb;
  cb.size = image->size();
  cb.read = [image](uint64_t at, void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (at + length > image->size()) return false;
    std::memcpy(buffer, image->data() + at, length);
    *done = length;
    return true;
  };
  cb.write = [image](uint64_t at, const void* data, uint32_t length, uint32_t* done) {
    *done = 0;
    if (at + length > image->size()) return false;
    std::memcpy(image->data() + at, data, length);
    *done = length;
    return true;
  };
  return platform::OpenCallbackDrive(cb);
}

std::string Content(size_t size, int seed) {
  std::string s(size, '\0');
  // Byte i is (i * 31 + seed) mod 256, so files with different seeds differ and any misplaced
  // bytes show up.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// What the reader finds: every file by path ("/" between parts) with its bytes, and whether each
// file's clusters follow one another.
struct ReadBack {
  std::map<std::u16string, std::string> files;
  std::map<std::u16string, bool> consecutive;
  bool ok = true;

  // FatListDir returns -2 at the end, another negative value on failure, and otherwise the entry's
  // first cluster; folders recurse, and a depth past 8 counts as failure.
  void Walk(FatVolume* fat, const std::string& image, uint32_t cluster, const std::u16string& prefix, int depth) {
    FatDirIterator it{cluster};
    FatDirEntry e;
    for (;;) {
      const int64_t r = FatListDir(fat, &it, &e);
      if (r == -2) return;
      if (r < 0 || depth > 8) {
        ok = false;
        return;
      }
      const std::u16string path = prefix + e.name;
      if (e.attributes & kFatAttrDirectory) {
        Walk(fat, image, static_cast<uint32_t>(r), path + u"/", depth + 1);
        continue;
      }
      std::string bytes;
      bool together = true;
      // An empty file has no cluster, so reading starts only when size is nonzero; a next sector
      // of 0 ends the loop.
      int64_t sector = e.size ? FatClusterToSector(fat, static_cast<uint32_t>(r)) : 0;
      while (bytes.size() < e.size && sector > 0) {
        // At most 512 bytes per sector, fewer in the last one.
        bytes.append(image, static_cast<size_t>(sector) * 512, std::min<size_t>(512, e.size - bytes.size()));
        const int64_t next = bytes.size() < e.size ? FatNextSector(fat, sector) : 0;
        // With one sector per cluster, the file is consecutive when each next sector directly
        // follows the one before.
        together = together && (next == 0 || next == sector + 1);
        sector = next;
      }
      files[path] = bytes;
      consecutive[path] = together;
    }
  }
};

}  // namespace

TEST(FatVolumeWriter, TreeReadsBackThroughTheFatReader) {
  uint32_t clusters = 0;
  std::string image = EmptyFat32(140000, &clusters);
  platform::DriveHandle drive = MemoryDrive(&image);
  auto fat = FatVolumeWriter::Open(drive);
  ASSERT_TRUE(fat);
  // Only the root's cluster is in use, so the free space is every other cluster at 512 bytes.
  EXPECT_EQ(fat->FreeBytes(), (clusters - 1) * 512ull);

  std::map<std::u16string, std::string> expected;
  // Reserves `room` bytes, writes in `piece`-sized chunks and closes; `expected` keeps the last
  // bytes written for each path, so a later call with the same path replaces the entry.
  auto file = [&](const std::u16string& path, const std::string& bytes, uint64_t room, size_t piece) {
    const int id = fat->CreateFile(path, room, false);
    ASSERT_GE(id, 0) << platform::GetLastError();
    for (size_t at = 0; at < bytes.size(); at += piece)
      ASSERT_TRUE(fat->Write(id, at, bytes.data() + at, std::min(piece, bytes.size() - at)));
    ASSERT_TRUE(fat->CloseFile(id));
    expected[path] = bytes;
  };
  ASSERT_TRUE(fat->CreateFolder(u"sources"));
  // A backslash also separates path parts, as the forward slashes do in the file paths below.
  ASSERT_TRUE(fat->CreateFolder(u"sources\\zh-cn"));
  ASSERT_TRUE(fat->CreateFolder(u"\u5de5\u5177\u7bb1"));
  file(u"bootmgr", Content(20000, 1), 20000, 4096);
  file(u"sources/zh-cn/\u5b89\u88c5\u7a0b\u5e8f.exe.mui", Content(777, 2), 777, 100);
  file(u"\u5de5\u5177\u7bb1/\u78c1\u76d8\u5206\u533a \u00e9t\u00e9.exe", Content(5000, 3), 0, 333);  // grows as written
  file(u"sources/boot.wim", Content(3000, 4), 100000, 1000);                                         // room given back
  file(u"sources/empty.txt", "", 0, 1);
  for (int i = 0; i < 200; ++i) {
    std::u16string name = u"sources/zh-cn/\u6587\u4ef6 number ";
    for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
    file(name + u".mui", Content(i, i), i, 64);
  }
  // Replaced: the first bytes are gone with their clusters.
  file(u"bootmgr", Content(700, 5), 700, 700);
  ASSERT_TRUE(fat->Finish());
  // The files' clusters and the folders': "sources" and the CJK one take a cluster each, "zh-cn"
  // 38 for its 604 records (202 names of two or three records, ".", "..").
  uint64_t used = 40;
  // Each file takes ceil(size / 512) clusters: the empty file takes none, and the replaced bootmgr
  // counts only its 700 bytes, 2 clusters.
  for (const auto& [path, bytes] : expected) used += (bytes.size() + 511) / 512;
  const uint64_t freeBytes = fat->FreeBytes();
  EXPECT_EQ(freeBytes, (clusters - 1 - used) * 512);
  platform::CloseDrive(drive);

  // The reader parses the raw bytes after the drive is closed, so it sees only what Finish left on
  // the volume.
  FatVolume* reader = FatOpen(ReadSectorFromBytes, &image);
  ASSERT_NE(reader, nullptr);
  ReadBack back;
  back.Walk(reader, image, 0, u"", 0);
  FatClose(reader);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.files.size(), expected.size());
  for (const auto& [path, bytes] : expected) {
    ASSERT_TRUE(back.files.count(path)) << std::string(path.begin(), path.end());
    EXPECT_TRUE(back.files[path] == bytes);
    EXPECT_TRUE(back.consecutive[path]);
  }
  // FSInfo and both FATs agree with the count.
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  // The FSInfo free count at 0x1E8, counted in 512-byte clusters.
  EXPECT_EQ(formats::GetLe32(bytes + 512 + 0x1E8) * 512ull, freeBytes);
  formats::FatBootFields fields;
  ASSERT_TRUE(formats::ReadFatBootSector(bytes, &fields));
  const size_t fatBytes = static_cast<size_t>(fields.fatSectors) * 512;
  const uint8_t* fat1 = bytes + kFat32ReservedSectors * 512;
  EXPECT_EQ(formats::CountFreeFatClusters(fields, fat1, fatBytes) * 512ull, freeBytes);
  // The second FAT starts right after the first and must be an exact copy.
  EXPECT_EQ(std::memcmp(fat1, fat1 + fatBytes, fatBytes), 0);
}

TEST(FatVolumeWriter, FullVolumeAndRefusedNames) {
  uint32_t clusters = 0;
  std::string image = EmptyFat32(70000, &clusters);
  platform::DriveHandle drive = MemoryDrive(&image);
  auto fat = FatVolumeWriter::Open(drive);
  ASSERT_TRUE(fat);
  const uint64_t room = fat->FreeBytes();
  // No room for it: refused at once, nothing taken.
  EXPECT_EQ(fat->CreateFile(u"huge.bin", room + 1, false), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(fat->FreeBytes(), room);
  // Writes that run out of room fail.
  const int id = fat->CreateFile(u"grows.bin", 0, false);
  ASSERT_GE(id, 0);
  const std::string block(1 << 20, 'x');
  bool failed = false;
  // Writes 1 MiB blocks up to and past the free space until one fails.
  for (uint64_t at = 0; at <= room && !failed; at += block.size())
    failed = !fat->Write(id, at, block.data(), block.size());
  EXPECT_TRUE(failed);
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  // Closing still succeeds after a failed write.
  ASSERT_TRUE(fat->CloseFile(id));
  EXPECT_EQ(fat->CreateFile(u"x:y", 0, false), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_NAME);
  // 256 characters is one too many for a name.
  EXPECT_EQ(fat->CreateFile(std::u16string(256, u'n'), 0, false), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_NAME);
  // With the third argument set, an existing name is refused.
  EXPECT_EQ(fat->CreateFile(u"grows.bin", 0, true), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_EXISTS);
  // A path that goes through a file as though it were a folder gives path-not-found.
  EXPECT_EQ(fat->CreateFile(u"GROWS.BIN\\inside", 0, false), -1);
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(fat->Finish());
  platform::CloseDrive(drive);
}
