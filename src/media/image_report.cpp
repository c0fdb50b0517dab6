#include "media/image_report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/debug_log.h"
#include "base/error_status.h"
#include "disk/disk_model.h"
#include "disk/drive_access.h"
#include "media/fat_image_reader.h"
#include "media/image_report_run.h"
#include "media/iso_config.h"
#include "media/program_file.h"
#include "media/setup_file.h"

#include "media/decompress/decompress.h"

namespace {

// Files the scan reads into memory are small; anything larger is not what it looks for.
constexpr uint64_t kScanFileLimit = 16u << 20;
constexpr uint64_t kEfiImageLimit = 256u << 20;

bool EqualNoCase(const std::string& a, const char* b) { return IsoNameEqualNoCase(a, b); }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

const char* const kEfiLoaders[6] = {"bootia32.efi", "bootia64.efi", "bootx64.efi",
                                    "bootarm.efi",  "bootaa64.efi", "bootebc.efi"};
// The machine each loader name stands for, as a PE header gives it.
constexpr uint16_t kEfiMachines[6] = {0x014C, 0x0200, 0x8664, 0x01C2, 0xAA64, 0x0EBC};
// The PE headers of a loader usually lie within its first bytes; a section table that runs further
// is read up to this far.
constexpr size_t kPeHeadBytes = 4096;
constexpr size_t kPeHeadLimit = 4u << 20;
const char* const kSetupDirs[3] = {"/i386", "/amd64", "/minint"};
const char* const kSetupFiles[3] = {"ntdetect.com", "setupldr.bin", "txtsetup.sif"};

struct CompressedSuffix {
  const char* suffix;
  int kind;
};
constexpr CompressedSuffix kCompressedSuffixes[] = {{".zip", 1},  {".Z", 2},   {".gz", 3},
                                                    {".lzma", 4}, {".bz2", 5}, {".xz", 6}};

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

uint16_t Le16(const std::string& s, uint64_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

enum class PeVerdict { kNotPe, kOtherMachine, kCut, kWhole };

// How a loader file of `size` bytes stands as a PE image for `machine`; `readHead(n, &head)` gives its
// first n bytes (n at most `size`). The firmware loads only a whole image: its headers, its section
// table and every section's raw data within the file. A cut one's `needs` is the length it would need.
PeVerdict CheckPeImage(const std::function<bool(uint64_t, std::string*)>& readHead, uint64_t size, uint16_t machine,
                       uint64_t* needs) {
  std::string head;
  if (!readHead(std::min<uint64_t>(size, kPeHeadBytes), &head)) return PeVerdict::kNotPe;
  // Makes sure `n` bytes of the file are in `head`; false when the file is shorter or they are not read.
  auto have = [&](uint64_t n) {
    if (n <= head.size()) return true;
    return n <= size && n <= kPeHeadLimit && readHead(n, &head) && head.size() >= n;
  };
  if (!have(0x40) || head.compare(0, 2, "MZ") != 0) return PeVerdict::kNotPe;
  const uint64_t at = Le32(&head[0x3C]);
  // The signature and the machine first: a file cut inside its file header is still told by them.
  if (!have(at + 6) || head.compare(at, 4, std::string("PE\0\0", 4)) != 0) return PeVerdict::kNotPe;
  if (Le16(head, at + 4) != machine) return PeVerdict::kOtherMachine;
  const uint64_t optional = at + 24;
  *needs = optional;
  if (optional > size) return PeVerdict::kCut;
  if (!have(optional)) return PeVerdict::kNotPe;
  const uint64_t sections = Le16(head, at + 6), optionalSize = Le16(head, at + 20);
  const uint64_t table = optional + optionalSize, tableEnd = table + 40 * sections;
  *needs = tableEnd;
  if (tableEnd > size) return PeVerdict::kCut;
  if (!have(tableEnd)) return PeVerdict::kNotPe;
  // An image has its optional header (PE32 or PE32+); without one it is an object file.
  if (optionalSize < 2 || (Le16(head, optional) != 0x10B && Le16(head, optional) != 0x20B)) return PeVerdict::kNotPe;
  if (optionalSize >= 64) *needs = std::max<uint64_t>(*needs, Le32(&head[optional + 60]));  // SizeOfHeaders
  for (uint64_t i = 0; i < sections; ++i) {
    const char* entry = &head[table + 40 * i];
    const uint64_t rawSize = Le32(entry + 16), rawStart = Le32(entry + 20);
    if (rawSize) *needs = std::max(*needs, rawStart + rawSize);
  }
  return *needs <= size ? PeVerdict::kWhole : PeVerdict::kCut;
}

// The 8.3 directory form of a name such as "bootx64.efi": "BOOTX64 EFI".
bool ToShortName(const char* name, char out[11]) {
  std::memset(out, ' ', 11);
  const char* dot = std::strrchr(name, '.');
  const size_t stem = dot ? static_cast<size_t>(dot - name) : std::strlen(name);
  const size_t ext = dot ? std::strlen(dot + 1) : 0;
  if (stem == 0 || stem > 8 || ext > 3) return false;
  for (size_t i = 0; i < stem; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  for (size_t i = 0; i < ext; ++i) out[8 + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(dot[1 + i])));
  return true;
}

void DiscardUnpackMessage(const char*, ...) {}

// Bytes of the volume the image's primary volume descriptor declares; 0 when it has none.
uint64_t DeclaredIsoVolumeBytes(const char16_t* path) {
  uint8_t pvd[2048];
  if (ReadProgramFileAt(path, 16 * 2048, pvd, sizeof pvd) != static_cast<int64_t>(sizeof pvd) || pvd[0] != 1 ||
      std::memcmp(pvd + 1, "CD001", 5) != 0)
    return 0;
  const uint64_t blocks = pvd[80] | pvd[81] << 8 | pvd[82] << 16 | static_cast<uint64_t>(pvd[83]) << 24;
  const uint64_t blockSize = pvd[128] | pvd[129] << 8;
  return blocks * blockSize;
}

}  // namespace

uint32_t ReadSectorFromBytes(void* user, uint8_t* buffer, uint32_t size, uint64_t sector) {
  const std::string& b = *static_cast<const std::string*>(user);
  if (size != 512 || sector >= b.size() / 512) return 0;
  std::memcpy(buffer, b.data() + sector * 512, 512);
  return 512;
}

ImageReport::ImageReport(const char16_t* path) {
  imagePath = path ? path : u"";
  imagePathUtf8 = WideToUtf8OrNull(imagePath.GetText());
  isIso = Scan();

  int compressedKind = 0;
  if (imagePathUtf8 && std::strlen(imagePathUtf8) > 1) {
    if (const char* dot = std::strrchr(imagePathUtf8 + 1, '.')) {
      for (const auto& s : kCompressedSuffixes)
        if (std::strcmp(dot, s.suffix) == 0) compressedKind = s.kind;
    }
  }
  if (compressedKind) ProbeCompressed(compressedKind);

  uint8_t sector[512];
  if (!compressedKind) {
    const int64_t got = ReadProgramFileAt(imagePath.GetText(), 0, sector, sizeof sector);
    if (got < 0) return;
    bootable = got == 512 && sector[510] == 0x55 && sector[511] == 0xAA;
  }
  uint64_t size = 0;
  if (!ProgramFileSize(imagePath.GetText(), &size)) return;
  imageSize = size;
  if (!compressedKind && size >= 1024) {
    // A VHD footer: only a fixed disk keeps its first sector's boot mark.
    if (ReadProgramFileAt(imagePath.GetText(), size - 512, sector, sizeof sector) == 512 &&
        std::memcmp(sector, "conectix", 8) == 0 && !(Be32(sector + 12) == 0x00010000 && Be32(sector + 60) == 2))
      bootable = false;
  }
}

void ImageReport::ProbeCompressed(int kind) {
  // The library's settings are process-wide: one probe at a time, with a cancel word of its own so that
  // a running disk job's ErrorStatus is never touched.
  static std::mutex probeLock;
  std::lock_guard<std::mutex> hold(probeLock);
  std::atomic<uint32_t> cancel{0};
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, 512));
  if (!buffer) return;
  UncompressInit(DiscardUnpackMessage, nullptr, nullptr, nullptr, &cancel, nullptr);
  const int64_t got = UncompressToBuffer(imagePathUtf8, buffer, 512, kind);
  UncompressExit();
  if (got == 512) bootable = buffer[510] == 0x55 && buffer[511] == 0xAA;
  std::free(buffer);
}

ImageReport::~ImageReport() {
  delete config;
  std::free(imagePathUtf8);
  std::free(targetUtf8);
}

bool ImageReport::IsWinPE() const {
  return (winPeBits & 0x7) == 0x7 || (winPeBits & 0x23) == 0x23 || (winPeBits & 0x1C0) == 0x1C0;
}

bool ImageReport::HasBootmgr() const { return hasBootmgr || hasBootmgrEfi; }

// What the BIOS boot code starts: bootmgr.efi is a UEFI program, which no BIOS boot record loads.
bool ImageReport::HasWindows() const { return hasBootmgr || usesMinint || IsWinPE(); }

BootImageFacts ImageReport::BootFacts() const {
  BootImageFacts facts;
  facts.hasBootmgr = hasBootmgr;
  facts.isWinPE = IsWinPE();
  facts.usesMinint = usesMinint;
  facts.hasGrub2 = hasGrub2;
  facts.hasGrldr = hasGrldr;
  return facts;
}

bool ImageReport::IsOnSystemDisk() const {
  const char16_t* path = imagePath.GetText();
  const size_t length = WideLength(path);
  size_t slash = 2;
  while (slash < length && path[slash] != u'\\') ++slash;
  if (slash >= length) return false;
  std::u16string device;
  if (path[1] == u':')
    device = std::u16string(u"\\??\\") + path[0] + u':';
  else
    device.assign(path, slash);
  int index = 0;
  const Disk* system = DiskList::Instance()->FindSystemDisk(&index);
  if (!system) return false;
  StorageDeviceNumber number;
  return GetDeviceNumberNt(device.c_str(), &number) && number.deviceNumber == system->number;
}

void ImageReport::SetPath(const char16_t* path) {
  std::free(imagePathUtf8);
  imagePath = path ? path : u"";
  imagePathUtf8 = WideToUtf8OrNull(imagePath.GetText());
}

bool ImageReport::CheckFileEntry(const std::string& dirIsoPath, uint64_t size, const std::string& name,
                                 const std::string& isoPath) {
  if (!scanMode) return true;
  if (EqualNoCase(dirIsoPath, "/boot/grub/i386-pc")) hasGrub2 = true;
  if (dirIsoPath.empty()) {
    if (EqualNoCase(name, "bootmgr")) hasBootmgr = true;
    if (EqualNoCase(name, "bootmgr.efi")) {
      hasBootmgrEfi = true;
      efiBits |= 1;
    }
    if (EqualNoCase(name, "grldr")) hasGrldr = true;
  }
  if (!efiImgPath[0] && name.size() >= 7) {
    const std::string lower = Lower(name);
    if (lower.compare(0, 3, "efi") == 0 && lower.compare(lower.size() - 4, 4, ".img") == 0 &&
        isoPath.size() < sizeof efiImgPath)
      std::memcpy(efiImgPath, isoPath.c_str(), isoPath.size() + 1);
  }
  if (EqualNoCase(dirIsoPath, "/efi/boot")) {
    for (int i = 0; i < 6; ++i)
      if (EqualNoCase(name, kEfiLoaders[i])) {
        efiBits |= static_cast<uint8_t>(1u << (i + 1));
        if (efiLoaderPaths[i].empty()) {
          efiLoaderPaths[i] = isoPath;
          efiLoaderSizes[i] = size;
        }
      }
  }
  for (int d = 0; d < 3; ++d) {
    if (!EqualNoCase(dirIsoPath, kSetupDirs[d])) continue;
    for (int f = 0; f < 3; ++f)
      if (EqualNoCase(name, kSetupFiles[f])) winPeBits |= static_cast<uint16_t>(1u << (3 * d + f));
  }
  if (size >= 0x100000000ull) hasLargeFile = true;
  if (size > largestFileSize) {
    largestFileSize = size;
    largestFilePath = isoPath;
  }
  if (size > 0) totalBlocks += (size + 2047) / 2048;
  return false;
}

bool ImageReport::ReadImageFile(const char* isoPath, std::string* bytes, size_t limit) {
  IsoImageSource source;
  return imagePathUtf8 && source.OpenProgramFile(imagePath.GetText()) && source.ReadFile(isoPath, bytes, limit);
}

bool ImageReport::Scan() {
  scanMode = true;
  unwritableNames = false;
  unwritableName.clear();
  overlongName.clear();
  longestPath.clear();
  longestPathUnits = 0;
  largestFilePath.clear();
  largestFileSize = 0;
  std::free(targetUtf8);
  targetUtf8 = static_cast<char*>(std::calloc(1, 1));
  totalBlocks = 0;
  SilenceIsoLibraryLog();
  if (!imagePathUtf8) {
    scanStatus = kStatusNoImagePath;
    return false;
  }
  // A cut download still opens and lists; its files past the cut would fail only once written.
  uint64_t fileBytes = 0;
  const uint64_t declared = DeclaredIsoVolumeBytes(imagePath.GetText());
  if (declared && ProgramFileSize(imagePath.GetText(), &fileBytes) && fileBytes < declared) {
    DebugLog("Image is shorter than its volume: %llu of %llu bytes\n", static_cast<unsigned long long>(fileBytes),
             static_cast<unsigned long long>(declared));
    scanStatus = kStatusIsoScanFailed;
    return false;
  }
  std::atomic<uint32_t> privateStatus{0};
  Run run;
  run.scan = true;
  run.status = &privateStatus;
  const bool opened = run.source.OpenProgramFile(imagePath.GetText());
  if (opened) jolietLevel = run.source.JolietLevel();
  const bool walked = opened && Walk(run);
  run.source.Close();

  projectedBytes = totalBlocks * 2048;
  if (efiBits == 0 && efiImgPath[0] && EfiImgHasBootLoader()) efiBits = 0x80;
  // The drive gets the tree's loaders, or efi*.img's only when the tree has none.
  uefiLoaderBits = (efiBits & 0x7E) ? TreeLoaderBits() : efiBits == 0x80 ? EfiImgLoaderBits() : 0;
  if (IsWinPE()) {
    const char* dir = (winPeBits & 0x7) == 0x7 ? "i386" : (winPeBits & 0x23) == 0x23 ? "amd64" : "minint";
    std::string sif;
    if (ReadImageFile((std::string("/") + dir + "/txtsetup.sif").c_str(), &sif, kScanFileLimit)) {
      if (char* options = ReadTxtsetupOsLoadOptions(sif)) {
        if (Lower(options).find("/minint") != std::string::npos) usesMinint = true;
        std::free(options);
      }
    }
  }
  if (!config) {
    std::string xml;
    if (ReadImageFile("/.config/config.xml", &xml, kScanFileLimit)) {
      auto* loaded = new (std::nothrow) IsoConfig;
      if (loaded) {
        loaded->Load(xml.data(), xml.size());
        if (loaded->BootImage.empty())
          delete loaded;
        else
          config = loaded;
      }
    }
  }
  if (hasGrub2) {
    grubVersion[0] = 0;
    std::string mod;
    if (ReadImageFile("/boot/grub/i386-pc/normal.mod", &mod, kScanFileLimit))
      ParseGrubVersion(reinterpret_cast<const uint8_t*>(mod.data()), mod.size());
    if (!grubVersion[0]) hasGrub2 = false;
  }
  if (!walked) scanStatus = privateStatus.load() ? privateStatus.load() : kStatusIsoScanFailed;
  return walked;
}

namespace {

// The first cluster of \EFI\BOOT in a FAT image; false when there is no such folder.
bool FindEfiBootFolder(FatVolume* fat, uint32_t* cluster) {
  FatDirRecord rec;
  if (FatSearchDir(fat, 0, "EFI        ", &rec) < 0 || !(rec.entry[11] & kFatAttrDirectory) ||
      FatSearchDir(fat, FatEntryFirstCluster(rec.entry), "BOOT       ", &rec) < 0 ||
      !(rec.entry[11] & kFatAttrDirectory))
    return false;
  *cluster = FatEntryFirstCluster(rec.entry);
  return true;
}

// The first `count` bytes of a file of the FAT image (fewer when it is shorter), along its chain.
std::string FatFileHead(FatVolume* fat, std::string* image, const FatDirRecord& rec, size_t count) {
  const size_t want = std::min<size_t>(Le32(reinterpret_cast<const char*>(rec.entry) + 28), count);
  std::string head;
  uint8_t sector[512];
  for (int64_t at = FatClusterToSector(fat, FatEntryFirstCluster(rec.entry)); head.size() < want && at > 0;
       at = FatNextSector(fat, at)) {
    if (ReadSectorFromBytes(image, sector, sizeof sector, static_cast<uint64_t>(at)) != sizeof sector) break;
    head.append(reinterpret_cast<const char*>(sector), std::min(sizeof sector, want - head.size()));
  }
  return head;
}

// The length of a file of the FAT image: its directory entry's, as far as its cluster chain holds it.
uint64_t FatFileLength(FatVolume* fat, const std::string& image, const FatDirRecord& rec) {
  const uint64_t length = Le32(reinterpret_cast<const char*>(rec.entry) + 28);
  uint64_t held = 0;
  for (int64_t at = FatClusterToSector(fat, FatEntryFirstCluster(rec.entry)); held < length && at > 0;
       at = FatNextSector(fat, at)) {
    held += 512;
    if (held > image.size()) break;  // a chain that runs in a circle
  }
  return std::min(length, held);
}

}  // namespace

bool ImageReport::EfiImgHasBootLoader() {
  std::string image;
  if (!efiImgPath[0] || !ReadImageFile(efiImgPath, &image, kEfiImageLimit)) return false;
  FatVolume* fat = FatOpen(ReadSectorFromBytes, &image);
  if (!fat) return false;
  bool found = false;
  uint32_t boot = 0;
  if (FindEfiBootFolder(fat, &boot)) {
    for (const char* loader : kEfiLoaders) {
      char shortName[11];
      if (!ToShortName(loader, shortName)) continue;
      if (FatSearchDir(fat, boot, shortName, nullptr) >= 1) {
        found = true;
        break;
      }
    }
  }
  FatClose(fat);
  return found;
}

bool ImageReport::CountsAsLoader(int index, const std::string& path, uint64_t size,
                                 const std::function<bool(uint64_t, std::string*)>& readHead) {
  uint64_t needs = 0;
  const PeVerdict verdict = CheckPeImage(readHead, size, kEfiMachines[index], &needs);
  if (verdict == PeVerdict::kCut && cutUefiLoader.empty()) {
    cutUefiLoader = path;
    cutUefiLoaderSize = size;
    cutUefiLoaderNeeds = needs;
  }
  return verdict == PeVerdict::kWhole;
}

uint8_t ImageReport::TreeLoaderBits() {
  IsoImageSource source;
  if (!imagePathUtf8 || !source.OpenProgramFile(imagePath.GetText())) return 0;
  uint8_t bits = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string& path = efiLoaderPaths[i];
    auto readHead = [&](uint64_t count, std::string* head) {
      return source.ReadFileHead(path, head, static_cast<size_t>(count));
    };
    if (!path.empty() && CountsAsLoader(i, path, efiLoaderSizes[i], readHead))
      bits |= static_cast<uint8_t>(1u << (i + 1));
  }
  return bits;
}

uint8_t ImageReport::EfiImgLoaderBits() {
  std::string image;
  if (!efiImgPath[0] || !ReadImageFile(efiImgPath, &image, kEfiImageLimit)) return 0;
  FatVolume* fat = FatOpen(ReadSectorFromBytes, &image);
  if (!fat) return 0;
  uint8_t bits = 0;
  uint32_t boot = 0;
  if (FindEfiBootFolder(fat, &boot)) {
    for (int i = 0; i < 6; ++i) {
      char shortName[11];
      FatDirRecord rec;
      if (!ToShortName(kEfiLoaders[i], shortName) || FatSearchDir(fat, boot, shortName, &rec) < 1 ||
          (rec.entry[11] & kFatAttrDirectory))
        continue;
      // The loader's length is the FAT file's, as far as its cluster chain holds it.
      const uint64_t size = FatFileLength(fat, image, rec);
      auto readHead = [&](uint64_t count, std::string* head) {
        *head = FatFileHead(fat, &image, rec, static_cast<size_t>(count));
        return true;
      };
      std::string name = kEfiLoaders[i];
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (CountsAsLoader(i, std::string(efiImgPath) + "/EFI/BOOT/" + name, size, readHead))
        bits |= static_cast<uint8_t>(1u << (i + 1));
    }
  }
  FatClose(fat);
  return bits;
}

void ImageReport::ParseGrubVersion(const uint8_t* data, size_t size) {
  static const char kMarker[] = "GRUB  version %s";  // 16 characters and its terminating zero
  constexpr size_t kMarkerSize = sizeof kMarker;
  grubVersion[0] = 0;
  if (!data || size < kMarkerSize) return;
  for (size_t i = 0; i + kMarkerSize <= size; ++i) {
    if (std::memcmp(data + i, kMarker, kMarkerSize) != 0) continue;
    size_t at = i + kMarkerSize, n = 0;
    while (at < size && data[at] && n + 1 < sizeof grubVersion) grubVersion[n++] = static_cast<char>(data[at++]);
    grubVersion[n] = 0;
    for (char* p = grubVersion; *p; ++p)
      if (std::strchr("<>:|*?\\/", *p)) *p = '_';
    if (grubVersion[0] == '0') grubVersion[0] = 0;
    return;
  }
}
