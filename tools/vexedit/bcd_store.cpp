/*
 * Keeps a BCD store as a registry hive. It holds a table of known element names and their type
 * codes, builds the key paths of objects and elements, and turns identifiers into one lower-case
 * 38-character spelling. ParseDevice fills a Device from text, checking drive letters against the
 * program's letter table, and EncodeDevice turns that Device into the binary layout described in
 * the header. CreateStore makes a new hive with the boot manager object and its description.
 * FindSystemStore locates the running system's store on the boot partition.
 */
#include "bcd_store.h"

#include <cstring>

#include "base/wide_string.h"
#include "disk/disk_model.h"
#include "platform/files.h"
#include "platform/volume_namespace.h"

namespace bcd {

namespace {

// Bits 24-27 of each type select the value kind through FormatOf: 0x25000004 gives 5, Integer, and
// 0x11000001 gives 1, Device. An objectType of 0 lets any object take the element.
constexpr ElementInfo kElements[] = {
    {u"device", 0x11000001, 0},
    {u"path", 0x12000002, 0},
    {u"description", 0x12000004, 0},
    {u"locale", 0x12000005, 0},
    {u"testsigning", 0x16000049, 0},
    {u"osdevice", 0x21000001, kTypeOsLoader},
    {u"systemroot", 0x22000002, kTypeOsLoader},
    {u"detecthal", 0x26000010, kTypeOsLoader},
    {u"winpe", 0x26000022, kTypeOsLoader},
    {u"bootmenupolicy", 0x250000C2, kTypeOsLoader},
    {u"default", 0x23000003, kTypeBootManager},
    {u"displayorder", 0x24000001, kTypeBootManager},
    {u"bootsequence", 0x24000002, kTypeBootManager},
    {u"timeout", 0x25000004, kTypeBootManager},
    {u"ramdisksdidevice", 0x31000003, kTypeDeviceOptions},
    {u"ramdisksdipath", 0x32000004, kTypeDeviceOptions},
};

// Lowers ASCII letters only: A-Z move by 32 and every other unit is kept. That covers GUID hex
// digits and the keyword prefixes ParseDevice compares.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string LowerText(std::u16string s) {
  for (auto& c : s) c = Lower(c);
  return s;
}

// Writes v little-endian over bytes that already exist at at..at+3. The vector must be sized
// beforehand, as EncodeDevice does with its 32-byte header.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends each UTF-16 unit low byte first, two bytes per unit with no terminator, giving UTF-16LE.
void PutText(std::vector<uint8_t>& b, const std::u16string& s) {
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// "X:" for a letter that names a volume in the program's letter table.
bool ParseDrive(const std::u16string& text, std::u16string* drive, std::string* error) {
  // Accepts exactly an ASCII letter and a colon: "c:" passes, while "C:\" and "CD:" fail.
  if (text.size() != 2 || text[1] != u':' ||
      !((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'))) {
    *error = "The partition must be given as a drive letter followed by a colon.";
    return false;
  }
  // A lower-case letter is raised, so the lookup and the stored "X:" are always upper case.
  const char16_t letter = text[0] >= u'a' ? static_cast<char16_t>(text[0] - 32) : text[0];
  // An empty mount point means the letter names no volume.
  if (platform::VolumeNamespace::GetMountPoint(letter).empty()) {
    *error = "The partition " + std::string(1, static_cast<char>(letter)) + ": does not exist.";
    return false;
  }
  *drive = std::u16string{letter, u':'};
  return true;
}

}  // namespace

// Linear, case-insensitive search in which the first match wins. It returns null when no name
// matches.
const ElementInfo* FindElement(const std::u16string& name) {
  for (const auto& e : kElements)
    if (WideCompareNoCase(e.name, name.c_str()) == 0) return &e;
  return nullptr;
}

std::u16string ObjectKey(const std::u16string& id) { return u"Objects\\" + id; }

// Element 0x12000004 gives "Objects\{id}\Elements\12000004". %08X keeps leading zeros and
// upper-case hex, and 16 units hold the 8 digits plus the terminator.
std::u16string ElementKey(const std::u16string& id, uint32_t elementType) {
  char16_t hex[16];
  WideSprintf(hex, 16, u"%08X", elementType);
  return ObjectKey(id) + u"\\Elements\\" + hex;
}

// Round-trips through Guid, so every form GuidFromString accepts comes out in one spelling,
// lowered, and ids compare with ==. Text that does not parse yields an empty string, which callers
// treat as an error.
std::u16string NormalizeId(const std::u16string& text) {
  Guid g;
  if (!GuidFromString(text.c_str(), &g)) return u"";
  WideString s = GuidToString(g);
  return LowerText(std::u16string(s.GetText()));
}

// Keywords are matched on a lowered copy, but substrings come from the original text, so the case
// of the path is kept. The device is reset first so no field of an earlier value remains.
bool ParseDevice(const std::u16string& text, Device* device, std::string* error) {
  const std::u16string lower = LowerText(text);
  *device = Device();
  if (lower == u"boot") {
    device->kind = DeviceKind::Boot;
    return true;
  }
  if (lower.rfind(u"partition=", 0) == 0) {
    device->kind = DeviceKind::Partition;
    // 10 is the length of "partition="; the rest must be exactly "X:".
    return ParseDrive(text.substr(10), &device->partition, error);
  }
  if (lower.rfind(u"ramdisk=[", 0) == 0) {
    device->kind = DeviceKind::Ramdisk;
    // 9 is the length of "ramdisk=[". The last comma is used so the path may itself hold commas.
    // For "ramdisk=[C:]\a.wim,{g}", close is 11, the drive is "C:" and the path runs from 12 to
    // the comma.
    size_t close = text.find(u']', 9);
    size_t comma = text.rfind(u',');
    if (close == std::u16string::npos || comma == std::u16string::npos || comma < close) {
      *error = "A ramdisk is given as ramdisk=[X:]\\path,{options}.";
      return false;
    }
    if (!ParseDrive(text.substr(9, close - 9), &device->partition, error)) return false;
    device->path = text.substr(close + 1, comma - close - 1);
    device->options = NormalizeId(text.substr(comma + 1));
    // The path must start with a backslash, and the options must have parsed as a GUID.
    if (device->path.empty() || device->path[0] != u'\\' || device->options.empty()) {
      *error = "A ramdisk is given as ramdisk=[X:]\\path,{options}.";
      return false;
    }
    return true;
  }
  *error = "The device is not one of boot, partition=X: and ramdisk=[X:]\\path,{options}.";
  return false;
}

// Builds the 32-byte header and then appends the two texts. The GUID stays zero when options is
// empty or does not parse. The total length at offset 20 is written last, once the texts are in:
// "C:" plus a 10-unit path gives 32+4+20=56.
std::vector<uint8_t> EncodeDevice(const Device& device) {
  std::vector<uint8_t> b(32, 0);
  Guid g;
  if (!device.options.empty() && GuidFromString(device.options.c_str(), &g)) {
    Put32(b, 0, g.data1);
    b[4] = static_cast<uint8_t>(g.data2);
    b[5] = static_cast<uint8_t>(g.data2 >> 8);
    b[6] = static_cast<uint8_t>(g.data3);
    b[7] = static_cast<uint8_t>(g.data3 >> 8);
    std::memcpy(&b[8], g.data4, 8);
  }
  Put32(b, 16, static_cast<uint32_t>(device.kind));
  Put32(b, 24, static_cast<uint32_t>(device.partition.size() * 2));
  Put32(b, 28, static_cast<uint32_t>(device.path.size() * 2));
  PutText(b, device.partition);
  PutText(b, device.path);
  Put32(b, 20, static_cast<uint32_t>(b.size()));
  return b;
}

// The hive comes back uncommitted, and the caller must commit it. If any of the five writes fails,
// the hive is dropped and null is returned.
std::unique_ptr<platform::OfflineHive> CreateStore(const char16_t* path) {
  auto hive = platform::OfflineHive::Create(path, u"NewStoreRoot");
  if (!hive) return nullptr;
  const std::u16string mgr = kBootManagerId;
  bool ok = hive->WriteString(u"Description", u"KeyName", u"BCD00000000") &&
            hive->WriteDword(u"Description", u"System", 1) && hive->WriteDword(u"Description", u"TreatAsSystem", 1) &&
            hive->WriteDword((ObjectKey(mgr) + u"\\Description").c_str(), u"Type", kTypeBootManager) &&
            hive->WriteString(ElementKey(mgr, 0x12000004).c_str(), u"Element", u"Windows Boot Manager");
  if (!ok) return nullptr;
  return hive;
}

std::u16string FindSystemStore() {
  int index = 0;
  Disk* disk = DiskList::Instance()->FindSystemDisk(&index);
  if (!disk) return u"";
  Partition* boot = nullptr;
  // Only the boot Partition is used; the returned volume text is freed at once.
  char16_t* volume = disk->FindBootPartition(&boot);
  std::free(volume);
  if (!boot || boot->GetDrivePath().IsEmpty()) return u"";
  // The EFI location is tried before the legacy one, and a directory with that name is passed
  // over.
  for (const char16_t* relative : {u"\\EFI\\Microsoft\\Boot\\BCD", u"\\Boot\\BCD"}) {
    WideString path = boot->MakePath(relative);
    platform::PathInfo info;
    if (platform::GetPathInfo(path, &info) && !(info.attributes & FILE_ATTRIBUTE_DIRECTORY))
      return std::u16string(path.GetText());
  }
  return u"";
}

}  // namespace bcd
