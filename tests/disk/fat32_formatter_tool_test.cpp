// The program's own FAT32 formatter on partitions of sparse images behind loop devices, read back
// by fsck.fat, minfo, blkid and mtools; its failures, each with its status.
#include "disk/fat32_formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "platform/last_error.h"
#include "support/format_fixture.h"
#include "support/log_capture.h"
#include "support/progress_recorder.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// Loop devices need root, and all five tools are run as shell commands below; if any is missing
// the tests are skipped.
bool HaveReferees() {
  return IsRoot() && HaveTool("sfdisk") && HaveTool("fsck.fat") && HaveTool("minfo") && HaveTool("mcopy") &&
         HaveTool("blkid");
}

// A field of minfo's output: the line "name: value" or "name=value", quotes taken off.
std::string MinfoField(const std::string& out, const std::string& name) {
  // Returns the value from the first line where name is followed directly by ':' or '='; a longer
  // field that only starts with name is skipped, and a missing field yields "" so the comparison
  // that follows fails.
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size()) continue;
    if (line[name.size()] != ':' && line[name.size()] != '=') continue;
    std::string value = line.substr(name.size() + 1);
    // Only one leading space is removed; trailing spaces stay, which the padded label and type
    // checks below depend on.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

struct SizeCase {
  const char* what;
  uint64_t diskBytes;
  uint32_t sectorSize;
  uint32_t clusterSize;  // asked for; 0 default
  uint32_t expectedClusterSize;
  uint32_t flags;  // 0x20000: no partition boot record
};

}  // namespace

TEST(FormatLargeFat32, VolumesOfSeveralSizesPassTheReferees) {
  if (!HaveReferees()) GTEST_SKIP() << "needs root, sfdisk, dosfstools, mtools and blkid";
  // recordWritten is true only for flags 0 with 512-byte sectors, so only the 4096-byte case with
  // a boot record asked for logs "No FAT32 boot code was written"; the 0x20000 cases log neither
  // message.
  const std::vector<SizeCase> cases = {
      {"small volume, default clusters, boot record", 300ull << 20, 512, 0, 4096, 0},
      {"over 32 GiB, never 1 KiB clusters", (32ull << 30) + (4ull << 20), 512, 0, 32768, 0x20000},
      // The records' code reads 512-byte sectors: none is written, and the format still succeeds.
      {"4096-byte sectors, boot record asked for", 1ull << 30, 4096, 0, 4096, 0},
      {"explicit 64 KiB clusters", 20ull << 30, 512, 65536, 65536, 0x20000},
      {"near the largest FAT32 volume, boot record", (2ull << 40) - (1ull << 20), 512, 0, 32768, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartitionedLoopDisk loop(c.diskBytes, 1 << 20, c.sectorSize == 512 ? 0 : c.sectorSize);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    disk.fileSystemKind = 1;
    // ErrorStatus is global, and a successful format must leave it at 0.
    ErrorStatus = 0;
    ProgressRecorder progress;
    LogCapture log;
    ASSERT_TRUE(
        FormatLargeFat32(&disk, loop.partitionOffset(), c.clusterSize, "FAT32", u"Zz data 1", c.flags, &progress));
    EXPECT_EQ(ErrorStatus, 0u);
    EXPECT_EQ(log.Count("Format completed."), 1);
    EXPECT_EQ(log.Count("Could not write partition boot record"), 0);
    const bool recordWritten = c.flags == 0 && c.sectorSize == 512;
    EXPECT_EQ(log.Count("No FAT32 boot code was written"), c.flags == 0 && !recordWritten ? 1 : 0);
    const auto percents = progress.percents();
    ASSERT_FALSE(percents.empty());
    // The first progress report has id 115 and 0%, the percentages never go down, and none reaches
    // 100.
    EXPECT_EQ(progress.ids().front(), 115u);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_LT(percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

    const std::string dev = ShellQuote(loop.volumeDevice());
    CommandResult fsck = testsupport::Run("fsck.fat -n " + dev);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    // "abel" matches both "Label" and "label", so any label message from fsck fails the check.
    EXPECT_EQ(fsck.output.find("abel"), std::string::npos) << fsck.output;

    // Partition sectors at the tested size; the same count is passed to ComputeFat32Layout below,
    // so the FAT length written to disk must match the layout arithmetic.
    const uint64_t totalSectors = loop.partitionBytes() / c.sectorSize;
    CommandResult info = testsupport::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + dev + " ::");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_EQ(MinfoField(info.output, "sector size"), std::to_string(c.sectorSize) + " bytes");
    EXPECT_EQ(MinfoField(info.output, "cluster size"),
              std::to_string(c.expectedClusterSize / c.sectorSize) + " sectors");
    // 32 reserved sectors, two FATs, root in cluster 2, FSInfo in sector 1 and the boot copy in
    // sector 6 are fixed values of the formatter, whatever the size.
    EXPECT_EQ(MinfoField(info.output, "reserved (boot) sectors"), "32");
    EXPECT_EQ(MinfoField(info.output, "fats"), "2");
    EXPECT_EQ(MinfoField(info.output, "banner"), "MSWIN4.1");
    EXPECT_EQ(MinfoField(info.output, "media descriptor byte"), "0xf8");
    EXPECT_EQ(MinfoField(info.output, "sectors per track"), "63");
    EXPECT_EQ(MinfoField(info.output, "heads"), "255");
    // The 1 MiB partition offset counted in sectors: 2048 at 512 bytes, 256 at 4096.
    EXPECT_EQ(MinfoField(info.output, "hidden sectors"), std::to_string((1u << 20) / c.sectorSize));
    EXPECT_EQ(MinfoField(info.output, "big size"), std::to_string(totalSectors) + " sectors");
    Fat32Layout layout;
    ASSERT_EQ(ComputeFat32Layout(static_cast<uint32_t>(totalSectors), c.sectorSize,
                                 c.expectedClusterSize / c.sectorSize, &layout),
              Fat32LayoutResult::kOk);
    EXPECT_EQ(MinfoField(info.output, "Big fatlen"), std::to_string(layout.fatSectors));
    EXPECT_EQ(MinfoField(info.output, "rootCluster"), "2");
    EXPECT_EQ(MinfoField(info.output, "infoSector location"), "1");
    EXPECT_EQ(MinfoField(info.output, "signature"), "0x41615252");
    // The root directory takes one cluster, so every other cluster is free.
    EXPECT_EQ(MinfoField(info.output, "free clusters"), std::to_string(layout.clusterCount - 1));
    // Only the length is checked because the serial comes from the clock at the time of
    // formatting.
    EXPECT_EQ(MinfoField(info.output, "serial number").size(), 8u);
    EXPECT_EQ(MinfoField(info.output, "backup boot sector"), "6");
    EXPECT_EQ(MinfoField(info.output, "physical drive id"), "0x80");
    // The label is upper-cased and padded to 11 characters; the type is padded to 8.
    EXPECT_EQ(MinfoField(info.output, "disk label"), "ZZ DATA 1  ");
    EXPECT_EQ(MinfoField(info.output, "disk type"), "FAT32   ");

    CommandResult probe = testsupport::Run("blkid -p -o export " + dev);
    EXPECT_NE(probe.output.find("TYPE=vfat"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("VERSION=FAT32"), std::string::npos) << probe.output;
    // blkid export escapes spaces with a backslash, and the newline makes sure a longer label
    // would not match.
    EXPECT_NE(probe.output.find("LABEL=ZZ\\ DATA\\ 1\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("LABEL_FATBOOT=ZZ\\ DATA\\ 1\n"), std::string::npos) << probe.output;

    // The boot sector and its copy agree, with the marker at the end of a long sector too.
    std::ifstream in(loop.volumeDevice(), std::ios::binary);
    // Sectors 0 to 7: the boot sector and FSInfo at 0 and 1 must match their copies at 6 and 7
    // byte for byte.
    std::vector<char> sectors(8 * c.sectorSize);
    in.read(sectors.data(), static_cast<std::streamsize>(sectors.size()));
    EXPECT_EQ(0, std::memcmp(sectors.data(), sectors.data() + 6 * c.sectorSize, c.sectorSize));
    EXPECT_EQ(0, std::memcmp(sectors.data() + c.sectorSize, sectors.data() + 7 * c.sectorSize, c.sectorSize));
    // The marker is in the last two bytes of the sector, so at 4096-byte sectors it sits at 4094
    // and 4095.
    EXPECT_EQ(static_cast<uint8_t>(sectors[c.sectorSize - 2]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(sectors[c.sectorSize - 1]), 0xAA);
    EXPECT_EQ(0, std::memcmp(sectors.data() + 3, "MSWIN4.1", 8));
    // Boot code follows the parameter block only when the record was asked for and could be written.
    const bool code = std::any_of(sectors.begin() + 0x5A, sectors.begin() + 0x1FE, [](char b) { return b != 0; });
    EXPECT_EQ(code, recordWritten);

    // Files go in and come out the same.
    TempDir dir;
    std::string payload;
    // 300000 bytes cover at least five clusters even at 64 KiB, so the copy crosses cluster
    // boundaries.
    for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 23);
    WriteFileBytes(dir / "in.txt", payload);
    CommandResult put =
        testsupport::Run("MTOOLS_SKIP_CHECK=1 mmd -i " + dev + " ::/folder && MTOOLS_SKIP_CHECK=1 mcopy -i " + dev +
                         " " + ShellQuote(dir / "in.txt") + " ::/folder/data.txt");
    ASSERT_EQ(put.exitCode, 0) << put.output;
    CommandResult get =
        testsupport::Run("MTOOLS_SKIP_CHECK=1 mcopy -i " + dev + " ::/folder/data.txt " + ShellQuote(dir / "out.txt"));
    ASSERT_EQ(get.exitCode, 0) << get.output;
    EXPECT_EQ(ReadFileBytes(dir / "out.txt"), payload);
    // Checked again so the mtools writes are shown to leave a consistent volume.
    fsck = testsupport::Run("fsck.fat -n " + dev);
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
  }
}

TEST(FormatLargeFat32, RefusalsCarryTheirStatus) {
  if (!HaveReferees()) GTEST_SKIP() << "needs root, sfdisk, dosfstools, mtools and blkid";
  struct Case {
    const char* what;
    uint64_t diskBytes;
    uint32_t sectorSize;
    uint32_t clusterSize;
    const char* name;
    uint64_t offset;  // where the formatter is pointed; 0 the partition
    uint32_t status;
    const char* message;
  };
  // Traced sizes: 160 GiB in 512-byte clusters is 335544320 clusters, over 2^28; 1 GiB in 64 KiB
  // clusters is 16384, under 65536; the small disk has 1 MiB before the partition plus 65535
  // sectors, one short of 65536; and 4 MiB lies inside the partition but is not where it starts.
  const std::vector<Case> cases = {
      {"not a FAT name", 64ull << 20, 512, 0, "NTFS", 0, 0xC0030057, nullptr},
      {"no volume at the offset", 64ull << 20, 512, 0, "FAT32", 4 << 20, 0xC0030006, "Invalid logical volume handle\n"},
      {"fewer than 65536 sectors", (1ull << 20) + 65535ull * 512, 512, 0, "FAT32", 0, 0xE0031203,
       "This drive is too small for FAT32 - there must be at least 64K clusters\n"},
      {"cluster above 64 KiB", 1ull << 30, 512, 131072, "FAT32", 0, 0xE0031203,
       "Invalid cluster size 131072 for 512-byte sectors\n"},
      {"cluster below the sector size", 1ull << 30, 4096, 2048, "FAT32", 0, 0xE0031203,
       "Invalid cluster size 2048 for 4096-byte sectors\n"},
      {"too many clusters", 160ull << 30, 512, 512, "FAT32", 0, 0xC0031203,
       "This drive has more than 2^28 clusters, try to specify a larger cluster size or use the default\n"},
      {"too few clusters", 1ull << 30, 512, 65536, "FAT32", 0, 0xC0031203,
       "FAT32 must have at least 65536 clusters, try to specify a smaller cluster size or use the default\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartitionedLoopDisk loop(c.diskBytes, 1 << 20, c.sectorSize == 512 ? 0 : c.sectorSize);
    ASSERT_TRUE(loop.ok());
    Disk disk(loop.number());
    ErrorStatus = 0;
    LogCapture log;
    // Flags 0x20000 skip the partition boot record, and no progress recorder is given.
    EXPECT_FALSE(FormatLargeFat32(&disk, c.offset ? c.offset : loop.partitionOffset(), c.clusterSize, c.name, u"X",
                                  0x20000, nullptr));
    EXPECT_EQ(ErrorStatus, c.status);
    if (c.message) {
      EXPECT_EQ(log.Count(c.message), 1);
    }
    // Nothing was written.
    std::ifstream in(loop.volumeDevice(), std::ios::binary);
    // The first 64 KiB of the partition must read as zeros, so no refusal wrote anything before
    // failing.
    std::vector<char> head(64 * 1024);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(std::count(head.begin(), head.end(), 0), static_cast<long>(head.size()));
  }
  // Reset so the last failed status does not carry into later tests.
  ErrorStatus = 0;
}

TEST(FormatLargeFat32, StopsBeforeWritingWhileTheJobFailed) {
  if (!HaveReferees()) GTEST_SKIP() << "needs root, sfdisk, dosfstools, mtools and blkid";
  PartitionedLoopDisk loop(256ull << 20);
  ASSERT_TRUE(loop.ok());
  Disk disk(loop.number());
  // The job has already failed: the formatter returns false before writing anything and leaves the
  // status as it was.
  ErrorStatus = 0xC0030005;
  EXPECT_FALSE(FormatLargeFat32(&disk, loop.partitionOffset(), 0, "FAT32", u"X", 0x20000, nullptr));
  EXPECT_EQ(ErrorStatus, 0xC0030005u);
  ErrorStatus = 0;
  // fsck still fails because no file system was written.
  EXPECT_NE(testsupport::Run("fsck.fat -n " + ShellQuote(loop.volumeDevice())).exitCode, 0);
}

// Every write is checked: one failing write of each kind fails the format with the write fault, and
// the volume handle is closed on that path too.
TEST(FormatLargeFat32, EveryFailedWriteFailsTheFormat) {
  if (!HaveReferees()) GTEST_SKIP() << "needs root, sfdisk, dosfstools, mtools and blkid";
  PartitionedLoopDisk loop(300ull << 20);
  ASSERT_TRUE(loop.ok());
  ASSERT_EQ(DefaultFat32ClusterSize(loop.partitionBytes(), 512), 4096u);
  const uint64_t volumeBytes = loop.partitionBytes();
  // The default for this size is 4 KiB clusters (8 sectors).
  Fat32Layout layout;
  ASSERT_EQ(ComputeFat32Layout(static_cast<uint32_t>(volumeBytes / 512), 512, 8, &layout), Fat32LayoutResult::kOk);
  // FAT length of this layout, used to place the second FAT right after the first at sector 32 +
  // fat.
  const uint64_t fat = layout.fatSectors;
  struct Case {
    const char* what;
    uint64_t sector;  // the failing write starts here
    uint32_t length;  // and has this length
    const char* message;
  };
  // Each row fails exactly one write, matched by start sector and byte length: a 128-sector write
  // at 0 or 256 is taken to be part of clearing, while single-sector writes at 0, 1, 6, 7 and the
  // first sector of each FAT belong to initialising.
  const std::vector<Case> cases = {
      {"clearing the first block", 0, 128 * 512, "Error clearing reserved sectors\n"},
      {"clearing a later block", 256, 128 * 512, "Error clearing reserved sectors\n"},
      {"boot sector", 0, 512, "Error initializing reserved sectors and FATs\n"},
      {"backup boot sector", 6, 512, "Error initializing reserved sectors and FATs\n"},
      {"FSInfo", 1, 512, "Error initializing reserved sectors and FATs\n"},
      {"backup FSInfo", 7, 512, "Error initializing reserved sectors and FATs\n"},
      {"first FAT", 32, 512, "Error initializing reserved sectors and FATs\n"},
      {"second FAT", 32 + fat, 512, "Error initializing reserved sectors and FATs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own zeroed buffer; the lambdas of the open hook and of the drive hold
    // copies of this shared_ptr, so the weak_ptr expires only when all of them are destroyed.
    auto memory = std::make_shared<std::vector<uint8_t>>(volumeBytes);
    std::weak_ptr<std::vector<uint8_t>> alive = memory;
    {
      DriveAccessHooks hooks;
      // Locking always succeeds, so the chosen write is the only thing that fails.
      hooks.lock = [](DriveHandle) { return true; };
      hooks.open = [memory, c](const std::string&, bool, bool) {
        platform::DriveCallbacks cb;
        cb.size = memory->size();
        cb.read = [memory](uint64_t pos, void* buf, uint32_t len, uint32_t* done) {
          std::memcpy(buf, memory->data() + pos, len);
          *done = len;
          return true;
        };
        cb.write = [memory, c](uint64_t pos, const void* data, uint32_t len, uint32_t* done) {
          *done = 0;
          // Positions are in bytes at 512 per sector; only a write with this exact start and
          // length fails, and every other write lands in the buffer.
          if (pos == c.sector * 512 && len == c.length) {
            // The test expects this last error to come back as status 0xC003001D.
            platform::SetLastError(ERROR_WRITE_FAULT);
            return false;
          }
          std::memcpy(memory->data() + pos, data, len);
          *done = len;
          return true;
        };
        return platform::OpenCallbackDrive(cb);
      };
      // The hooks object is destroyed here, so after this only the installed copy holds the
      // lambdas.
      SetDriveAccessHooks(hooks);
    }
    auto disk = std::make_unique<Disk>(loop.number());
    {
      ErrorStatus = 0;
      LogCapture log;
      EXPECT_FALSE(FormatLargeFat32(disk.get(), loop.partitionOffset(), 0, "FAT32", u"X", 0x20000, nullptr));
      EXPECT_EQ(ErrorStatus, 0xC003001Du);
      EXPECT_EQ(log.Count(c.message), 1);
      EXPECT_EQ(log.Count("Format completed."), 0);
    }
    // Removing the hooks drops the open hook's copy; once memory is reset too, only callbacks of a
    // drive that was never closed could still hold the buffer.
    ResetDriveAccessHooks();
    memory.reset();
    EXPECT_TRUE(alive.expired()) << "the volume handle was left open";
  }
  ErrorStatus = 0;
}
