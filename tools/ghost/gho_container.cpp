/*
 * Images a partition into a container file and writes such an image back. FindUsedSpace reads the
 * boot sector, tries the NTFS parser and then the FAT parser, and turns the allocation bitmap or
 * FAT into sorted, merged byte ranges of space in use; if neither parser accepts the volume, the
 * whole device counts as used. Dump rounds those ranges out to whole blocks and cuts them into
 * chunks of at most kChunkBytes. It then writes a header, then for each chunk a record of offsets,
 * lengths and CRCs followed by the zlib-packed bytes, and finally a trailer. Load checks the same
 * layout in two passes, writing to the target only after every chunk has decoded and matched its
 * CRCs.
 */
#include "gho_container.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ghost {

namespace {

// Little-endian helpers: Get32 joins two Get16 halves, so the bytes 01 02 03 04 read as
// 0x04030201.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
// zlib's crc32 continued from `crc`, so passing an earlier result in extends that CRC over more
// data.
uint32_t Crc(const void* data, size_t length, uint32_t crc = 0) {
  return static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// Adds [offset, offset + length) to sorted, merged ranges (callers add in rising order).
void AddRange(std::vector<std::pair<uint64_t, uint64_t>>* ranges, uint64_t offset, uint64_t length) {
  // A range that starts at or before the end of the last one, touching included, is merged into
  // it: last (0,4096) plus (4096,4096) gives (0,8192).
  if (length == 0) return;
  if (!ranges->empty() && ranges->back().first + ranges->back().second >= offset) {
    auto& last = ranges->back();
    last.second = std::max(last.first + last.second, offset + length) - last.first;
    return;
  }
  ranges->emplace_back(offset, length);
}

bool FatUsed(const Device& d, const uint8_t* boot, UsedSpace* out) {
  // A zero 16-bit sector count or FAT size means the 32-bit field holds the value.
  const uint32_t bps = Get16(boot + 11), spc = boot[13], reserved = Get16(boot + 14), fats = boot[16];
  const uint32_t rootEntries = Get16(boot + 17);
  const uint32_t fatSize = Get16(boot + 22) ? Get16(boot + 22) : Get32(boot + 36);
  const uint64_t total = Get16(boot + 19) ? Get16(boot + 19) : Get32(boot + 32);
  if (Get16(boot + 510) != 0xAA55 || bps < 512 || bps > 4096 || (bps & (bps - 1)) || spc == 0 || (spc & (spc - 1)) ||
      fats == 0 || reserved == 0 || fatSize == 0 || total * bps > d.length)
    return false;
  // Root directory sectors are rounded up: 512 entries of 32 bytes on 512-byte sectors give 32.
  // FAT32 has no fixed root, so this is 0.
  const uint64_t rootSectors = (rootEntries * 32ull + bps - 1) / bps;
  const uint64_t firstData = reserved + static_cast<uint64_t>(fats) * fatSize + rootSectors;
  if (firstData >= total) return false;
  const uint64_t clusters = (total - firstData) / spc;
  // The FAT width follows from the cluster count alone: 3000 clusters give 12 bits, 100000 give
  // 32.
  const int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  if (bits == 32 && clusters > 0x0FFFFFF5) return false;
  out->fileSystem = bits == 32 ? "FAT32" : "FAT";
  // Only the entries of the clusters there are, and a FAT that holds them all; read a piece at a
  // time, so a large FAT32 costs no large buffer.
  const uint64_t entries = clusters + 2;
  // FAT12 packs two entries into three bytes, so 10 entries take (30+1)/2 = 15 bytes.
  const uint64_t fatBytes = bits == 12 ? (entries * 3 + 1) / 2 : entries * static_cast<uint64_t>(bits / 8);
  if (fatBytes > static_cast<uint64_t>(fatSize) * bps) return false;
  const uint64_t fatStart = static_cast<uint64_t>(reserved) * bps;
  // FAT12 and FAT16 fit in one piece that holds the whole FAT. FAT32 is read in kChunkBytes
  // pieces, each aligned to the piece size and clipped at fatBytes.
  const uint32_t pieceBytes = bits == 32 ? kChunkBytes : static_cast<uint32_t>(fatBytes);
  std::vector<uint8_t> piece(pieceBytes);
  uint64_t pieceAt = 0, pieceLength = 0;  // bytes of the FAT held in `piece`
  auto fatByte = [&](uint64_t at, uint8_t* byte) {
    if (at < pieceAt || at >= pieceAt + pieceLength) {
      pieceAt = at / pieceBytes * pieceBytes;
      pieceLength = std::min<uint64_t>(pieceBytes, fatBytes - pieceAt);
      if (!d.read(fatStart + pieceAt, piece.data(), static_cast<uint32_t>(pieceLength))) return false;
    }
    *byte = piece[at - pieceAt];
    return true;
  };
  const uint64_t clusterBytes = static_cast<uint64_t>(spc) * bps;
  // Boot sector, reserved sectors, every FAT copy and the fixed root directory are always kept.
  AddRange(&out->ranges, 0, firstData * bps);
  for (uint64_t n = 2; n < entries; ++n) {
    // A FAT12 entry n starts at byte n + n/2. Entry 3 starts at byte 4 and, being odd, takes the
    // upper 12 bits of that 16-bit word; entry 2 starts at byte 3 and takes the lower 12.
    const uint64_t at = bits == 12 ? n + n / 2 : n * (bits / 8);
    uint8_t b[4] = {};
    for (int i = 0; i < (bits == 32 ? 4 : 2); ++i)
      if (!fatByte(at + i, &b[i])) return false;
    uint32_t entry = Get32(b);
    if (bits == 12) entry = (n & 1) ? (entry & 0xFFFF) >> 4 : entry & 0xFFF;
    // The top four bits of a FAT32 entry are masked off. Any nonzero entry, end or bad marks
    // included, keeps cluster n, which starts at sector firstData + (n-2)*spc.
    if (bits == 32) entry &= 0x0FFFFFFF;
    if (entry != 0) AddRange(&out->ranges, (firstData + (n - 2) * spc) * bps, clusterBytes);
  }
  // What lies past the last cluster (and the file system's own end) is kept as it is.
  const uint64_t end = (firstData + clusters * spc) * bps;
  // end never passes d.length, since total*bps was checked against it above.
  AddRange(&out->ranges, end, d.length - end);
  return true;
}

bool NtfsUsed(const Device& d, const uint8_t* boot, UsedSpace* out) {
  const uint32_t bps = Get16(boot + 11);
  uint32_t spc = boot[13];
  // Above 0x80 the field is a power of two: clusters of at most 2 MiB.
  if (spc > 0x80) {
    if (256 - spc > 12) return false;
    spc = 1u << (256 - spc);
  }
  const uint64_t totalSectors = Get64(boot + 0x28), mftLcn = Get64(boot + 0x30);
  const int8_t recordField = static_cast<int8_t>(boot[0x40]);
  if (bps < 512 || bps > 4096 || spc == 0 || totalSectors == 0 || totalSectors > d.length / bps) return false;
  const uint64_t clusterBytes = static_cast<uint64_t>(spc) * bps;
  const uint64_t deviceClusters = d.length / clusterBytes;
  if (mftLcn >= deviceClusters) return false;
  // A negative field gives 2 to that power, negated, in bytes: -10 gives 1024. A positive field
  // counts clusters.
  const uint32_t recordBytes = recordField < 0 ? (recordField < -20 ? 0 : 1u << -recordField)
                                               : static_cast<uint32_t>(recordField * clusterBytes);
  if (recordBytes < 1024 || recordBytes > 65536) return false;
  // Record 6 of the MFT is $Bitmap: one bit per cluster.
  std::vector<uint8_t> record(recordBytes);
  if (!d.read(mftLcn * clusterBytes + 6ull * recordBytes, record.data(), recordBytes)) return false;
  if (std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const uint16_t usaOffset = Get16(&record[4]), usaCount = Get16(&record[6]);
  // The update sequence array holds the sequence number, then the saved last two bytes of each
  // 512-byte stride. Each stride must end in the sequence number and gets its saved bytes back; a
  // 1024-byte record has a count of 3.
  if (usaCount == 0 || usaOffset + usaCount * 2u > recordBytes || (usaCount - 1u) * 512u > recordBytes) return false;
  for (uint32_t i = 1; i < usaCount; ++i) {
    uint8_t* end = &record[i * 512 - 2];
    if (Get16(end) != Get16(&record[usaOffset])) return false;
    std::memcpy(end, &record[usaOffset + i * 2], 2);
  }
  // Attributes are walked by their length fields from the first-attribute offset at 0x14 until the
  // 0xFFFFFFFF end mark.
  uint32_t at = Get16(&record[0x14]);
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // lcn, clusters
  uint64_t bitmapBytes = 0;
  while (at + 16 <= recordBytes) {
    const uint32_t type = Get32(&record[at]), length = Get32(&record[at + 4]);
    if (type == 0xFFFFFFFF || length < 16 || at + length > recordBytes) break;
    // Only an attribute of type 0x80 with no name (byte 9) that is non-resident (byte 8) is read.
    // Its data size is at 0x30 and its run list at the offset in 0x20.
    if (type == 0x80 && record[at + 9] == 0 && record[at + 8] == 1 && length >= 0x40) {
      bitmapBytes = Get64(&record[at + 0x30]);
      uint32_t p = at + Get16(&record[at + 0x20]);
      uint64_t lcn = 0;
      while (p < at + length && record[p] != 0) {
        // A run header 0x21 means one byte of cluster count followed by two bytes of signed
        // cluster offset.
        const int lengthSize = record[p] & 0x0F, offsetSize = record[p] >> 4;
        if (lengthSize == 0 || lengthSize > 8 || offsetSize > 8 || p + 1 + lengthSize + offsetSize > at + length)
          return false;
        if (offsetSize == 0) return false;  // a sparse bitmap is not a bitmap
        uint64_t count = 0;
        for (int i = 0; i < lengthSize; ++i) count |= static_cast<uint64_t>(record[p + 1 + i]) << (8 * i);
        // The offset is signed, in offsetSize bytes; the sum is taken modulo 2^64 and checked below.
        uint64_t delta = 0;
        for (int i = 0; i < offsetSize; ++i) delta |= static_cast<uint64_t>(record[p + 1 + lengthSize + i]) << (8 * i);
        // The top bit of the last offset byte extends the sign: a one-byte offset 0xFF is -1. The
        // sum wraps modulo 2^64.
        if (offsetSize < 8 && (record[p + lengthSize + offsetSize] & 0x80)) delta |= ~uint64_t(0) << (8 * offsetSize);
        lcn += delta;
        // A negative delta that wraps below zero leaves lcn huge, so it fails this bound like a
        // run past the device end.
        if (lcn >= deviceClusters || count > deviceClusters - lcn) return false;
        runs.emplace_back(lcn, count);
        p += 1 + lengthSize + offsetSize;
      }
      break;
    }
    at += length;
  }
  const uint64_t clusters = totalSectors / spc;
  if (runs.empty() || bitmapBytes < (clusters + 7) / 8) return false;
  std::vector<uint8_t> bitmap;
  for (const auto& [lcn, count] : runs) {
    // Whole clusters are read until bitmapBytes is covered, so the buffer can exceed it by up to
    // one cluster.
    for (uint64_t c = 0; c < count && bitmap.size() < bitmapBytes; ++c) {
      const size_t old = bitmap.size();
      bitmap.resize(old + clusterBytes);
      if (!d.read((lcn + c) * clusterBytes, &bitmap[old], static_cast<uint32_t>(clusterBytes))) return false;
    }
  }
  if (bitmap.size() < (clusters + 7) / 8) return false;
  out->fileSystem = "NTFS";
  // Bit c of byte c/8 marks cluster c. Runs of set bits merge into one range through AddRange.
  for (uint64_t c = 0; c < clusters; ++c)
    if (bitmap[c / 8] & (1u << (c % 8))) AddRange(&out->ranges, c * clusterBytes, clusterBytes);
  // The backup boot sector lies past the last cluster.
  AddRange(&out->ranges, clusters * clusterBytes, d.length - clusters * clusterBytes);
  return true;
}

}  // namespace

// The FAT parser runs only when the OEM name does not begin with NTFS. `used` is reset after each
// attempt, since a parser that fails may already have added ranges.
UsedSpace FindUsedSpace(const Device& d) {
  UsedSpace used;
  uint8_t boot[512];
  if (d.length >= 512 && d.read(0, boot, sizeof boot)) {
    if (std::memcmp(boot + 3, "NTFS    ", 8) == 0 && NtfsUsed(d, boot, &used)) return used;
    used = UsedSpace();
    if (std::memcmp(boot + 3, "NTFS", 4) != 0 && FatUsed(d, boot, &used)) return used;
  }
  used = UsedSpace();
  used.ranges.emplace_back(0, d.length);
  return used;
}

bool Dump(const Device& d, int level, const std::function<bool(const void*, uint32_t)>& out,
          const ProgressFunction& progress) {
  const UsedSpace used = FindUsedSpace(d);
  // Whole blocks around the used ranges, cut into chunks.
  std::vector<std::pair<uint64_t, uint32_t>> chunks;
  uint64_t stored = 0;
  for (const auto& [offset, length] : used.ranges) {
    // Each range grows to whole kBlockBytes blocks, clipped at the device end. Its start moves
    // past the last chunk, so chunks rise without overlap.
    uint64_t start = offset / kBlockBytes * kBlockBytes;
    const uint64_t end = std::min<uint64_t>((offset + length + kBlockBytes - 1) / kBlockBytes * kBlockBytes, d.length);
    if (!chunks.empty() && chunks.back().first + chunks.back().second > start)
      start = chunks.back().first + chunks.back().second;
    for (uint64_t at = start; at < end; at += kChunkBytes) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkBytes, end - at));
      chunks.emplace_back(at, n);
      stored += n;
    }
  }
  // Header fields are fixed at these offsets. The file system name is cut to 15 bytes and
  // zero-padded, and a CRC over the first 60 bytes sits at 60.
  uint8_t header[kHeaderBytes] = {};
  Put16(header, 0xEFFE);
  Put16(header + 2, 1);
  std::memcpy(header + 4, "ZZGH", 4);
  Put32(header + 8, kBlockBytes);
  Put32(header + 12, 1);
  Put64(header + 16, d.length);
  Put64(header + 24, stored);
  Put32(header + 32, d.sectorSize);
  Put32(header + 36, static_cast<uint32_t>(chunks.size()));
  std::memcpy(header + 40, used.fileSystem.data(), std::min<size_t>(used.fileSystem.size(), 15));
  Put32(header + 60, Crc(header, 60));
  if (!out(header, kHeaderBytes)) return false;
  // compressBound sizes `packed` so compress2 never runs out of room for a full chunk.
  std::vector<uint8_t> raw(kChunkBytes), packed(compressBound(kChunkBytes));
  uint32_t crcOfCrcs = 0, number = 0;
  uint64_t done = 0;
  int shown = -1;
  for (const auto& [offset, length] : chunks) {
    if (!d.read(offset, raw.data(), length)) return false;
    uLongf packedLength = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &packedLength, raw.data(), length, level) != Z_OK) return false;
    // Each record holds the offset, raw and packed lengths, the CRCs of both, a running number,
    // and its own CRC over the first 28 bytes.
    uint8_t record[kRecordBytes] = {};
    Put64(record, offset);
    Put32(record + 8, length);
    Put32(record + 12, static_cast<uint32_t>(packedLength));
    const uint32_t rawCrc = Crc(raw.data(), length);
    Put32(record + 16, rawCrc);
    Put32(record + 20, Crc(packed.data(), packedLength));
    Put32(record + 24, number++);
    Put32(record + 28, Crc(record, 28));
    uint8_t crcBytes[4];
    Put32(crcBytes, rawCrc);
    // The trailer's CRC runs over the little-endian raw CRCs in chunk order; Load rebuilds it the
    // same way.
    crcOfCrcs = Crc(crcBytes, 4, crcOfCrcs);
    if (!out(record, kRecordBytes) || !out(packed.data(), static_cast<uint32_t>(packedLength))) return false;
    done += length;
    // Progress is reported only when the whole percent changes. A divisor of 1 covers the case
    // where nothing is stored.
    const int percent = static_cast<int>(done * 100 / (stored ? stored : 1));
    if (progress && percent != shown) progress(shown = percent);
  }
  uint8_t trailer[kTrailerBytes];
  // Eight bytes copied: the seven letters and the closing NUL.
  std::memcpy(trailer, "ZZGHEND", 8);
  Put32(trailer + 8, number);
  Put32(trailer + 12, crcOfCrcs);
  if (!out(trailer, kTrailerBytes)) return false;
  if (progress && shown != 100) progress(100);
  return true;
}

LoadResult Load(const std::function<bool(uint64_t, void*, uint32_t)>& in, uint64_t imageLength, const Device& target,
                const ProgressFunction& progress) {
  uint8_t header[kHeaderBytes];
  // A wrong first mark is kCorrupt; the right mark with another tag or version is kForeign. A
  // partition longer than the target is kTooSmall, before any chunk is read.
  if (imageLength < kHeaderBytes + kTrailerBytes || !in(0, header, kHeaderBytes)) return LoadResult::kCorrupt;
  if (Get16(header) != 0xEFFE) return LoadResult::kCorrupt;
  if (std::memcmp(header + 4, "ZZGH", 4) != 0 || Get16(header + 2) != 1) return LoadResult::kForeign;
  if (Get32(header + 60) != Crc(header, 60) || Get32(header + 8) != kBlockBytes || Get32(header + 12) != 1)
    return LoadResult::kCorrupt;
  const uint64_t partitionLength = Get64(header + 16), stored = Get64(header + 24);
  const uint32_t count = Get32(header + 36);
  if (partitionLength > target.length) return LoadResult::kTooSmall;

  struct Chunk {
    uint64_t offset, position;
    uint32_t rawLength, storedLength, rawCrc;
  };
  std::vector<Chunk> chunks;
  std::vector<uint8_t> raw(kChunkBytes), packed(compressBound(kChunkBytes));
  // Pass 1: the whole container is read and every chunk decoded before anything is written.
  uint64_t position = kHeaderBytes, next = 0, total = 0;
  uint32_t crcOfCrcs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t record[kRecordBytes];
    if (position + kRecordBytes > imageLength || !in(position, record, kRecordBytes)) return LoadResult::kCorrupt;
    Chunk c{Get64(record), position + kRecordBytes, Get32(record + 8), Get32(record + 12), Get32(record + 16)};
    // Offsets must rise without overlap, stay block-aligned and fit the partition. Packed data
    // must lie inside the image. The checks compare against differences, so large values cannot
    // overflow a sum.
    if (Get32(record + 28) != Crc(record, 28) || Get32(record + 24) != i || c.offset < next || c.offset % kBlockBytes ||
        c.rawLength == 0 || c.rawLength > kChunkBytes || c.storedLength > packed.size() || c.offset > partitionLength ||
        c.rawLength > partitionLength - c.offset || c.storedLength > imageLength - c.position)
      return LoadResult::kCorrupt;
    if (!in(c.position, packed.data(), c.storedLength) || Crc(packed.data(), c.storedLength) != Get32(record + 20))
      return LoadResult::kCorrupt;
    uLongf rawLength = kChunkBytes;
    if (uncompress(raw.data(), &rawLength, packed.data(), c.storedLength) != Z_OK || rawLength != c.rawLength ||
        Crc(raw.data(), rawLength) != c.rawCrc)
      return LoadResult::kCorrupt;
    uint8_t crcBytes[4];
    Put32(crcBytes, c.rawCrc);
    crcOfCrcs = Crc(crcBytes, 4, crcOfCrcs);
    // Each record must follow the previous chunk's packed bytes directly, because position
    // advances by exactly storedLength.
    next = c.offset + c.rawLength;
    total += c.rawLength;
    position = c.position + c.storedLength;
    chunks.push_back(c);
  }
  uint8_t trailer[kTrailerBytes];
  // The trailer must end exactly at imageLength, and the stored total must match the header.
  if (total != stored || position + kTrailerBytes != imageLength || !in(position, trailer, kTrailerBytes) ||
      std::memcmp(trailer, "ZZGHEND", 8) != 0 || Get32(trailer + 8) != count || Get32(trailer + 12) != crcOfCrcs)
    return LoadResult::kCorrupt;

  // Pass 2: onto the target.
  uint64_t done = 0;
  int shown = -1;
  for (const auto& c : chunks) {
    uLongf rawLength = kChunkBytes;
    // The second pass reads and checks everything again. A mismatch here returns kCorrupt after
    // earlier chunks may already be written.
    if (!in(c.position, packed.data(), c.storedLength) ||
        uncompress(raw.data(), &rawLength, packed.data(), c.storedLength) != Z_OK || rawLength != c.rawLength ||
        Crc(raw.data(), rawLength) != c.rawCrc)
      return LoadResult::kCorrupt;  // the file changed under us
    if (!target.write(c.offset, raw.data(), c.rawLength)) return LoadResult::kWriteFailed;
    done += c.rawLength;
    const int percent = static_cast<int>(done * 100 / (stored ? stored : 1));
    if (progress && percent != shown) progress(shown = percent);
  }
  if (progress && shown != 100) progress(100);
  return LoadResult::kOk;
}

}  // namespace ghost
