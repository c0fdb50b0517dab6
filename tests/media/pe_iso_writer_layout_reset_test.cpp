// The USB job's layout reset over an in-memory drive: the head and tail sectors that hold partition
// tables are zeroed, write failures are retried and reported, and the layout is left without a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "base/error_status.h"
#include "disk/disk_model.h"
#include "formats/partition_table.h"
#include "media/pe_iso_writer.h"
#include "platform/drive_device.h"
#include "platform/last_error.h"
#include "support/log_capture.h"

using namespace testsupport;

namespace {

// An in-memory disk whose writes can fail at chosen sectors.
struct MemoryDisk {
  // A 512-byte sector size over 4096 sectors gives a 2 MiB drive, so the last 128 sectors are 3968
  // to 4095.
  uint32_t sectorSize = 512;
  uint64_t sectors = 4096;
  std::vector<uint8_t> bytes;
  // Only the sector a write starts in is looked up, so a write that starts before a failing sector
  // and runs over it still succeeds; each failed write uses up one count.
  std::map<uint64_t, int> failures;  // sector -> failing writes left
  // With this set, a failing write returns true but reports only half of its length as done, so
  // the caller has to notice the short count itself.
  bool shortWrite = false;
  // The starting sector of each successful write, in the order the writes came.
  std::vector<uint64_t> written;

  // Refills every byte with 0xAB on each call, so any zero byte found later came from a write; the
  // callbacks capture this object, so it must outlive the handle.
  platform::DriveHandle Open() {
    bytes.assign(sectorSize * sectors, 0xAB);
    platform::DriveCallbacks cb;
    cb.size = bytes.size();
    cb.sectorSize = sectorSize;
    // Reads always report the full length and copy straight from the buffer at the byte position.
    cb.read = [this](uint64_t pos, void* buf, uint32_t len, uint32_t* done) {
      std::memcpy(buf, &bytes[pos], len);
      *done = len;
      return true;
    };
    cb.write = [this](uint64_t pos, const void* data, uint32_t len, uint32_t* done) {
      // Byte position to sector, e.g. pos 2560 with 512-byte sectors gives sector 5.
      const uint64_t s = pos / sectorSize;
      auto it = failures.find(s);
      if (it != failures.end() && it->second > 0) {
        --it->second;
        if (shortWrite) {
          *done = len / 2;
          return true;
        }
        *done = 0;
        // The error is set before returning false so the caller's failure path can read it.
        platform::SetLastError(ERROR_WRITE_FAULT);
        return false;
      }
      std::memcpy(&bytes[pos], data, len);
      written.push_back(s);
      *done = len;
      return true;
    };
    return platform::OpenCallbackDrive(cb);
  }
  // True only if every byte of sector s is zero; s must be below `sectors`.
  bool Zero(uint64_t s) const {
    for (uint32_t i = 0; i < sectorSize; ++i)
      if (bytes[s * sectorSize + i]) return false;
    return true;
  }
};

}  // namespace

// Expected head counts per case: a first data sector of 63 zeroes sectors 0 to 62, 2048 is held to
// 128, and a large FAT32 volume raises that limit to 2176. A first data sector of 1 still zeroes
// 128, so a tiny value does not shrink the head.
TEST(PEIsoWriterLayoutReset, HeadAndTailSectors) {
  struct Case {
    const char* what;
    uint32_t firstDataSector;
    bool largeFat32;
    uint64_t head;
  };
  const std::vector<Case> cases = {
      {"first data sector below the limit", 63, false, 63},
      {"limit of 128", 2048, false, 128},
      {"large FAT32 limit of 2176", 4096, true, 2176},
      {"tiny first data sector takes the limit", 1, false, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk mem;
    auto h = mem.Open();
    Disk disk(60);
    disk.sectorSize = mem.sectorSize;
    disk.diskSize = mem.bytes.size();
    disk.firstDataSector = c.firstDataSector;
    ASSERT_TRUE(ZeroPartitionTableSectors(h, &disk, c.largeFat32));
    platform::CloseDrive(h);
    for (uint64_t s = 0; s < mem.sectors; ++s) {
      // Sector s must be zero exactly when it is in the head or in the last 128 sectors; every
      // sector between keeps the fill.
      const bool expectZero = s < c.head || s >= mem.sectors - 128;
      ASSERT_EQ(mem.Zero(s), expectZero) << "sector " << s;
    }
  }
}

// Each head or tail sector is written up to three times, and between tries the job asks
// searchHolders for a wait and sleeps for it.
TEST(PEIsoWriterLayoutReset, WriteFailuresInHeadAndTail) {
  struct Case {
    const char* what;
    uint64_t sector;
    int failures;
    bool shortWrite;
    bool ok;
    uint32_t lastWriteError;
  };
  const std::vector<Case> cases = {
      {"head sector recovers on the third try", 5, 2, false, true, 0},
      {"head sector fails three times", 5, 3, false, false, 0xC003001D},
      {"short head write", 0, 3, true, false, 0xC003001D},
      {"tail failure is best effort", 4000, 3, false, true, 0xC003001D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk mem;
    // Two failures let the third try succeed; three use up every try.
    mem.failures[c.sector] = c.failures;
    mem.shortWrite = c.shortWrite;
    auto h = mem.Open();
    Disk disk(60);
    disk.sectorSize = 512;
    disk.diskSize = mem.bytes.size();
    disk.firstDataSector = 2048;
    int waits = 0;
    PEIsoWriterSteps steps;
    // Each call stands for one wait between tries; the 7 ms it returns must reach the sleep step
    // unchanged.
    steps.searchHolders = [&](Disk*, uint32_t budget) {
      EXPECT_EQ(budget, 5000u);
      ++waits;
      return 7u;
    };
    steps.sleep = [](uint32_t ms) { EXPECT_EQ(ms, 7u); };
    SetPEIsoWriterSteps(steps);
    // Cleared so that only this run's error can match the expected value.
    LastWriteError = 0;
    LogCapture log;
    EXPECT_EQ(ZeroPartitionTableSectors(h, &disk, false), c.ok);
    ResetPEIsoWriterSteps();
    platform::CloseDrive(h);
    // At most two waits fit between three tries, so three failures still give two waits.
    EXPECT_EQ(waits, std::min(c.failures, 2));
    // A failed head sector ends the reset at once: the sector after it keeps its 0xAB fill.
    if (!c.ok) {
      EXPECT_EQ(LastWriteError.load(), c.lastWriteError);
      // The reset stops at the failing head sector.
      EXPECT_FALSE(mem.Zero(c.sector + 1));
    }
    // Three plain failures log one line per failed try, whether they hit the head or the
    // best-effort tail; the short-write case is left out of this count.
    if (c.failures == 3 && !c.shortWrite) {
      EXPECT_EQ(LastWriteError.load(), c.lastWriteError);
      EXPECT_EQ(log.Count("write sectors error at position "), 3);
    }
  }
}

TEST(PEIsoWriterLayoutReset, DeleteLayoutLeavesNoTable) {
  MemoryDisk mem;
  auto h = mem.Open();
  formats::DriveLayout mbr;
  mbr.style = formats::LayoutStyle::Mbr;
  mbr.mbrSignature = 0x12345678;
  formats::LayoutEntry e;
  // A partition at 1 MiB with a length of 512 KiB ends at 1.5 MiB, inside the 2 MiB drive.
  e.startingOffset = 1048576;
  e.partitionLength = 512 * 1024;
  e.mbrType = 0x0C;
  e.partitionNumber = 1;
  mbr.entries.push_back(e);
  // The MBR goes through the callback drive's write, so mem.bytes then holds a real table to
  // delete.
  ASSERT_TRUE(platform::SetDriveLayout(h, mbr));
  formats::DriveLayout read;
  ASSERT_TRUE(platform::GetDriveLayout(h, &read));
  ASSERT_EQ(read.style, formats::LayoutStyle::Mbr);
  EXPECT_TRUE(DeleteDriveLayout(h));
  ASSERT_TRUE(platform::GetDriveLayout(h, &read));
  EXPECT_EQ(read.style, formats::LayoutStyle::Raw);
  // The boot code area in front of the table stays.
  EXPECT_EQ(mem.bytes[0], 0xAB);
  EXPECT_EQ(mem.bytes[510], 0);
  platform::CloseDrive(h);
}
