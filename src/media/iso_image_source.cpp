#include "media/iso_image_source.h"

#include "base/debug_log.h"
#include "media/iso_directory_records.h"
#include "platform/text_encoding.h"

#include <cdio/bytesex.h>
#include <cdio/cdio.h>
#include <cdio/iso9660.h>
#include <cdio/logging.h>
#include <cdio/udf.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

void DiscardIsoLibraryMessage(cdio_log_level_t, const char*) {}

}  // namespace

namespace {

// The non-empty parts of an ISO path.
std::vector<std::string> PathParts(const std::string& isoPath) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= isoPath.size()) {
    size_t end = isoPath.find('/', start);
    if (end == std::string::npos) end = isoPath.size();
    if (end > start) parts.push_back(isoPath.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A name as the listing gives it: libiso9660's translation (version cut, plain names in lower case).
std::string Translated(const char* raw, uint8_t jolietLevel) {
  std::string translated(std::strlen(raw) + 1, '\0');
  iso9660_name_translate_ext(raw, translated.data(), jolietLevel);
  return translated.c_str();
}

}  // namespace

bool IsoNameEqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

namespace {

// libudf reads a descriptor only when its tag names the kind and its checksum holds.
bool TagIs(const void* block, uint16_t id) {
  const auto* t = static_cast<const uint8_t*>(block);
  if ((t[0] | t[1] << 8) != id) return false;
  uint8_t sum = 0;
  for (int i = 0; i < 15; ++i)
    if (i != 4) sum = static_cast<uint8_t>(sum + t[i]);
  return sum == t[4];
}

constexpr uint16_t kTagPartition = 5;
constexpr uint16_t kTagLogicalVolume = 6;
constexpr uint16_t kTagFileSet = 256;
constexpr uint16_t kTagFileId = 257;
constexpr uint16_t kTagFileEntry = 261;
constexpr uint32_t kFileIdHeader = 38;  // the fixed part of a file identifier descriptor
// A folder's entries are read into memory at once; more than this is no folder of a real image.
constexpr uint32_t kMaxUdfFolderBlocks = 8192;

// libudf reads the allocation descriptors at the extended attributes' end, one past the count the
// entry gives included, so all of that must lie within the entry's block.
bool FileEntryIsSound(const udf_file_entry_t& fe) {
  const uint64_t used = uint64_t{UDF_FENTRY_SIZE} + uint32_from_le(fe.i_extended_attr) +
                        uint32_from_le(fe.i_alloc_descs) + sizeof(udf_ext_ad_t);
  return used <= UDF_BLOCKSIZE;
}

// The walk libudf's udf_readdir makes over a folder's entries, over the same bytes, with bounds:
// false when it would read outside the folder's data or count past its end.
bool FolderEntriesAreSound(const udf_dirent_t* folder) {
  if (!FileEntryIsSound(folder->fe)) return false;
  uint64_t left = folder->dir_left;
  if (left == 0) return true;
  if (folder->i_loc_end < folder->i_loc || folder->i_loc_end - folder->i_loc >= kMaxUdfFolderBlocks) return false;
  const uint32_t blocks = folder->i_loc_end - folder->i_loc + 1;
  std::vector<uint8_t> data(static_cast<size_t>(blocks) * UDF_BLOCKSIZE);
  if (udf_read_sectors(folder->p_udf, data.data(), folder->i_part_start + folder->i_loc, blocks) != DRIVER_OP_SUCCESS)
    return true;  // libudf meets the same failure and ends the folder there
  size_t at = 0;
  while (left > 0) {
    if (at + kFileIdHeader > data.size()) return false;
    if (!TagIs(data.data() + at, kTagFileId)) return true;  // where libudf ends the folder
    const uint32_t implementationUse = data[at + 36] | data[at + 37] << 8;
    const uint32_t nameLength = data[at + 19];
    const size_t name = at + kFileIdHeader + implementationUse;
    // libudf reads a name's compression id even when the name is empty, and then gives an 8-bit or
    // 16-bit empty name as text without its terminating zero.
    if (name + std::max<uint32_t>(nameLength, 1) > data.size()) return false;
    if (nameLength == 0 && (data[name] == 8 || data[name] == 16)) return false;
    const uint32_t step = 4 * ((kFileIdHeader + implementationUse + nameLength + 3) / 4);
    if (step > left) return false;  // libudf's count would wrap and run on past the data
    left -= step;
    at += step;
  }
  return true;
}

// The root file entry udf_get_root is about to take, found the way it finds it on its first call:
// true when there is none (it then gives none) or when it is sound.
bool UdfRootIsSound(udf_t* udf) {
  std::vector<uint8_t> block(UDF_BLOCKSIZE);
  if (udf_read_sectors(udf, block.data(), 256, 1) != DRIVER_OP_SUCCESS) return true;
  anchor_vol_desc_ptr_t anchor;
  std::memcpy(&anchor, block.data(), sizeof anchor);
  const uint32_t first = uint32_from_le(anchor.main_vol_desc_seq_ext.loc);
  const uint32_t end = first + (uint32_from_le(anchor.main_vol_desc_seq_ext.len) - 1) / UDF_BLOCKSIZE;
  uint32_t partitionStart = 0, volumeBlock = 0, fileSetOffset = 0;
  for (uint32_t lba = first; lba < end; ++lba) {
    if (udf_read_sectors(udf, block.data(), lba, 1) != DRIVER_OP_SUCCESS) return true;
    if (TagIs(block.data(), kTagPartition)) {
      partition_desc_t pd;
      std::memcpy(&pd, block.data(), sizeof pd);
      partitionStart = uint32_from_le(pd.start_loc);
      if (volumeBlock) break;
    } else if (TagIs(block.data(), kTagLogicalVolume)) {
      logical_vol_desc_t lvd;
      std::memcpy(&lvd, block.data(), sizeof lvd);
      if (uint32_from_le(lvd.logical_blocksize) == UDF_BLOCKSIZE) {
        volumeBlock = lba;
        fileSetOffset = uint32_from_le(lvd.lvd_use.fsd_loc.loc.lba);
        if (partitionStart) break;
      }
    }
  }
  if (!volumeBlock || !partitionStart) return true;
  if (udf_read_sectors(udf, block.data(), partitionStart + fileSetOffset, 1) != DRIVER_OP_SUCCESS ||
      !TagIs(block.data(), kTagFileSet))
    return true;
  udf_fsd_t fileSet;
  std::memcpy(&fileSet, block.data(), sizeof fileSet);
  udf_file_entry_t fe;
  if (udf_read_sectors(udf, &fe, partitionStart + uint32_from_le(fileSet.root_icb.loc.lba), 1) != DRIVER_OP_SUCCESS ||
      !TagIs(&fe, kTagFileEntry))
    return true;
  return FileEntryIsSound(fe);
}

// Whether the image carries Rock Ridge names: the entries of its root folder say so. libiso9660's
// own test (iso9660_have_rr) follows an entry it could not read.
bool HasRockRidge(iso9660_t* iso) {
  CdioList_t* list = iso9660_ifs_readdir(iso, "/");
  if (!list) return false;
  bool rockRidge = false;
  CdioListNode_t* node;
  _CDIO_LIST_FOREACH(node, list) {
    rockRidge |= static_cast<iso9660_stat_t*>(_cdio_list_node_data(node))->rr.b3_rock == yep;
  }
  iso9660_filelist_free(list);
  return rockRidge;
}

}  // namespace

bool UdfEntryIsSound(const udf_dirent_t* entry) { return entry && FileEntryIsSound(entry->fe); }

bool UdfFolderIsSound(const udf_dirent_t* folder) { return folder && FolderEntriesAreSound(folder); }

uint64_t UdfEntryLocation(const udf_dirent_t* entry) {
  if (!entry || !entry->fid) return 0;
  const udf_lb_addr_t& at = entry->fid->icb.loc;
  return (uint64_t{uint16_from_le(at.partitionReferenceNum)} << 32) | uint32_from_le(at.lba);
}

std::optional<std::string> UdfEntryName(const udf_dirent_t* entry) {
  const char* name = entry ? udf_get_filename(entry) : nullptr;
  if (!name) return std::nullopt;
  const auto* fid = reinterpret_cast<const uint8_t*>(entry->fid);
  // The name's first byte, its compression id, follows the implementation use area.
  if (!fid || fid[19] == 0 || fid[kFileIdHeader + (fid[36] | fid[37] << 8)] != 8) return std::string(name);
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

void SilenceIsoLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { cdio_log_set_handler(DiscardIsoLibraryMessage); });
}

IsoImageSource::~IsoImageSource() { Close(); }

void IsoImageSource::Close() {
  if (udfRoot_) udf_dirent_free(udfRoot_);
  udfRoot_ = nullptr;
  if (udf_) udf_close(udf_);
  udf_ = nullptr;
  if (iso_) iso9660_close(iso_);
  iso_ = nullptr;
  jolietLevel_ = 0;
  rockRidge_ = false;
  suspSkip_ = 0;
  checkSystemUse_ = false;
  folders_.clear();
  foundWay_.clear();
  file_.reset();
}

bool IsoImageSource::OpenProgramFile(const char16_t* path, bool isoOnly) {
  Close();
  if (!path || !path[0]) return false;
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  if (!file || !Open(file->LibraryName(), isoOnly)) return false;
  file_ = std::move(file);
  return true;
}

bool IsoImageSource::Open(const std::string& hostPath, bool isoOnly) {
  Close();
  SilenceIsoLibraryLog();
  if (hostPath.empty()) return false;
  if (!isoOnly) {
    udf_ = udf_open(hostPath.c_str());
    if (udf_) {
      // udf_get_root is called once: a later call can settle on another partition and root.
      udfRoot_ = UdfRootIsSound(udf_) ? udf_get_root(udf_, true, 0) : nullptr;
      if (udfRoot_ && UdfFolderIsSound(udfRoot_)) return true;
      if (udfRoot_) udf_dirent_free(udfRoot_);
      udfRoot_ = nullptr;
      udf_close(udf_);
      udf_ = nullptr;
    }
  }
  // Rock Ridge names are the full names; Joliet cuts them to 64 characters. Prefer them when present.
  iso_ = iso9660_open_ext(hostPath.c_str(), ISO_EXTENSION_ALL & ~ISO_EXTENSION_JOLIET);
  if (iso_ && !Iso9660RootIsSound()) {
    Close();
    return false;
  }
  if (iso_ && HasRockRidge(iso_)) {
    // The root folder's record in the primary volume descriptor.
    std::string pvd(kIsoBlockSize, '\0');
    if (ReadIso9660(16, pvd.data(), 1) == kIsoBlockSize && pvd.compare(1, 5, "CD001") == 0) {
      const auto* root = reinterpret_cast<const unsigned char*>(pvd.data()) + 156;
      auto le32 = [](const unsigned char* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      };
      folders_[""] = {le32(root + 2), le32(root + 10)};
      std::string first(kIsoBlockSize, '\0');
      if (ReadIso9660(folders_[""].lsn, first.data(), 1) == kIsoBlockSize) {
        suspSkip_ = IsoSuspSkip(first);
        rockRidge_ = true;
      }
    }
    if (rockRidge_) return true;
  }
  if (iso_) iso9660_close(iso_);
  folders_.clear();
  iso_ = iso9660_open_ext(hostPath.c_str(), ISO_EXTENSION_ALL);
  if (!iso_) return false;
  jolietLevel_ = iso9660_ifs_get_joliet_level(iso_);
  if (!Iso9660RootIsSound()) {
    Close();
    return false;
  }
  return true;
}

bool IsoImageSource::Iso9660RootIsSound() {
  folders_.clear();
  // The root of the tree libiso9660 chose (primary or Joliet); taking it reads no records.
  iso9660_stat_t* root = iso9660_ifs_stat(iso_, "/");
  if (!root) return true;  // libiso9660 then lists nothing
  const IsoExtent extent{static_cast<uint32_t>(root->lsn), root->size};
  iso9660_stat_free(root);
  std::string first(kIsoBlockSize, '\0');
  if (ReadIso9660(extent.lsn, first.data(), 1) == kIsoBlockSize) {
    checkSystemUse_ = IsoHasSusp(first);
    suspSkip_ = IsoSuspSkip(first);
  }
  folders_[""] = extent;
  return Iso9660FolderIsSound("");
}

bool IsoImageSource::Iso9660FolderIsSound(const std::string& key) const {
  std::string data;
  return ReadFolder(key, folders_.at(key), &data);
}

bool IsoImageSource::ReadFolder(const std::string& key, const IsoExtent& extent, std::string* data) const {
  // A folder's records fill whole blocks; a size no folder has is refused rather than read.
  constexpr uint64_t kMaxFolder = 64ull << 20;
  const uint64_t blocks = (extent.size + kIsoBlockSize - 1) / kIsoBlockSize;
  bool sound = extent.size <= kMaxFolder;
  data->clear();
  if (sound && blocks > 0) {
    data->resize(static_cast<size_t>(blocks * kIsoBlockSize));
    sound = ReadIso9660(extent.lsn, data->data(), static_cast<uint32_t>(blocks)) == static_cast<int64_t>(data->size());
    // libiso9660 reads the root's records at the open, walking them wherever their lengths lead;
    // without Rock Ridge every other folder is held to the same checks.
    if (sound && !rockRidge_) sound = IsoDirectoryIsSound(*data, suspSkip_, checkSystemUse_);
  }
  if (!sound) DebugLog("Damaged folder in image: %s\n", key.empty() ? "/" : key.c_str());
  data->resize(sound ? static_cast<size_t>(extent.size) : 0);
  return sound;
}

bool IsoImageSource::ReadRecords(const std::string& key, const IsoExtent& extent,
                                 std::vector<IsoDirRecord>* records) const {
  std::string data;
  if (extent.size == 0 || !ReadFolder(key, extent, &data)) return false;
  const IsoBlockRead readBlock = [this](uint32_t lsn, std::string* block) {
    block->assign(kIsoBlockSize, '\0');
    return ReadIso9660(lsn, block->data(), 1) == kIsoBlockSize;
  };
  return ParseIsoDirectory(data, suspSkip_, readBlock, records);
}

bool IsoImageSource::MovedFolder(uint32_t lsn, IsoExtent* out) const {
  // The moved folder's extent starts with its own record, which gives its size.
  std::string block(kIsoBlockSize, '\0');
  if (ReadIso9660(lsn, block.data(), 1) != kIsoBlockSize) return false;
  const auto* rec = reinterpret_cast<const unsigned char*>(block.data());
  const auto le32 = [](const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  if (rec[0] < 34 || rec[32] != 1 || rec[33] != 0 || !(rec[25] & 0x02) || le32(rec + 2) != lsn) return false;
  *out = {lsn, le32(rec + 10)};
  return true;
}

bool IsoImageSource::HoldsOnlyMovedFolders(const std::string& key, const IsoExtent& extent) const {
  std::vector<IsoDirRecord> records;
  if (!ReadRecords(key, extent, &records) || records.empty()) return false;
  return std::all_of(records.begin(), records.end(), [](const IsoDirRecord& r) { return r.relocated; });
}

std::string IsoImageSource::EntryName(const IsoDirRecord& r) const {
  if (rockRidge_ && r.rockRidge) return r.name;
  if (jolietLevel_ == 0) return Translated(r.name.c_str(), 0);
  // Joliet names are UCS-2, big-endian.
  std::u16string wide;
  for (size_t i = 0; i + 1 < r.name.size(); i += 2)
    wide.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(r.name[i]) << 8 | static_cast<unsigned char>(r.name[i + 1])));
  std::string utf8;
  platform::Utf16ToMultiByte(platform::kCodePageUtf8, wide.data(), wide.size(), &utf8);
  return Translated(utf8.c_str(), jolietLevel_);
}

bool IsoImageSource::ListIso9660(const std::string& isoPath, std::vector<IsoDirEntry>& out) const {
  out.clear();
  if (!iso_) return false;
  std::string path;
  for (const std::string& part : PathParts(isoPath)) path += "/" + part;
  auto folder = folders_.find(path);
  if (folder == folders_.end()) {
    // Listing the parent learns the folder's extent.
    if (path.empty() || !ListIso9660(path.substr(0, path.rfind('/')), out)) return false;
    out.clear();
    folder = folders_.find(path);
    if (folder == folders_.end()) return false;
  }
  std::vector<IsoDirRecord> records;
  if (!ReadRecords(path, folder->second, &records)) return false;
  bool joinNext = false;
  for (IsoDirRecord& r : records) {
    // A moved folder is listed where it stood (its CL record), not where it was moved to.
    if (rockRidge_ && r.relocated) continue;
    std::string name = EntryName(r);
    // A file of 4 GiB or more comes as one record per extent under the same name: join them.
    if (joinNext && !r.isDir && !out.empty() && out.back().name == name) {
      out.back().extents.push_back({r.lsn, r.size});
      if (!out.back().zisofsBlockLog2) out.back().size += r.size;
      joinNext = r.multiExtent;
      continue;
    }
    joinNext = r.multiExtent && !r.isDir;
    IsoDirEntry e;
    e.name = std::move(name);
    e.isDir = r.isDir;
    IsoExtent extent{r.lsn, r.size};
    if (rockRidge_ && r.childLink) {
      if (!MovedFolder(r.childLink, &extent)) {
        DebugLog("Damaged folder in image: %s/%s\n", path.c_str(), e.name.c_str());
        return false;
      }
      e.isDir = true;
    }
    e.isLink = rockRidge_ && r.isLink && !e.isDir;
    e.linkTarget = std::move(r.linkTarget);
    if (e.isDir) {
      const std::string child = path + "/" + e.name;
      // The root folder that only holds moved folders is no folder of the tree.
      if (rockRidge_ && path.empty() && HoldsOnlyMovedFolders(child, extent)) continue;
      folders_[child] = extent;
    } else if (!e.isLink) {
      e.size = r.size;
      e.extents.push_back(extent);
      if (rockRidge_ && r.zisofs) {
        // zlib in blocks of 32, 64 or 128 KiB behind a 16-byte header is the only kind there is.
        if (r.zf.version != 1 || std::memcmp(r.zf.algorithm, "pz", 2) != 0 || r.zf.headerQuads != 4 ||
            r.zf.blockLog2 < 15 || r.zf.blockLog2 > 17) {
          DebugLog("Unknown compression in image: %s/%s\n", path.c_str(), e.name.c_str());
          return false;
        }
        e.zisofsBlockLog2 = r.zf.blockLog2;
        e.size = r.zf.size;
      }
    }
    out.push_back(std::move(e));
  }
  return true;
}

int64_t IsoImageSource::ReadIso9660(uint32_t lsn, void* buffer, uint32_t blocks) const {
  if (!iso_) return -1;
  const long got = iso9660_iso_seek_read(iso_, buffer, lsn, blocks);
  return got < 0 ? -1 : got;
}

namespace {

// The first `want` bytes of an open file of the image; false when they cannot be read.
bool ReadFront(IsoOpenFile& file, uint64_t want, std::string* bytes) {
  bytes->resize((want + kIsoBlockSize - 1) / kIsoBlockSize * kIsoBlockSize);
  uint64_t done = 0;
  while (done < want) {
    const int64_t n = file.Reader().Read(bytes->data() + done,
                                         static_cast<uint32_t>((want - done + kIsoBlockSize - 1) / kIsoBlockSize));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  const bool ok = done >= want;
  bytes->resize(ok ? want : 0);
  return ok;
}

}  // namespace

bool IsoImageSource::ReadFile(const std::string& isoPath, std::string* bytes, uint64_t limit) const {
  bytes->clear();
  IsoOpenFile file;
  if (!file.Open(*this, isoPath) || file.Size() > limit) return false;
  return ReadFront(file, file.Size(), bytes);
}

bool IsoImageSource::ReadFileHead(const std::string& isoPath, std::string* bytes, size_t count) const {
  bytes->clear();
  IsoOpenFile file;
  if (!file.Open(*this, isoPath)) return false;
  return ReadFront(file, std::min<uint64_t>(file.Size(), count), bytes);
}

IsoOpenFile::~IsoOpenFile() {
  if (udf_) udf_dirent_free(udf_);
}

bool IsoOpenFile::Open(const IsoImageSource& source, const std::string& isoPath) {
  const std::string path = isoPath.empty() || isoPath[0] != '/' ? "/" + isoPath : isoPath;
  if (source.IsUdf()) {
    udf_ = source.OpenUdfFile(path);
    if (!udf_) return false;
    size_ = udf_get_file_length(udf_);
    reader_.emplace(udf_, size_);
    return true;
  }
  IsoDirEntry entry;
  if (!source.FindIso9660(path, &entry)) return false;
  if (entry.isLink && !source.ResolveIso9660Link(path.substr(0, path.rfind('/')), entry.linkTarget, &entry))
    return false;
  size_ = entry.size;
  reader_.emplace(source, entry);
  return true;
}

udf_dirent_t* IsoImageSource::OpenUdfRoot() const {
  // A copy of the root the source holds, made without udf_get_root.
  return udfRoot_ ? udf_fopen(udfRoot_, "/") : nullptr;
}

udf_dirent_t* IsoImageSource::OpenUdfFile(const std::string& isoPath) const {
  if (!udf_) return nullptr;
  // libudf's own path lookup enters folders without a look at their entries: the walk here checks
  // each one first. A folder's names differ in more than letter case (the scan refuses others).
  udf_dirent_t* dir = OpenUdfRoot();
  const std::vector<std::string> parts = PathParts(isoPath);
  for (size_t i = 0; dir && i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    udf_dirent_t* at = dir;
    while ((at = udf_readdir(at)) != nullptr) {
      if (!UdfEntryIsSound(at)) {
        udf_dirent_free(at);
        return nullptr;
      }
      const std::optional<std::string> name = UdfEntryName(at);
      if (name && udf_is_dir(at) != last && IsoNameEqualNoCase(*name, part)) break;
    }
    // udf_readdir freed the folder when it came to its end without a match.
    if (!at) return nullptr;
    if (last) return at;
    dir = udf_opendir(at);
    udf_dirent_free(at);
    if (dir && !UdfFolderIsSound(dir)) {
      udf_dirent_free(dir);
      return nullptr;
    }
  }
  if (dir) udf_dirent_free(dir);
  return nullptr;
}

bool IsoImageSource::FindIso9660(const std::string& isoPath, IsoDirEntry* out) const {
  // Each part is matched as written first, then in any letter case.
  std::string dir;
  const std::vector<std::string> parts = PathParts(isoPath);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    if (foundWay_.size() <= i || foundWay_[i].first != dir) {
      foundWay_.resize(i);
      std::vector<IsoDirEntry> listed;
      if (!ListIso9660(dir, listed)) return false;
      foundWay_.emplace_back(dir, std::move(listed));
    }
    const std::vector<IsoDirEntry>& entries = foundWay_[i].second;
    const IsoDirEntry* found = nullptr;
    for (const auto& e : entries)
      if (e.isDir != last && e.name == part) found = &e;
    for (size_t i = 0; !found && i < entries.size(); ++i)
      if (entries[i].isDir != last && IsoNameEqualNoCase(entries[i].name, part)) found = &entries[i];
    if (!found) return false;
    dir += "/" + found->name;
    if (last) {
      *out = *found;
      return true;
    }
  }
  return false;
}

bool IsoImageSource::ResolveIso9660Link(const std::string& dirIsoPath, const std::string& target,
                                        IsoDirEntry* out) const {
  std::string dir = dirIsoPath, to = target;
  for (int hop = 0; hop < 8; ++hop) {
    std::vector<std::string> parts = to.empty() || to[0] != '/' ? PathParts(dir) : std::vector<std::string>();
    for (const std::string& part : PathParts(to)) {
      if (part == ".") continue;
      if (part != "..") {
        parts.push_back(part);
      } else if (parts.empty()) {
        return false;
      } else {
        parts.pop_back();
      }
    }
    if (parts.empty()) return false;
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    IsoDirEntry entry;
    if (!FindIso9660(path, &entry)) return false;
    if (!entry.isLink) {
      *out = std::move(entry);
      return true;
    }
    dir = path.substr(0, path.rfind('/'));
    to = entry.linkTarget;
  }
  return false;
}

IsoFileReader::IsoFileReader(const IsoImageSource& source, const IsoDirEntry& entry)
    : source_(&source),
      extents_(entry.extents),
      left_(entry.size),
      zisofsBlockLog2_(entry.zisofsBlockLog2),
      zisofsSize_(entry.size) {}

IsoFileReader::IsoFileReader(udf_dirent_t* udfFile, uint64_t size) : udfFile_(udfFile), left_(size) {}

int64_t IsoFileReader::Read(void* buffer, uint32_t maxBlocks) {
  if (left_ == 0 || maxBlocks == 0) return 0;
  if (udfFile_) {
    const uint64_t wanted = std::min<uint64_t>(maxBlocks, (left_ + kIsoBlockSize - 1) / kIsoBlockSize);
    const ssize_t got = udf_read_block(udfFile_, buffer, wanted);
    if (got <= 0) return -1;
    left_ -= std::min<uint64_t>(left_, static_cast<uint64_t>(got));
    return got;
  }
  if (zisofsBlockLog2_) return ReadZisofs(static_cast<uint8_t*>(buffer), maxBlocks);
  IsoRun next;
  if (!NextRun(maxBlocks, &next)) return -1;
  const int64_t got = source_->ReadIso9660(next.lsn, buffer, next.blocks);
  if (got != static_cast<int64_t>(next.blocks) * kIsoBlockSize) return -1;
  return static_cast<int64_t>(next.bytes);
}

bool IsoFileReader::NextRun(uint32_t maxBlocks, IsoRun* out) {
  if (!InRuns() || left_ == 0 || maxBlocks == 0) return false;
  while (extent_ < extents_.size() && offsetInExtent_ >= extents_[extent_].size) {
    ++extent_;
    offsetInExtent_ = 0;
  }
  if (extent_ >= extents_.size()) return false;
  const IsoExtent& x = extents_[extent_];
  const uint64_t extentLeft = x.size - offsetInExtent_;
  const uint64_t blocks = std::min<uint64_t>(maxBlocks, (extentLeft + kIsoBlockSize - 1) / kIsoBlockSize);
  const uint64_t lsn = x.lsn + offsetInExtent_ / kIsoBlockSize;
  if (lsn > 0xFFFFFFFFu) return false;
  const uint64_t bytes = std::min<uint64_t>(extentLeft, blocks * kIsoBlockSize);
  offsetInExtent_ += bytes;
  left_ -= std::min<uint64_t>(left_, bytes);
  *out = IsoRun{static_cast<uint32_t>(lsn), static_cast<uint32_t>(blocks), bytes};
  return true;
}

bool IsoFileReader::ReadStored(uint64_t offset, size_t length, std::string* out) const {
  out->clear();
  std::string blocks;
  for (const IsoExtent& x : extents_) {
    if (out->size() == length) break;
    if (offset >= x.size) {
      offset -= x.size;
      continue;
    }
    const uint64_t n = std::min<uint64_t>(x.size - offset, length - out->size());
    const uint64_t skip = offset % kIsoBlockSize;
    const uint64_t count = (skip + n + kIsoBlockSize - 1) / kIsoBlockSize;
    const uint64_t lsn = x.lsn + offset / kIsoBlockSize;
    if (lsn > 0xFFFFFFFFu) return false;
    blocks.resize(static_cast<size_t>(count * kIsoBlockSize));
    if (source_->ReadIso9660(static_cast<uint32_t>(lsn), blocks.data(), static_cast<uint32_t>(count)) !=
        static_cast<int64_t>(blocks.size()))
      return false;
    out->append(blocks, static_cast<size_t>(skip), static_cast<size_t>(n));
    offset = 0;
  }
  return out->size() == length;
}

namespace {

constexpr unsigned char kZisofsMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr size_t kZisofsHeader = 16;

uint32_t Le32At(const std::string& b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool IsoFileReader::DecodeZisofsBlock() {
  const uint64_t blockSize = uint64_t{1} << zisofsBlockLog2_;
  if (zisofsPointers_.empty()) {
    // The header repeats what the ZF entry says; then a pointer to each block's start and one past
    // the last block's end, as offsets into the stored data.
    std::string header;
    if (!ReadStored(0, kZisofsHeader, &header) || std::memcmp(header.data(), kZisofsMagic, 8) != 0 ||
        Le32At(header, 8) != zisofsSize_ || static_cast<unsigned char>(header[12]) != kZisofsHeader / 4 ||
        static_cast<unsigned char>(header[13]) != zisofsBlockLog2_)
      return false;
    const uint64_t blocks = (zisofsSize_ + blockSize - 1) / blockSize;
    std::string table;
    if (!ReadStored(kZisofsHeader, static_cast<size_t>((blocks + 1) * 4), &table)) return false;
    zisofsPointers_.resize(static_cast<size_t>(blocks + 1));
    for (size_t i = 0; i < zisofsPointers_.size(); ++i) {
      zisofsPointers_[i] = Le32At(table, i * 4);
      if (i > 0 && zisofsPointers_[i] < zisofsPointers_[i - 1]) return false;
    }
    zisofsNext_ = 0;
  }
  if (zisofsNext_ + 1 >= zisofsPointers_.size()) return false;
  const uint64_t start = zisofsPointers_[zisofsNext_], end = zisofsPointers_[zisofsNext_ + 1];
  const uint64_t at = uint64_t{zisofsNext_} * blockSize;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, zisofsSize_ - at));
  ++zisofsNext_;
  decodedAt_ = 0;
  // A block of zeros is stored as nothing.
  if (start == end) {
    decoded_.assign(want, '\0');
    return true;
  }
  // zlib never grows a block by more than a few bytes per 16 KiB.
  if (end - start > blockSize + 1024) return false;
  std::string stored;
  if (!ReadStored(start, static_cast<size_t>(end - start), &stored)) return false;
  decoded_.resize(want);
  uLongf got = static_cast<uLongf>(want);
  return uncompress(reinterpret_cast<Bytef*>(decoded_.data()), &got, reinterpret_cast<const Bytef*>(stored.data()),
                    static_cast<uLong>(stored.size())) == Z_OK &&
         got == want;
}

int64_t IsoFileReader::ReadZisofs(uint8_t* buffer, uint32_t maxBlocks) {
  const uint64_t room = uint64_t{maxBlocks} * kIsoBlockSize;
  uint64_t done = 0;
  while (done < room && left_ > 0) {
    if (decodedAt_ == decoded_.size() && !DecodeZisofsBlock()) return -1;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({decoded_.size() - decodedAt_, room - done, left_}));
    std::memcpy(buffer + done, decoded_.data() + decodedAt_, n);
    decodedAt_ += n;
    done += n;
    left_ -= n;
  }
  return static_cast<int64_t>(done);
}
