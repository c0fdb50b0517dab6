#pragma once
// Disk images with one partition for the boot-code tests: made and formatted by Debian's tools
// (sfdisk, mkfs.fat, mkntfs), files put on them with mtools or ntfscp.
#include <cstdint>
#include <string>

namespace testsupport {

enum class TestFs { Fat16, Fat32, Ntfs };

struct BootDiskPlan {
  uint64_t sizeMiB = 128;
  uint64_t partitionStart = 1 << 20;  // bytes
  TestFs fs = TestFs::Fat32;
  int mkfsClusterBytes = 0;  // 0: the tool's default
  bool active = true;
};

// A sparse image with an MBR table holding one partition from partitionStart to the end, of the
// type that suits the file system, formatted with it. False (with `error` set) when a tool failed.
bool MakeBootDisk(const std::string& image, const BootDiskPlan& plan, std::string* error);
// Copies a host file to the root folder of the disk's partition under `name`.
bool CopyToBootDisk(const std::string& image, const BootDiskPlan& plan, const std::string& file,
                    const std::string& name, std::string* error);
// Copies the files and folders below a host folder into the root folder of the disk's partition
// (NTFS through an ntfs-3g mount below `scratch`).
bool CopyTreeToBootDisk(const std::string& image, const BootDiskPlan& plan, const std::string& folder,
                        const std::string& scratch, std::string* error);
// Puts `count` small files ("F0001.TXT", ...) in the root folder, so that the folder outgrows its
// first cluster (FAT) or the index root of its record (NTFS).
bool FillBootDiskRoot(const std::string& image, const BootDiskPlan& plan, int count, const std::string& scratch,
                      std::string* error);
// The "fsck -n"-style check of the partition's file system; true when it found nothing to mend.
bool CheckBootDisk(const std::string& image, const BootDiskPlan& plan, std::string* output);

}  // namespace testsupport
