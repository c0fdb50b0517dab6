// Sector I/O boundary arithmetic and failure handling over an injected device.
#include "disk/sector_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/error_status.h"
#include "disk/disk_model.h"
#include "platform/last_error.h"

namespace {

// An in-memory disk whose reads and writes can be cut short or fail.
struct FakeDevice {
  // Backing store of the fake disk; reads and writes index it directly by byte position.
  std::vector<uint8_t> bytes;
  // Subtracted from what each read would otherwise return, floored at zero, so a read near the end
  // can come back empty.
  int64_t shortReadBy = 0;  // bytes fewer than asked on every read
  bool failWrite = false;
  // When set, writes report success yet leave `*done` at zero and change nothing.
  bool zeroWrite = false;
  // Each write is recorded before its outcome is decided, so failed and empty writes still count
  // as attempts.
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // position, length
  std::vector<std::pair<uint64_t, uint32_t>> reads;

  explicit FakeDevice(size_t size) : bytes(size) {
    // A position-dependent pattern (wrapping modulo 256), so a byte copied from the wrong offset
    // or left stale shows up in comparisons.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  platform::DriveHandle Open(uint32_t sectorSize = 512) {
    platform::DriveCallbacks cb;
    cb.size = bytes.size();
    cb.sectorSize = sectorSize;
    cb.read = [this](uint64_t pos, void* buf, uint32_t len, uint32_t* done) {
      reads.emplace_back(pos, len);
      // A position at or past the end leaves nothing available instead of underflowing.
      uint64_t avail = pos < bytes.size() ? bytes.size() - pos : 0;
      uint64_t n = std::min<uint64_t>(len, avail);
      n = n > static_cast<uint64_t>(shortReadBy) ? n - shortReadBy : 0;
      // Only the first `n` bytes of the caller's buffer are filled; the rest keep whatever they
      // held, which the short-read test relies on.
      std::memcpy(buf, bytes.data() + pos, n);
      *done = static_cast<uint32_t>(n);
      return true;
    };
    cb.write = [this](uint64_t pos, const void* data, uint32_t len, uint32_t* done) {
      writes.emplace_back(pos, len);
      *done = 0;
      if (failWrite) {
        // The error is set before returning false, so the code under test can pick it up as the
        // cause.
        platform::SetLastError(ERROR_WRITE_PROTECT);
        return false;
      }
      if (zeroWrite) return true;
      std::memcpy(bytes.data() + pos, data, len);
      *done = len;
      return true;
    };
    return platform::OpenCallbackDrive(cb);
  }
};

struct Context {
  // The constructor argument plays no part in these tests; only the sector size and `over1TiB` are
  // read.
  Disk disk{63};  // no such disk: only the fields below matter
  SectorIoContext ctx;
  explicit Context(platform::DriveHandle h, uint32_t sectorSize = 512, bool over1TiB = false) {
    disk.sectorSize = sectorSize;
    disk.over1TiB = over1TiB;
    ctx.drive = h;
    ctx.disk = &disk;
  }
};

}  // namespace

TEST(SectorIo, RequestsOverFourGiBAreRefusedWithoutTouchingTheDevice) {
  FakeDevice dev(64 * 1024);
  auto h = dev.Open();
  Context c(h);
  std::vector<uint8_t> buf(16);
  // 4096-byte sectors times 1048576 sectors is exactly 2^32 bytes, one past what a 32-bit length
  // can carry.
  EXPECT_EQ(WriteSectors(&c.ctx, 4096, 0, 1048576, buf.data()), -1);  // exactly 4 GiB
  EXPECT_EQ(ReadSectors(&c.ctx, 4096, 0, 1048576, buf.data()), -1);
  // 512 times (UINT64_MAX / 256) overflows 64 bits, so a check on the wrapped product alone would
  // let it through.
  EXPECT_EQ(WriteSectors(&c.ctx, 512, 0, UINT64_MAX / 256, buf.data()), -1);  // product would wrap
  EXPECT_TRUE(dev.writes.empty());
  EXPECT_TRUE(dev.reads.empty());
  platform::CloseDrive(h);
}

TEST(SectorIo, WriteOutcomesAndLastWriteError) {
  struct Case {
    const char* what;
    bool fail, zero, over1TiB;
    int64_t result;
    uint32_t lastWriteError;
  };
  // Each case has exactly one device write; the expected `LastWriteError` values come from the
  // write path itself, not from the fake.
  const Case cases[] = {
      {"complete", false, false, false, 1024, 0},
      {"failed", true, false, false, -1, 0xC0030013},
      {"nothing written", false, true, false, -1, 0xC003001D},
      {"nothing written on a disk over 1 TiB", false, true, true, -1, 0xC003001D},
  };
  for (const auto& k : cases) {
    FakeDevice dev(8192);
    dev.failWrite = k.fail;
    dev.zeroWrite = k.zero;
    auto h = dev.Open();
    Context c(h, 512, k.over1TiB);
    std::vector<uint8_t> data(1024, 0xAB);
    // A sentinel value, so the test sees whether each outcome overwrites the global, including
    // clearing it to zero on success.
    LastWriteError = 0x12345678;
    EXPECT_EQ(WriteSectors(&c.ctx, 512, 3, 2, data.data()), k.result) << k.what;
    EXPECT_EQ(LastWriteError.load(), k.lastWriteError) << k.what;
    ASSERT_EQ(dev.writes.size(), 1u) << k.what;
    // Sector 3 of 512 bytes starts at byte 1536.
    EXPECT_EQ(dev.writes[0].first, 3u * 512) << k.what;
    platform::CloseDrive(h);
  }
  LastWriteError = 0;
}

TEST(SectorIo, CoveringSectorsOfByteRanges) {
  struct Case {
    uint64_t partitionOffset, offset, length;
    uint32_t sectorSize;
    bool accepted;
    uint64_t firstByte, bytes;  // the covering sectors as read
  };
  // The covering read runs from the start of the first touched sector to the end of the last, e.g.
  // offset 510 length 4 touches bytes 510..513, so sectors 0 and 1, 1024 bytes from 0; at most 64
  // sectors (32 KiB) are accepted.
  const Case cases[] = {
      {0, 512, 32256, 512, true, 512, 63 * 512},  // sectors 1 to 63
      {0, 512, 32768, 512, true, 512, 64 * 512},  // exactly 32 KiB
      {0, 512, 32769, 512, false, 0, 0},          // 65 sectors
      {0, 3, 8, 512, true, 0, 512},               // inside sector 0
      {0, 510, 4, 512, true, 0, 1024},            // straddles two sectors
      {1024, 3, 8, 512, true, 1024, 512},         // the partition offset moves it
      {0, 4094, 2, 4096, true, 0, 4096},
      {0, 0, 0x100000000ull, 512, false, 0, 0},  // longer than 32 bits
  };
  for (const auto& k : cases) {
    FakeDevice dev(1 << 20);
    auto h = dev.Open(k.sectorSize);
    Context c(h, k.sectorSize);
    c.ctx.partitionOffset = k.partitionOffset;
    // Capped at 64 KiB, since the refused cases never copy into it.
    std::vector<uint8_t> out(std::min<uint64_t>(k.length, 1 << 16));
    bool ok = ReadPartitionBytes(&c.ctx, k.offset, out.data(), k.length);
    EXPECT_EQ(ok, k.accepted) << k.offset << "+" << k.length;
    if (k.accepted) {
      ASSERT_EQ(dev.reads.size(), 1u);
      EXPECT_EQ(dev.reads[0].first, k.firstByte);
      EXPECT_EQ(dev.reads[0].second, k.bytes);
      // The bytes handed back must be the exact slice at partition offset plus offset, not the
      // whole covering sector.
      EXPECT_EQ(0, std::memcmp(out.data(), dev.bytes.data() + k.partitionOffset + k.offset, k.length));
    } else {
      EXPECT_TRUE(dev.reads.empty());
    }
    platform::CloseDrive(h);
  }
}

TEST(SectorIo, ReadModifyWriteKeepsEveryOtherByte) {
  FakeDevice dev(8192);
  const auto before = dev.bytes;
  auto h = dev.Open();
  Context c(h);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  // Bytes 509..514 straddle sectors 0 and 1, so the expected single write covers 1024 bytes from
  // byte 0 after reading them in.
  ASSERT_TRUE(WritePartitionBytes(&c.ctx, 509, data, sizeof data, AllocSectorBuffer()));
  ASSERT_EQ(dev.writes.size(), 1u);
  EXPECT_EQ(dev.writes[0], std::make_pair(uint64_t{0}, 1024u));
  for (size_t i = 0; i < dev.bytes.size(); ++i) {
    if (i >= 509 && i < 515)
      EXPECT_EQ(dev.bytes[i], data[i - 509]);
    else
      ASSERT_EQ(dev.bytes[i], before[i]) << i;
  }
  platform::CloseDrive(h);
}

TEST(SectorIo, ShortReadsNeverCopyOrWriteBackStaleBytes) {
  FakeDevice dev(8192);
  // A 1024-byte request returns 924 bytes, which must fail the byte-range helpers rather than use
  // the unread tail.
  dev.shortReadBy = 100;
  auto h = dev.Open();
  Context c(h);
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_FALSE(ReadPartitionBytes(&c.ctx, 3, out, sizeof out));
  EXPECT_EQ(out[0], 0xEE);
  const uint8_t data[2] = {9, 9};
  EXPECT_FALSE(WritePartitionBytes(&c.ctx, 3, data, 2, AllocSectorBuffer()));
  EXPECT_TRUE(dev.writes.empty());
  // `ReadSectors` itself passes the short count through instead of failing.
  EXPECT_EQ(ReadSectors(&c.ctx, 512, 0, 2, std::vector<uint8_t>(1024).data()), 1024 - 100);
  platform::CloseDrive(h);
}

TEST(SectorIo, BootMarkers) {
  for (uint32_t ss : {512u, 4096u}) {
    FakeDevice dev(4 * ss);
    const auto before = dev.bytes;
    auto h = dev.Open(ss);
    Context c(h, ss);
    ASSERT_TRUE(WriteBootMarker(&c.ctx));
    // One write per 512-byte block of the first sector: one for 512-byte sectors, eight for 4096.
    EXPECT_EQ(dev.writes.size(), ss / 512);
    for (size_t i = 0; i < dev.bytes.size(); ++i) {
      // The marker bytes 0x55, 0xAA sit at offsets 510 and 511 of every 512-byte block within the
      // first sector only.
      bool marker = i < ss && (i % 512 == 510 || i % 512 == 511);
      if (marker)
        EXPECT_EQ(dev.bytes[i], i % 2 ? 0xAA : 0x55) << i;
      else
        ASSERT_EQ(dev.bytes[i], before[i]) << i;
    }
    platform::CloseDrive(h);
  }
}

TEST(SectorIo, SectorBuffersAreAligned) {
  void* p = AllocSectorBuffer();
  ASSERT_NE(p, nullptr);
  // 4096 covers the largest sector size used here, so the buffer suits both 512- and 4096-byte
  // sectors.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  FreeSectorBuffer(p);
}
