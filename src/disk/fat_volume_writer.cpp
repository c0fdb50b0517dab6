/*
 * Writes new folders and files onto an unmounted FAT16 or FAT32 volume. It keeps the folder
 * records and the cluster bitmap in memory and puts them on the disk only in Finish. Load reads
 * the boot sector, turns the first FAT into a bitmap of used clusters and parses the root folder's
 * records. CreateFolder, CreateFile and Write then take clusters through Grow and append 32-byte
 * records to the in-memory folders, while file data is written to the disk at once. Finish closes
 * open files, writes every folder's records, patches all FAT copies for the chains held and
 * updates FSInfo, so clusters given back before Finish never appear in a FAT.
 */
#include "disk/fat_volume_writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "formats/little_endian.h"
#include "platform/last_error.h"

namespace {

constexpr uint32_t kFolderRecordLimit = 65536;  // FAT drivers read no more entries from one folder
// A multiple of both entry sizes, 2 and 4 bytes, so no FAT entry is split between two pieces; Load
// and WriteFats both step through the FAT in this unit.
constexpr uint64_t kFatPiece = 4u << 20;        // bytes of a FAT read or written at once
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kAttrVolume = 0x08;

using formats::GetLe16;
using formats::GetLe32;
using formats::PutLe16;
using formats::PutLe32;

// Sets the platform's last error and returns false, so each failing path can end in a single
// return.
bool Fail(uint32_t error) {
  platform::SetLastError(error);
  return false;
}

// Only a to z are changed, so letters outside ASCII keep their case in the key, and "É" and "é"
// stay two names.
std::u16string Fold(const std::u16string& name) {
  std::u16string key = name;
  for (char16_t& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return key;
}

// The name as FAT keeps it: without trailing blanks and dots, as Windows stores it. Empty when FAT
// cannot hold it.
std::u16string CleanName(const std::u16string& name) {
  std::u16string out = name;
  while (!out.empty() && (out.back() == u' ' || out.back() == u'.')) out.pop_back();
  // Names over 255 UTF-16 units are refused rather than cut; the check runs after trimming, so
  // "name..." is counted without its dots.
  if (out.size() > 255) return {};
  for (char16_t c : out)
    if (c < 0x20 || (c < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(c)))) return {};
  return out;
}

// Short name for a long one: the 8.3 stem and extension in upper-case ASCII, and whether the long
// name is needed beside it (or a numeric tail, when the short name loses something).
struct ShortName {
  std::string stem, ext;
  bool lossy = false;  // characters replaced or left out: a numeric tail is needed
};

// Leading dots and blanks are skipped and mark the name lossy, and the extension is what follows
// the last dot past them, so ".profile" gives stem PROFILE and no extension. For "my
// report.final.txt" the stem drops the blank and the inner dot and stops at 8 letters, giving
// MYREPORT, lossy, with extension TXT.
ShortName MakeShortName(const std::u16string& name) {
  ShortName s;
  size_t start = 0;
  while (start < name.size() && (name[start] == u'.' || name[start] == u' ')) ++start;
  s.lossy = start > 0;
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot < start) dot = name.size();
  auto add = [&](std::string* out, size_t from, size_t to, size_t limit) {
    for (size_t i = from; i < to; ++i) {
      char16_t c = name[i];
      if (c == u' ' || c == u'.') {
        s.lossy = true;
        continue;
      }
      // A surrogate pair is one character.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < to && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) ++i;
      char b;
      if (c >= u'a' && c <= u'z') {
        b = static_cast<char>(c - 32);
      } else if (c < 0x80 && !std::strchr("+,;=[]", static_cast<char>(c))) {
        b = static_cast<char>(c);
      } else {
        b = '_';
        s.lossy = true;
      }
      if (out->size() < limit) {
        *out += b;
      } else {
        s.lossy = true;
      }
    }
  };
  add(&s.stem, start, dot, 8);
  if (dot < name.size()) add(&s.ext, dot + 1, name.size(), 3);
  // An empty stem would make the field start with a blank; "_" is used instead, and the lossy mark
  // then gives it a tail, as in "_~1".
  if (s.stem.empty()) {
    s.stem = "_";
    s.lossy = true;
  }
  return s;
}

// The 11-byte field as stored, with the stem padded to 8 and the extension to 3 with blanks, so
// "A" and "TXT" give "A       TXT".
std::string Field(const std::string& stem, const std::string& ext) {
  std::string f = stem;
  f.resize(8, ' ');
  std::string e = ext;
  e.resize(3, ' ');
  return f + e;
}

// Long-name records carry this sum of the short field so a driver can match them to the short-name
// record after them; each step rotates the byte right by one and adds the next character.
uint8_t ShortNameChecksum(const uint8_t* field) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + field[i]);
  return sum;
}

}  // namespace

// The writer is returned only when Load succeeded, and a failing Load leaves the last error set.
std::unique_ptr<FatVolumeWriter> FatVolumeWriter::Open(platform::DriveHandle drive) {
  std::unique_ptr<FatVolumeWriter> w(new FatVolumeWriter(drive));
  if (!w->Load()) return nullptr;
  return w;
}

bool FatVolumeWriter::Load() {
  uint8_t boot[512];
  if (!ReadBytes(0, boot, sizeof boot)) return false;
  if (!formats::ReadFatBootSector(boot, &f_)) return Fail(ERROR_UNRECOGNIZED_VOLUME);
  if (f_.fatBits == 12) return Fail(ERROR_NOT_SUPPORTED);
  // Cluster numbers run from 2 to clusterCount + 1, so `end` is one past the last; with
  // clusterCount 100, end is 102, the bitmap takes 2 words, and bits 102 to 127 are padding.
  const uint64_t end = static_cast<uint64_t>(f_.clusterCount) + 2;
  used_.assign((end + 63) / 64, 0);
  // Clusters 0 and 1, and the numbers past the last cluster, count as in use.
  used_[0] |= 3;
  // Marking the padding bits used keeps Grow from handing out numbers past the last cluster, since
  // Grow only tests bits.
  for (uint64_t c = end; c < used_.size() * 64; ++c) used_[c >> 6] |= 1ull << (c & 63);
  // Which clusters are in use, from the first FAT.
  const uint32_t size = f_.fatBits / 8;
  // A FAT can have more sectors than its entries need; reading only end * size bytes stops at the
  // last real entry, for example 204 bytes for 102 FAT16 numbers.
  const uint64_t fatBytes = std::min<uint64_t>(static_cast<uint64_t>(f_.fatSectors) * f_.bytesPerSector, end * size);
  const uint64_t fatStart = static_cast<uint64_t>(f_.reservedSectors) * f_.bytesPerSector;
  std::vector<uint8_t> piece;
  for (uint64_t at = 0; at < fatBytes; at += kFatPiece) {
    piece.resize(std::min(kFatPiece, fatBytes - at));
    if (!ReadBytes(fatStart + at, piece.data(), piece.size())) return false;
    for (uint64_t i = 0; i + size <= piece.size(); i += size) {
      const uint64_t c = (at + i) / size;
      const uint32_t v = size == 4 ? GetLe32(&piece[i]) & 0x0FFFFFFF : GetLe16(&piece[i]);
      // Any nonzero entry counts as used, whether it is a link, an end mark or another reserved
      // value; FAT32 entries lose their top four bits first, as those bits are not part of the
      // value.
      if (c >= 2 && v != 0) used_[c >> 6] |= 1ull << (c & 63);
    }
  }
  freeClusters_ = 0;
  for (uint64_t c = 2; c < end; ++c) freeClusters_ += !Used(static_cast<uint32_t>(c));

  // The root folder as it is.
  Folder root;
  std::vector<uint8_t> bytes;
  if (f_.fatBits == 32) {
    uint32_t c = f_.rootCluster;
    // The chain is followed one FAT entry at a time and ends at any value outside 2 to end - 1,
    // which takes in 0 and the end-of-chain marks; `hops` stops a looping chain after as many
    // steps as there are numbers.
    for (uint64_t hops = 0; c >= 2 && c < end && hops < end; ++hops) {
      // Consecutive clusters are merged into one run, so a contiguous root becomes a single read
      // below.
      if (!root.chain.empty() && root.chain.back().first + root.chain.back().count == c)
        ++root.chain.back().count;
      else
        root.chain.push_back({c, 1});
      uint8_t e[4];
      if (!ReadBytes(fatStart + c * 4ull, e, 4)) return false;
      c = GetLe32(e) & 0x0FFFFFFF;
    }
    for (const Run& r : root.chain) {
      const size_t at = bytes.size();
      bytes.resize(at + r.count * ClusterBytes());
      if (!ReadBytes(ClusterOffset(r.first), &bytes[at], r.count * ClusterBytes())) return false;
    }
  } else {
    // FAT16 keeps its root in a fixed region after the FATs rather than in clusters, so the root's
    // chain stays empty.
    bytes.resize(static_cast<size_t>(f_.RootSectors()) * f_.bytesPerSector);
    if (!ReadBytes(f_.RootSector() * f_.bytesPerSector, bytes.data(), bytes.size())) return false;
  }
  std::u16string longName;
  // Records are scanned up to the first one whose first byte is 0, which ends a folder. Every
  // record, including deleted ones, is kept in `records`, so WriteFolder writes them back
  // unchanged and new records go after them.
  for (size_t at = 0; at + 32 <= bytes.size() && bytes[at] != 0; at += 32) {
    const uint8_t* e = &bytes[at];
    root.records.insert(root.records.end(), e, e + 32);
    if (e[0] == 0xE5) {
      longName.clear();
      continue;
    }
    if (e[11] == kAttrLongName) {
      // Parts come last first; each holds 13 characters.
      const int order = (e[0] & 0x1F);
      // Bit 0x40 marks the part with the highest order, which comes first, and it sizes the buffer
      // to order * 13 units: order 2 gives 26, and later parts fill lower slots. A part that
      // arrives without a first part writes nothing, since every pos falls outside the empty
      // buffer.
      if (e[0] & 0x40) longName.assign(static_cast<size_t>(order) * 13, 0);
      const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int i = 0; i < 13 && order >= 1; ++i) {
        const size_t pos = static_cast<size_t>(order - 1) * 13 + i;
        if (pos < longName.size()) longName[pos] = static_cast<char16_t>(GetLe16(e + offsets[i]));
      }
      continue;
    }
    // The volume label record holds no file, so it gets no entry and drops any long name before
    // it.
    if (e[11] & kAttrVolume) {
      longName.clear();
      continue;
    }
    // Each live short name is remembered so that AddRecords never gives a new record a field
    // already used in the folder.
    std::string field(reinterpret_cast<const char*>(e), 11);
    root.shortNames.insert(field);
    // The long name ends at its NUL, which also drops the 0xFFFF padding after it; without a long
    // name, the 8.3 field is turned back into "STEM.EXT".
    std::u16string name = longName.substr(0, longName.find(u'\0'));
    if (name.empty()) {
      std::string stem = field.substr(0, 8), ext = field.substr(8);
      while (!stem.empty() && stem.back() == ' ') stem.pop_back();
      while (!ext.empty() && ext.back() == ' ') ext.pop_back();
      for (char ch : stem + (ext.empty() ? "" : "." + ext)) name += static_cast<char16_t>(static_cast<uint8_t>(ch));
    }
    longName.clear();
    Entry entry;
    entry.folder = (e[11] & kAttrDirectory) != 0;
    // Entries read from the disk keep ours false, so Parent refuses to enter them and CreateFile
    // refuses to replace them, while their names still block CreateFolder.
    entry.record = root.records.size() / 32 - 1;
    root.entries[Fold(name)] = entry;
  }
  folders_.push_back(std::move(root));

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // FAT time packs hour, minute and seconds / 2 into 5, 6 and 5 bits, so 14:30:47 gives (14 << 11)
  // | (30 << 5) | 23; the date packs years since 1980, month and day, and years up to 1980 become
  // 0.
  PutLe16(stamp_, (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  PutLe16(stamp_ + 2, ((tm.tm_year > 80 ? tm.tm_year - 80 : 0) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Everything this writer touches ends with the last cluster; a partition of an odd number of
  // sectors (a GPT one) would otherwise be written back sector by sector.
  platform::WidenDriveCacheUnit(drive_, ClusterOffset(static_cast<uint32_t>(end)));
  return true;
}

// Only a real change flips the bit and moves freeClusters_, so marking a cluster twice keeps the
// count right.
void FatVolumeWriter::SetUsed(uint32_t cluster, bool used) {
  if (Used(cluster) == used) return;
  used_[cluster >> 6] ^= 1ull << (cluster & 63);
  if (used)
    --freeClusters_;
  else
    ++freeClusters_;
}

uint64_t FatVolumeWriter::ChainClusters(const std::vector<Run>& chain) {
  uint64_t n = 0;
  for (const Run& r : chain) n += r.count;
  return n;
}

// Free space is taken from the cursor on. With cursor 100, clusters 100 to 103 free, 104 used and
// 105 on free, a request for 6 gives runs {100, 4} and {105, 2} and leaves the cursor at 107. The
// check against freeClusters_ up front ensures the loop finds enough.
bool FatVolumeWriter::Grow(std::vector<Run>* chain, uint64_t count) {
  if (count > freeClusters_) return Fail(ERROR_DISK_FULL);
  const uint64_t end = static_cast<uint64_t>(f_.clusterCount) + 2;
  while (count > 0) {
    // The next free cluster from the cursor on, round once; words all in use are passed whole.
    uint64_t c = cursor_, scanned = 0;
    while (Used(static_cast<uint32_t>(c))) {
      if (++scanned > end) return Fail(ERROR_DISK_FULL);
      // On a word boundary, a fully used 64-bit word is passed in one step, and `scanned` still
      // grows by 64, so one lap over all numbers ends the search.
      if ((c & 63) == 0 && used_[c >> 6] == ~0ull) {
        c += 64;
        scanned += 63;
      } else {
        ++c;
      }
      if (c >= end) c = 2;
    }
    const uint32_t first = static_cast<uint32_t>(c);
    uint32_t got = 0;
    while (count > 0 && c < end && !Used(static_cast<uint32_t>(c))) {
      SetUsed(static_cast<uint32_t>(c), true);
      ++c;
      ++got;
      --count;
    }
    // The cursor wraps to 2 at the end, so the next search starts at the first cluster number.
    cursor_ = c < end ? static_cast<uint32_t>(c) : 2;
    // A run that continues the chain's last one is merged into it, so a chain grown over several
    // calls keeps as few runs as possible.
    if (!chain->empty() && chain->back().first + chain->back().count == first)
      chain->back().count += got;
    else
      chain->push_back({first, got});
  }
  return true;
}

// Keeps the first `keep` clusters of the chain and frees the rest. Chain {10, 5}, {20, 5} with
// keep 7 stops in the second run with stay 2, frees 22 to 24 and leaves {10, 5}, {20, 2}. Keep 0
// empties the chain, and keep at or past its length changes nothing.
void FatVolumeWriter::Release(std::vector<Run>* chain, uint64_t keep) {
  uint64_t kept = 0;
  size_t i = 0;
  for (; i < chain->size() && kept + (*chain)[i].count <= keep; ++i) kept += (*chain)[i].count;
  if (i == chain->size()) return;
  Run& r = (*chain)[i];
  const uint32_t stay = static_cast<uint32_t>(keep - kept);
  for (size_t j = i; j < chain->size(); ++j) {
    const Run& g = (*chain)[j];
    const uint32_t from = j == i ? g.first + stay : g.first;
    for (uint32_t c = from; c < g.first + g.count; ++c) SetUsed(c, false);
    // Given back right behind the cursor: the next file starts there, with no gap between them.
    if (g.first + g.count == cursor_) cursor_ = from;
  }
  r.count = stay;
  // A run left with no clusters is dropped as well.
  chain->resize(stay ? i + 1 : i);
}

// Every folder on the way must be one this writer made, so folders read from the disk are refused
// with ERROR_ACCESS_DENIED; the last part is only cleaned, and whether it exists is for the caller
// to check.
bool FatVolumeWriter::Parent(const std::u16string& path, size_t* folder, std::u16string* name) {
  const std::vector<std::u16string> parts = VolumePathParts(path);
  if (parts.empty()) return Fail(ERROR_INVALID_NAME);
  size_t at = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& entries = folders_[at].entries;
    auto it = entries.find(Fold(CleanName(parts[i])));
    if (it == entries.end() || !it->second.folder) return Fail(ERROR_PATH_NOT_FOUND);
    if (!it->second.ours) return Fail(ERROR_ACCESS_DENIED);
    at = it->second.index;
  }
  *name = CleanName(parts.back());
  if (name->empty()) return Fail(ERROR_INVALID_NAME);
  *folder = at;
  return true;
}

bool FatVolumeWriter::AddRecords(size_t index, const std::u16string& name, uint8_t attributes, size_t* record) {
  Folder& folder = folders_[index];
  const ShortName s = MakeShortName(name);
  std::string field = Field(s.stem, s.ext);
  // A tail is added when the short name lost something or its exact field is already taken, so
  // "abcdefghij.txt" becomes ABCDEF~1.TXT, and "read me.txt" after "readme.txt" becomes
  // README~1.TXT.
  if (s.lossy || folder.shortNames.count(field)) {
    // A numeric tail, "~1" up, on as much of the stem as leaves room for it.
    const std::string key = Field(s.stem.substr(0, 6), s.ext);
    // nextTail remembers, per six-letter stem and extension, where the last search stopped, so
    // many names of one stem do not each test from ~1 upward; n stays on the tail just taken,
    // which the next search finds in use and passes.
    uint32_t& n = folder.nextTail[key];
    for (n = std::max(n, 1u);; ++n) {
      if (n > 999999) return Fail(ERROR_FILE_EXISTS);
      const std::string tail = "~" + std::to_string(n);
      // The stem is cut to leave room for the tail: ~1 to ~9 keep 6 letters, ~10 to ~99 keep 5,
      // and ~999999 keeps 1; past that, the name is refused.
      field = Field(s.stem.substr(0, 8 - tail.size()) + tail, s.ext);
      if (!folder.shortNames.count(field)) break;
    }
  }
  std::u16string shown;
  for (char c : s.stem) shown += static_cast<char16_t>(c);
  if (!s.ext.empty()) {
    shown += u'.';
    for (char c : s.ext) shown += static_cast<char16_t>(c);
  }
  // The long name is needed when the short one is lossy, reads differently from the name
  // (lower-case letters, for instance) or got a tail; a name such as "README.TXT" gets only the
  // short record.
  const bool needLong = s.lossy || shown != name || field != Field(s.stem, s.ext);
  // Each long record holds 13 units, so a 20-unit name takes 2 records, and a 26-unit one also
  // takes 2 with no room left for a closing NUL.
  const size_t longRecords = needLong ? (name.size() + 12) / 13 : 0;
  // The count includes the records already there, including deleted ones and "." and "..". The
  // FAT16 root is bound by its fixed size; other folders are bound by the driver limit and by the
  // clusters Grow can add.
  const size_t records = folder.records.size() / 32 + longRecords + 1;
  const bool fixedRoot = index == 0 && f_.fatBits != 32;
  if (records > (fixedRoot ? f_.rootEntries : kFolderRecordLimit)) return Fail(ERROR_DISK_FULL);
  if (!fixedRoot) {
    // The records must fit in whole clusters: 130 records of 32 bytes with 4 KiB clusters need
    // ceil(4160 / 4096) = 2.
    const uint64_t need = (records * 32 + ClusterBytes() - 1) / ClusterBytes();
    const uint64_t have = ChainClusters(folder.chain);
    if (need > have && !Grow(&folder.chain, need - have)) return false;
  }
  const uint8_t* f = reinterpret_cast<const uint8_t*>(field.data());
  const uint8_t sum = ShortNameChecksum(f);
  static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  // Parts go in highest order first, as they must come before the short record in descending
  // order; the first one carries 0x40.
  for (size_t order = longRecords; order >= 1; --order) {
    uint8_t e[32] = {};
    e[0] = static_cast<uint8_t>(order | (order == longRecords ? 0x40 : 0));
    e[11] = kAttrLongName;
    e[13] = sum;
    for (int i = 0; i < 13; ++i) {
      const size_t pos = (order - 1) * 13 + i;
      // After the name comes one NUL, then 0xFFFF to the end of the record: for 20 units, order 2
      // holds units 13 to 19, a NUL at 20 and 0xFFFF at 21 to 25.
      const uint32_t unit = pos < name.size() ? name[pos] : pos == name.size() ? 0 : 0xFFFF;
      PutLe16(e + kOffsets[i], unit);
    }
    folder.records.insert(folder.records.end(), e, e + 32);
  }
  // The short record starts with cluster 0 and size 0, which SetFirstCluster and CloseFile fill in
  // later. The stamp goes into the creation time and date at 14, the access date at 18, and the
  // write time and date at 22.
  uint8_t e[32] = {};
  std::memcpy(e, f, 11);
  e[11] = attributes;
  std::memcpy(e + 14, stamp_, 4);
  std::memcpy(e + 18, stamp_ + 2, 2);
  std::memcpy(e + 22, stamp_, 4);
  folder.records.insert(folder.records.end(), e, e + 32);
  folder.shortNames.insert(field);
  *record = folder.records.size() / 32 - 1;
  return true;
}

// The cluster number is split across two fields of the record, the high 16 bits at 20 and the low
// 16 at 26.
void FatVolumeWriter::SetFirstCluster(size_t folder, size_t record, uint32_t cluster) {
  uint8_t* e = &folders_[folder].records[record * 32];
  PutLe16(e + 20, cluster >> 16);
  PutLe16(e + 26, cluster);
}

bool FatVolumeWriter::CreateFolder(const std::u16string& path) {
  size_t parent = 0;
  std::u16string name;
  if (failed_ || !Parent(path, &parent, &name)) return false;
  if (folders_[parent].entries.count(Fold(name))) return Fail(ERROR_ALREADY_EXISTS);
  Folder folder;
  folder.ours = true;
  // The folder's cluster is taken before its record and given back if the record cannot be added,
  // so no cluster stays marked used without an owner.
  if (!Grow(&folder.chain, 1)) return false;
  size_t record = 0;
  if (!AddRecords(parent, name, kAttrDirectory, &record)) {
    Release(&folder.chain, 0);
    return false;
  }
  const uint32_t self = folder.chain.front().first;
  SetFirstCluster(parent, record, self);
  // "." and "..", the root's cluster given as 0.
  const uint32_t up = parent == 0 ? 0 : folders_[parent].chain.front().first;
  for (const uint32_t cluster : {self, up}) {
    uint8_t e[32] = {};
    // The new folder's records are still empty on the first pass, which picks "."; the second pass
    // picks "..".
    std::memcpy(e, folder.records.empty() ? ".          " : "..         ", 11);
    e[11] = kAttrDirectory;
    std::memcpy(e + 14, stamp_, 4);
    std::memcpy(e + 18, stamp_ + 2, 2);
    std::memcpy(e + 22, stamp_, 4);
    PutLe16(e + 20, cluster >> 16);
    PutLe16(e + 26, cluster);
    folder.records.insert(folder.records.end(), e, e + 32);
  }
  Entry entry;
  entry.folder = true;
  entry.ours = true;
  // The index is the new folder's place in folders_ once it is pushed on the next line.
  entry.index = folders_.size();
  entry.record = record;
  folders_.push_back(std::move(folder));
  folders_[parent].entries[Fold(name)] = entry;
  return true;
}

int FatVolumeWriter::CreateFile(const std::u16string& path, uint64_t allocation, bool createNew) {
  size_t parent = 0;
  std::u16string name;
  if (failed_ || !Parent(path, &parent, &name)) return -1;
  // Sizes are bound by FAT's 32-bit size field, 4 GiB less one byte.
  if (allocation > 0xFFFFFFFFull) {
    platform::SetLastError(ERROR_FILE_TOO_LARGE);
    return -1;
  }
  auto it = folders_[parent].entries.find(Fold(name));
  size_t index = files_.size();
  if (it != folders_[parent].entries.end()) {
    // Only files made by this writer can be replaced; the file keeps its number and records, and
    // its old clusters go back before any new ones are taken.
    if (it->second.folder || !it->second.ours) {
      platform::SetLastError(ERROR_ACCESS_DENIED);
      return -1;
    }
    if (createNew) {
      platform::SetLastError(ERROR_FILE_EXISTS);
      return -1;
    }
    index = it->second.index;
    File& file = files_[index];
    Release(&file.chain, 0);
    file.end = 0;
    file.open = true;
    SetFirstCluster(parent, file.record, 0);
    // The size at 28 is cleared along with the first cluster, so the record describes an empty
    // file until CloseFile sets both.
    PutLe32(&folders_[parent].records[file.record * 32 + 28], 0);
  } else {
    size_t record = 0;
    if (!AddRecords(parent, name, kAttrArchive, &record)) return -1;
    File file;
    file.folder = parent;
    file.record = record;
    file.open = true;
    files_.push_back(file);
    Entry entry;
    entry.index = index;
    entry.ours = true;
    entry.record = record;
    folders_[parent].entries[Fold(name)] = entry;
  }
  File& file = files_[index];
  // The allocation is taken in whole clusters, rounded up, so 1 MiB with 32 KiB clusters is 32. On
  // failure the file is closed with no clusters, but its records and entry stay in the folder, so
  // only a replacing CreateFile can use the name again.
  if (allocation && !Grow(&file.chain, (allocation + ClusterBytes() - 1) / ClusterBytes())) {
    Release(&file.chain, 0);
    file.open = false;
    return -1;
  }
  if (!file.chain.empty()) SetFirstCluster(parent, file.record, file.chain.front().first);
  return static_cast<int>(index);
}

bool FatVolumeWriter::Write(int id, uint64_t position, const void* data, size_t count) {
  if (id < 0 || static_cast<size_t>(id) >= files_.size() || !files_[id].open) return Fail(ERROR_INVALID_HANDLE);
  File& file = files_[id];
  // Writes must end below 4 GiB, as the size field has 32 bits.
  if (position + count > 0xFFFFFFFFull) return Fail(ERROR_FILE_TOO_LARGE);
  const uint64_t cb = ClusterBytes();
  const uint64_t need = (position + count + cb - 1) / cb;
  const uint64_t have = ChainClusters(file.chain);
  if (need > have) {
    if (!Grow(&file.chain, need - have)) return false;
    // A file that had no clusters gets its first cluster into its record here; later growth only
    // appends runs, so the first cluster does not change.
    if (have == 0) SetFirstCluster(file.folder, file.record, file.chain.front().first);
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t at = position, runStart = 0;
  // Each run maps a span of file offsets starting at runStart. With 4096-byte clusters, chain
  // {100, 2}, {300, 1}, position 6000 and count 4000, the first run takes 2192 bytes at cluster
  // 100 plus 6000, and the second takes the other 1808 at the start of cluster 300.
  for (const Run& r : file.chain) {
    if (count == 0) break;
    const uint64_t runEnd = runStart + r.count * cb;
    if (at < runEnd) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, runEnd - at));
      if (!WriteBytes(ClusterOffset(r.first) + (at - runStart), p, n)) return false;
      p += n;
      at += n;
      count -= n;
    }
    runStart = runEnd;
  }
  // end only moves forward, so rewriting an earlier part keeps the size.
  file.end = std::max(file.end, at);
  return true;
}

bool FatVolumeWriter::CloseFile(int id) {
  if (id < 0 || static_cast<size_t>(id) >= files_.size() || !files_[id].open) return Fail(ERROR_INVALID_HANDLE);
  File& file = files_[id];
  // Clusters past the written end are given back: 40000 bytes written into 32 clusters of 32 KiB
  // keep ceil(40000 / 32768) = 2 and free 30. A file with nothing written ends with no clusters
  // and first cluster 0.
  Release(&file.chain, (file.end + ClusterBytes() - 1) / ClusterBytes());
  SetFirstCluster(file.folder, file.record, file.chain.empty() ? 0 : file.chain.front().first);
  PutLe32(&folders_[file.folder].records[file.record * 32 + 28], static_cast<uint32_t>(file.end));
  file.open = false;
  return true;
}

bool FatVolumeWriter::WriteFolder(const Folder& folder) {
  std::vector<uint8_t> bytes;
  // An empty chain means the fixed FAT16 root, which is written whole so the space after the
  // records is zeroed.
  if (folder.chain.empty()) {
    bytes.assign(static_cast<size_t>(f_.RootSectors()) * f_.bytesPerSector, 0);
    std::copy(folder.records.begin(), folder.records.end(), bytes.begin());
    return WriteBytes(f_.RootSector() * f_.bytesPerSector, bytes.data(), bytes.size());
  }
  // Folder clusters are written whole, with zeros after the records, so the first unused record
  // reads as the end of the folder.
  bytes.assign(ChainClusters(folder.chain) * ClusterBytes(), 0);
  std::copy(folder.records.begin(), folder.records.end(), bytes.begin());
  size_t at = 0;
  for (const Run& r : folder.chain) {
    const size_t n = r.count * ClusterBytes();
    if (!WriteBytes(ClusterOffset(r.first), &bytes[at], n)) return false;
    at += n;
  }
  return true;
}

// The FAT is patched piece by piece, each piece read, changed and written to every copy, so
// entries of clusters no chain holds keep what the disk had. Sorting the stretches by first
// cluster lets each 4 MiB piece be read at most once, and pieces no chain touches are never read.
bool FatVolumeWriter::WriteFats() {
  // Stretches of a chain: each cluster points at the next, the last at `last`.
  struct Stretch {
    uint32_t first, count, last;
  };
  std::vector<Stretch> stretches;
  const uint32_t endOfChain = f_.fatBits == 32 ? 0x0FFFFFFF : 0xFFFF;
  auto add = [&](const std::vector<Run>& chain) {
    for (size_t i = 0; i < chain.size(); ++i)
      stretches.push_back({chain[i].first, chain[i].count, i + 1 < chain.size() ? chain[i + 1].first : endOfChain});
  };
  for (const Folder& folder : folders_) add(folder.chain);
  for (const File& file : files_) add(file.chain);
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.first < b.first; });
  const uint32_t size = f_.fatBits / 8;
  const uint64_t fatBytes = static_cast<uint64_t>(f_.fatSectors) * f_.bytesPerSector;
  const uint64_t fatStart = static_cast<uint64_t>(f_.reservedSectors) * f_.bytesPerSector;
  std::vector<uint8_t> piece;
  uint64_t resume = 0;
  for (size_t i = 0; i < stretches.size();) {
    // A stretch that ran past the previous piece goes on from `resume`, the first entry after that
    // piece.
    const uint64_t from = std::max<uint64_t>(stretches[i].first, resume);
    // With 4-byte entries a piece holds 1,048,576 entries, so cluster 1,500,000 lies at byte
    // 6,000,000, in the piece from 4,194,304 that covers entries 1,048,576 to 2,097,151.
    const uint64_t pieceStart = from * size / kFatPiece * kFatPiece;
    const uint64_t pieceEnd = std::min(fatBytes, pieceStart + kFatPiece);
    piece.resize(pieceEnd - pieceStart);
    if (!ReadBytes(fatStart + pieceStart, piece.data(), piece.size())) return false;
    const uint64_t lo = pieceStart / size, hi = pieceEnd / size;
    for (size_t j = i; j < stretches.size() && stretches[j].first < hi; ++j) {
      const Stretch& s = stretches[j];
      const uint64_t end = static_cast<uint64_t>(s.first) + s.count;
      for (uint64_t c = std::max<uint64_t>(s.first, lo); c < std::min(end, hi); ++c) {
        // Each cluster points at the next one in its run; the run's last points at the next run's
        // first cluster or at the end-of-chain mark.
        const uint32_t value = c + 1 == end ? s.last : static_cast<uint32_t>(c + 1);
        uint8_t* e = &piece[c * size - pieceStart];
        // FAT32 keeps the top four bits of each entry as they were on the disk.
        if (size == 4)
          PutLe32(e, (GetLe32(e) & 0xF0000000) | value);
        else
          PutLe16(e, value);
      }
    }
    // The copies lie one after another, each fatBytes long.
    for (uint32_t copy = 0; copy < f_.fatCount; ++copy)
      if (!WriteBytes(fatStart + copy * fatBytes + pieceStart, piece.data(), piece.size())) return false;
    resume = hi;
    while (i < stretches.size() && static_cast<uint64_t>(stretches[i].first) + stretches[i].count <= hi) ++i;
  }
  return true;
}

bool FatVolumeWriter::Finish() {
  // failed_ is set only by a Finish that did not complete, and from then on Finish, CreateFolder
  // and CreateFile all refuse.
  if (failed_) return Fail(ERROR_WRITE_FAULT);
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i].open) CloseFile(static_cast<int>(i));
  bool ok = true;
  // Once one write fails, the later ones are skipped.
  for (const Folder& folder : folders_) ok = ok && WriteFolder(folder);
  ok = ok && WriteFats();
  // FSInfo keeps the free count at 0x1E8 and the next-free hint at 0x1EC. The primary and the copy
  // in the backup boot area are each updated only when they read back with both signatures, and
  // one that fails to read is skipped without failing Finish.
  if (ok && f_.fatBits == 32 && f_.fsInfoSector) {
    std::vector<uint8_t> info(f_.bytesPerSector);
    for (uint32_t sector : {f_.fsInfoSector, f_.backupBootSector ? f_.backupBootSector + f_.fsInfoSector : 0u}) {
      if (!sector || !ReadBytes(static_cast<uint64_t>(sector) * f_.bytesPerSector, info.data(), info.size())) continue;
      if (GetLe32(&info[0]) != 0x41615252 || GetLe32(&info[0x1E4]) != 0x61417272) continue;
      PutLe32(&info[0x1E8], static_cast<uint32_t>(freeClusters_));
      PutLe32(&info[0x1EC], cursor_);
      ok = ok && WriteBytes(static_cast<uint64_t>(sector) * f_.bytesPerSector, info.data(), info.size());
    }
  }
  // Nothing counts as written until the device is flushed, so a failed flush fails Finish too.
  ok = ok && platform::FlushDrive(drive_);
  failed_ = !ok;
  return ok;
}

// Counted in whole clusters, so a partly filled cluster never counts as free.
uint64_t FatVolumeWriter::FreeBytes() const { return freeClusters_ * ClusterBytes(); }
