/*
 * Reads a PE image's version resource straight from the file bytes, without loading the image.
 * PeImage::Load reads the whole file, and ParseHeaders records the image kind, the resource
 * directory's RVA and the section table. VersionResource then walks the resource tree through
 * FindEntry and maps RVAs to file offsets with RvaToOffset, checking each step against the bytes
 * read. GetPeFileVersion checks the VS_VERSIONINFO header and returns the product version's high
 * DWORD, and WindowsVersionOf maps such a value to a generation number.
 */
#include "boot/pe_version.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "formats/little_endian.h"
#include "platform/files.h"

namespace {

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

// One section-table row; the four fields are read from offsets 12, 8, 20 and 16 of each 40-byte
// row.
struct Section {
  uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

// The whole file is read once; PE images that carry a version worth reading are small, and every
// offset below is checked against what was read.
class PeImage {
 public:
  bool Load(const char16_t* path) {
    auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                     platform::CreateDisposition::OpenExisting);
    uint64_t size = 0;
    // Files under 64 bytes cannot hold the DOS header's e_lfanew field at offset 60, and files
    // over 64 MiB are refused before any allocation.
    if (!file || !file->GetSize(&size) || size < 64 || size > (64u << 20)) return false;
    bytes_.resize(size);
    size_t done = 0;
    // A short read fails the load, so every later Has check measures against the real file length.
    if (!file->Read(bytes_.data(), bytes_.size(), &done) || done != bytes_.size()) return false;
    return ParseHeaders();
  }
  int kind() const { return kind_; }

  // The data of the first version resource, or false.
  bool VersionResource(const uint8_t** data, uint32_t* size) const {
    uint32_t base = 0;
    if (!RvaToOffset(resourceRva_, 16, &base)) return false;
    uint32_t entry = 0;
    // Type level by id, then the first name and the first language; offsets count from the base.
    if (!FindEntry(base, kResourceTypeVersion, true, &entry)) return false;
    for (int level = 0; level < 2; ++level) {
      // Levels below the type must be subdirectories (high bit set); the low 31 bits are then an
      // offset from the resource base, not an RVA.
      if (!(entry & 0x80000000u)) return false;
      if (!FindEntry(base + (entry & 0x7FFFFFFFu), 0, false, &entry)) return false;
    }
    // The last entry must be a leaf: a 16-byte data entry whose first two fields are the data's
    // RVA and size.
    if (entry & 0x80000000u) return false;
    const uint64_t dataEntry = static_cast<uint64_t>(base) + entry;
    if (!Has(dataEntry, 16)) return false;
    const uint32_t rva = formats::GetLe32(&bytes_[dataEntry]);
    const uint32_t length = formats::GetLe32(&bytes_[dataEntry + 4]);
    uint32_t offset = 0;
    // A zero length is refused, so callers always get at least one byte.
    if (!length || !RvaToOffset(rva, length, &offset)) return false;
    *data = &bytes_[offset];
    *size = length;
    return true;
  }

 private:
  // Done in 64 bits so that an offset near 4 GiB plus a length cannot wrap.
  bool Has(uint64_t offset, uint64_t length) const { return offset + length <= bytes_.size(); }

  bool ParseHeaders() {
    if (bytes_[0] != 'M' || bytes_[1] != 'Z') return false;
    const uint32_t pe = formats::GetLe32(&bytes_[60]);
    // e_lfanew points at the 4-byte signature followed by the 20-byte file header, hence the 24
    // bytes checked.
    if (!Has(pe, 24) || std::memcmp(&bytes_[pe], "PE\0\0", 4) != 0) return false;
    const uint16_t sections = formats::GetLe16(&bytes_[pe + 6]);
    const uint16_t optionalSize = formats::GetLe16(&bytes_[pe + 20]);
    const uint32_t optional = pe + 24;
    if (!Has(optional, 2)) return false;
    const uint16_t magic = formats::GetLe16(&bytes_[optional]);
    uint32_t directories = 0;
    // 0x10B is a PE32 optional header (kind 0) and 0x20B is PE32+ (kind 1); their data directories
    // start at offsets 96 and 112.
    if (magic == 0x10B) {
      kind_ = 0;
      directories = optional + 96;
    } else if (magic == 0x20B) {
      kind_ = 1;
      directories = optional + 112;
    } else {
      return false;
    }
    // The resource directory is entry 2 of the data directories.
    const uint32_t countField = directories - 4;
    // The field before the directories is their count. When it lies outside the optional header,
    // the load still succeeds, but with no resource RVA and no sections, so VersionResource then
    // fails.
    if (!Has(countField, 4) || countField + 4 > optional + optionalSize) return true;
    // Entry 2 sits 16 bytes in (8 bytes per entry). It is used only if the count reaches 3 and the
    // entry fits within SizeOfOptionalHeader.
    if (formats::GetLe32(&bytes_[countField]) > 2 && Has(directories + 16, 8) &&
        directories + 24 <= optional + optionalSize)
      resourceRva_ = formats::GetLe32(&bytes_[directories + 16]);
    // The section table follows the optional header at its declared size; rows that run past the
    // file end are dropped silently.
    const uint32_t table = optional + optionalSize;
    for (uint32_t i = 0; i < sections && Has(table + 40ull * i, 40); ++i) {
      const uint8_t* s = &bytes_[table + 40 * i];
      sections_.push_back(
          {formats::GetLe32(s + 12), formats::GetLe32(s + 8), formats::GetLe32(s + 20), formats::GetLe32(s + 16)});
    }
    return true;
  }

  bool RvaToOffset(uint32_t rva, uint32_t length, uint32_t* offset) const {
    // RVA 0 means no directory, so it never maps.
    if (!rva) return false;
    for (const Section& s : sections_) {
      // The larger of the virtual and raw sizes decides which section holds the RVA, but the data
      // must lie in the raw part. With virtualAddress 0x1000 and rawSize 0x200, an RVA of 0x1180
      // with length 0x100 gives within 0x180, and 0x280 > 0x200, so the mapping fails.
      const uint64_t extent = std::max(s.virtualSize, s.rawSize);
      if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) continue;
      const uint64_t within = rva - s.virtualAddress;
      if (within + length > s.rawSize) return false;
      const uint64_t at = static_cast<uint64_t>(s.rawOffset) + within;
      if (!Has(at, length)) return false;
      *offset = static_cast<uint32_t>(at);
      return true;
    }
    return false;
  }

  // An entry of the directory at file offset `dir`: the one with id `id` (byId), else the first.
  bool FindEntry(uint64_t dir, uint32_t id, bool byId, uint32_t* target) const {
    if (!Has(dir, 16)) return false;
    // Named and id entries are counted together, so a by-id search also compares named entries,
    // whose name field has the high bit set.
    const uint32_t count = formats::GetLe16(&bytes_[dir + 12]) + formats::GetLe16(&bytes_[dir + 14]);
    // Each 8-byte entry follows the 16-byte directory header; scanning stops at the first entry
    // that runs past the file.
    for (uint32_t i = 0; i < count && Has(dir + 16 + 8ull * i, 8); ++i) {
      const uint8_t* e = &bytes_[dir + 16 + 8 * i];
      const uint32_t name = formats::GetLe32(e);
      if (byId && name != id) continue;
      *target = formats::GetLe32(e + 4);
      return true;
    }
    return false;
  }

  std::vector<uint8_t> bytes_;
  std::vector<Section> sections_;
  uint32_t resourceRva_ = 0;
  int kind_ = -1;
};

}  // namespace

bool ReadPeVersionResource(const char16_t* path, uint32_t maxBytes, std::vector<uint8_t>* resource) {
  PeImage image;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!path || !image.Load(path) || !image.VersionResource(&data, &size)) return false;
  // Truncated to maxBytes; a longer resource is not an error.
  resource->assign(data, data + std::min(size, maxBytes));
  return true;
}

uint32_t GetPeFileVersion(const char16_t* path, int* kind, uint32_t bufferSize) {
  PeImage image;
  if (!path || !image.Load(path)) return 0;
  if (kind) *kind = image.kind();
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!image.VersionResource(&data, &size)) return 0;
  // Clamped to the caller's buffer size, so a resource longer than bufferSize is checked only
  // within that prefix.
  size = std::min(size, bufferSize);
  // VS_VERSIONINFO: length, value length, type, "VS_VERSION_INFO" and its NUL, padding to 4 bytes,
  // then the fixed file information.
  static const char16_t kKey[] = u"VS_VERSION_INFO";
  // 16 UTF-16 units including the NUL, so 32 bytes.
  const uint32_t keyBytes = sizeof(kKey);
  if (size < 6 + keyBytes) return 0;
  for (uint32_t i = 0; i < keyBytes / 2; ++i)
    if (formats::GetLe16(data + 6 + 2 * i) != kKey[i]) return 0;
  // The fixed part begins after the 6-byte header and the key, rounded up to a multiple of 4: (6 +
  // 32 + 3) & ~3 = 40.
  const uint32_t fixed = (6 + keyBytes + 3) & ~3u;
  // The block's own length and its value's length must hold the fixed part.
  const uint32_t blockLength = formats::GetLe16(data), valueLength = formats::GetLe16(data + 2);
  // 52 bytes is the size of VS_FIXEDFILEINFO; both recorded lengths and the clamped size must
  // cover it.
  if (valueLength < 52 || blockLength < fixed + 52 || fixed + 52 > size) return 0;
  if (formats::GetLe32(data + fixed) != kFixedInfoSignature) return 0;
  // Offset 16 of the fixed part is the product version's high DWORD, after the signature, the
  // struct version and both file-version DWORDs.
  return formats::GetLe32(data + fixed + 16);
}

int WindowsVersionOf(uint32_t productVersion) {
  // Example: 0x00060001 gives major 6 and minor 1, and the major-6 branch returns 1 + 3 = 4.
  const uint32_t major = productVersion >> 16, minor = productVersion & 0xFFFF;
  if (major == 5 && (minor == 1 || minor == 2)) return static_cast<int>(minor);
  // Minors 0 to 3 map to 3 to 6; minor 4 and above count as the latest generation, like major 10
  // and above.
  if (major == 6) return minor >= 4 ? 7 : static_cast<int>(minor) + 3;
  if (major >= 10) return 7;
  return 0;
}
