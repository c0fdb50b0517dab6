/*
 * Decides which disks are offered as write targets and what their line in the device list says.
 * ClassifyDevice turns the enumeration's record of a disk into DeviceProps flags, a friendly name
 * and an instance id. HddScore adds points from the drive type, its size, its name and its USB VID
 * and VID:PID, so that a total above 0 marks a likely hard disk. AttachDeviceEntry checks the
 * medium and size, then DeviceEntry::Init repeats those checks for the volume's drive index, reads
 * the label, applies the hard-disk and excluded-label tests and builds the display text. On
 * success the new entry replaces any entry the disk held.
 */
#include "disk/device_entry.h"

#include <cstring>
#include <string>

#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "platform/device_names.h"
#include "platform/volume_probe.h"

// Read by Init on each admission test; while set, the HddScore test is skipped for every disk.
std::atomic<bool> AllowHardDiskTargets{false};

namespace {

struct NameScore {
  const char* name;
  int score;
};

// Ordered by length; '#' stands for a digit at that place.
const NameScore kNameTable[] = {
    {"IC#", 10},       {"ST#", 10},    {"MX#", 10},      {"WDC", 10},       {"IBM", 10},      {"STM#", 10},
    {"HDS#", 10},      {"HDP#", 10},   {"HDT#", 10},     {"HTE#", 10},      {"HTS#", 10},     {"HUA#", 10},
    {"APPLE", 10},     {"INTEL", 10},  {"MAXTOR", 10},   {"HITACHI", 10},   {"SEAGATE", 10},  {"SAMSUNG", 5},
    {"FUJITSU", 10},   {"TOSHIBA", 5}, {"QUANTUM", 10},  {"EXCELSTOR", 10}, {"CORSAIR", -15}, {"KINGMAX", -15},
    {"KINGSTON", -15}, {"LEXAR", -15}, {"MUSHKIN", -15}, {"PNY", -15},      {"SANDISK", -15}, {"TRANSCEND", -15},
};
// Case-sensitive substrings; unlike the prefix table, every one found adds its score, so a name
// holding both words gets -20.
const NameScore kSubstringTable[] = {{"Gadget", -10}, {"Flash", -10}};

struct VidScore {
  uint16_t vid;
  int score;
};
// Only the first entry with the device's VID counts.
const VidScore kVidTable[] = {
    {0x0011, -5}, {0x03F0, -5}, {0x0409, -10}, {0x0411, 5},  {0x0420, -5}, {0x046D, -5}, {0x0480, 5},  {0x048D, -5},
    {0x04B4, 10}, {0x04C5, 7},  {0x04E8, 5},   {0x04F3, -5}, {0x04FC, 5},  {0x056E, -5}, {0x058F, -5}, {0x059B, 7},
    {0x059F, 5},  {0x05AB, 10}, {0x05DC, -5},  {0x05E3, -5}, {0x067B, 7},  {0x0718, -2}, {0x0781, -5}, {0x07AB, 8},
    {0x090C, -5}, {0x0928, 10}, {0x0930, -8},  {0x093A, -5}, {0x0951, -5}, {0x09DA, -5}, {0x0B27, -5}, {0x0BC2, 10},
    {0x0C76, -5}, {0x0CF2, -5}, {0x0D49, 10},  {0x0DC4, 10}, {0x1000, -5}, {0x1002, -5}, {0x1005, -5}, {0x1043, -5},
    {0x1058, 10}, {0x1221, -5}, {0x12D1, -5},  {0x125F, -5}, {0x1307, -5}, {0x13FD, 10}, {0x13FE, -5}, {0x14CD, -5},
    {0x1516, -5}, {0x152D, 10}, {0x1687, -5},  {0x174C, 3},  {0x1759, 8},  {0x18A5, -2}, {0x18EC, -5}, {0x1908, -5},
    {0x1A4A, 10}, {0x1B1C, -5}, {0x1E3D, -5},  {0x1F75, -2}, {0x2001, -5}, {0x201E, -5}, {0x2188, -5}, {0x3538, -5},
    {0x413C, -5}, {0x4971, 10}, {0x5136, -5},  {0x8564, -5}, {0x8644, -5}, {0xEEEE, -5},
};

struct VidPidScore {
  uint16_t vid, pid;
  int score;
};
// Only the first entry with both VID and PID counts, and its score adds to the VID table's: a pair
// scored -20 whose VID scores -5 gives -25.
const VidPidScore kVidPidTable[] = {
    {0x03F0, 0xBD07, 10},  {0x0402, 0x5621, 10},  {0x040D, 0x6204, 10},  {0x043E, 0x70F1, 10},  {0x0471, 0x2021, 10},
    {0x05E3, 0x0718, 10},  {0x05E3, 0x0719, 10},  {0x05E3, 0x0731, 10},  {0x05E3, 0x0731, 2},   {0x0634, 0x0655, 5},
    {0x0718, 0x1000, 7},   {0x0939, 0x0B16, 10},  {0x0C0B, 0xB001, 10},  {0x0C0B, 0xB159, 10},  {0x0E21, 0x0510, 5},
    {0x11B0, 0x6298, 10},  {0x125F, 0xA93A, 10},  {0x125F, 0xA94A, 10},  {0x14CD, 0x6116, 10},  {0x18A5, 0x0214, 10},
    {0x18A5, 0x0215, 10},  {0x18A5, 0x0216, 10},  {0x18A5, 0x0227, 10},  {0x18A5, 0x022A, 10},  {0x18A5, 0x022B, 10},
    {0x18A5, 0x0237, 10},  {0x1BCF, 0x0C31, 10},  {0x1F75, 0x0888, 10},  {0x3538, 0x0902, 10},  {0x55AA, 0x0015, 10},
    {0x55AA, 0x0102, 8},   {0x55AA, 0x0103, 10},  {0x55AA, 0x1234, 8},   {0x55AA, 0x2B00, 8},   {0x6795, 0x2756, 2},
    {0x0324, 0xBC06, -20}, {0x0324, 0xBC08, -20}, {0x0325, 0xAC02, -20}, {0x0411, 0x01E8, -20}, {0x04E8, 0x0100, -20},
    {0x04E8, 0x0100, -20}, {0x04E8, 0x0101, -20}, {0x04E8, 0x1A23, -20}, {0x04E8, 0x5120, -20}, {0x04E8, 0x6818, -20},
    {0x04E8, 0x6845, -20}, {0x04E8, 0x685E, -20}, {0x04FC, 0x05D8, -20}, {0x04FC, 0x5720, -20}, {0x059F, 0x1027, -20},
    {0x059F, 0x103B, -20}, {0x059F, 0x1064, -20}, {0x05AC, 0x8400, -20}, {0x05AC, 0x8401, -20}, {0x05AC, 0x8402, -20},
    {0x05AC, 0x8403, -20}, {0x05AC, 0x8404, -20}, {0x05AC, 0x8405, -20}, {0x05AC, 0x8406, -20}, {0x05AC, 0x8407, -20},
    {0x067B, 0x2506, -20}, {0x067B, 0x2517, -20}, {0x067B, 0x2528, -20}, {0x067B, 0x2731, -20}, {0x067B, 0x2733, -20},
    {0x067B, 0x3400, -10}, {0x067B, 0x3500, -10}, {0x07AB, 0xFCAB, -20}, {0x090C, 0x1000, -20}, {0x0930, 0x1400, -20},
    {0x0930, 0x6533, -20}, {0x0930, 0x653E, -20}, {0x0930, 0x6544, -20}, {0x0930, 0x6545, -20}, {0x0BC2, 0x3312, -20},
    {0x152D, 0x0901, -20}, {0x18A5, 0x0243, -20}, {0x18A5, 0x0245, -20}, {0x18A5, 0x0302, -20}, {0x18A5, 0x0304, -20},
    {0x18A5, 0x3327, -20}, {0x1F75, 0x0917, -10},
};

// Any match marks the disk as USB; entries 1 to 3 (RTSUER, CMIUCR, EUCR) also mark a card reader.
const char* const kUsbStorageEnumerators[] = {"USBSTOR",  "RTSUER",   "CMIUCR",    "EUCR",
                                              "UASPSTOR", "VUSBSTOR", "ETRONSTOR", "ASUSSTPT"};
// A match marks generic storage; every entry after SCSI also marks a card reader.
const char* const kGenericEnumerators[] = {"SCSI",     "SD",       "PCISTOR", "RTSOR",    "JMCR",     "JMCF",
                                           "RIMMPTSK", "RIMSPTSK", "RISD",    "RIXDPTSK", "TI21SONY", "ESD7SK",
                                           "ESM7SK",   "O2MD",     "O2SD",    "VIACR"};
// Looked for only in hardware ids that start with "SCSI\DI", and only when no enumerator already
// marked a card reader.
const char* const kCardReaderParts[] = {"_SD_", "_SDHC_", "_MMC_", "_MS_", "_MSPro_", "_xDPicture_", "_O2Media_"};
// Case-sensitive substrings of the hardware id; any one marks a virtual disk, which ClassifyDevice
// then leaves without USB details and Init spares the hard-disk test.
const char* const kVirtualDiskParts[] = {"Arsenal_________Virtual_", "KernSafeVirtual_________",
                                         "Msft____Virtual_Disk____"};

// Changes only ASCII a to z, so other bytes of a UTF-8 name compare exactly.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Whole-string comparison: the lengths must be equal, then ASCII letters match in either case.
bool SameNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Name-table match: a case-insensitive prefix; "#" asks for a digit at that place.
bool NameMatches(const std::string& name, const char* entry) {
  // A plain entry matches when it is a prefix of the name in any case, so the name must be at
  // least as long as the entry; an entry ending in '#' also needs the name longer than the whole
  // entry and a digit at index `len`.
  size_t len = std::strlen(entry);
  bool digit = entry[len - 1] == '#';
  size_t prefix = digit ? len - 1 : len;
  if (len > name.size() || (digit && len >= name.size())) return false;
  for (size_t i = 0; i < prefix; ++i)
    if (Upper(name[i]) != Upper(entry[i])) return false;
  return !digit || (name[len] >= '0' && name[len] <= '9');
}

}  // namespace

// Example: a fixed 1 TB disk whose name matches a +10 prefix entry and whose VID is in no table
// scores 3 + 10 + 10 = 23, a hard disk; a removable 16 GB stick whose name contains "Flash" scores
// -10. 0x8000000000 is 512 GiB and 0x200000000 is 8 GiB, so sizes between them add nothing.
int HddScore(uint32_t diskNumber, uint32_t vid, uint32_t pid, const char16_t* friendlyName) {
  int score = 0;
  char16_t letters[27];
  uint32_t type = 0;
  // Only the drive type is used from this call; the letters are discarded.
  GetDriveLetters(diskNumber, letters, &type);
  if (type == DRIVE_FIXED) score += 3;
  uint64_t size = GetDriveSize(diskNumber);
  if (size > 0x8000000000ull) score += 10;
  if (size < 0x200000000ull) score -= 10;
  if (friendlyName) {
    std::string name = Utf8Of(friendlyName);
    // The table is not strictly ordered by length, so every entry is looked at.
    for (const auto& e : kNameTable)
      if (NameMatches(name, e.name)) {
        score += e.score;
        break;
      }
    for (const auto& e : kSubstringTable)
      if (name.find(e.name) != std::string::npos) score += e.score;
  }
  for (const auto& e : kVidTable)
    if (e.vid == vid) {
      score += e.score;
      break;
    }
  for (const auto& e : kVidPidTable)
    if (e.vid == vid && e.pid == pid) {
      score += e.score;
      break;
    }
  return score;
}

// The port is stored even when the device then reports VID and PID 0; that case returns false with
// VID, PID and speeds unchanged. speedUpgrade is kept only below speed 4 (SuperSpeed).
bool GetUsbDeviceProps(const platform::UsbParentInfo& usb, DeviceProps* props) {
  if (!usb.found) return false;
  props->port = usb.port;
  if (usb.vid == 0 && usb.pid == 0) return false;
  props->vid = usb.vid;
  props->pid = usb.pid;
  props->speed = usb.speed;
  if (usb.speed < 4) props->speedUpgrade = usb.speedUpgrade;
  return true;
}

// Starts from fresh props, so no flag survives from an earlier disk.
void ClassifyDevice(const platform::BlockDiskInfo& info, DeviceProps* props, WideString* friendlyName,
                    WideString* instanceId) {
  *props = DeviceProps{};
  for (size_t i = 0; i < std::size(kUsbStorageEnumerators); ++i)
    if (SameNoCase(info.enumerator, kUsbStorageEnumerators[i])) {
      props->isUsb = 1;
      if (i > 0 && i < 4) props->isCardReader = 1;
    }
  for (size_t i = 0; i < std::size(kGenericEnumerators); ++i)
    if (SameNoCase(info.enumerator, kGenericEnumerators[i])) {
      props->isGenericStorage = 1;
      if (i >= 1) props->isCardReader = 1;
    }
  for (const char* part : kVirtualDiskParts)
    if (info.hardwareId.find(part) != std::string::npos) props->isVirtualDisk = 1;
  if (!props->isCardReader && info.hardwareId.size() >= 7 && SameNoCase(info.hardwareId.substr(0, 7), "SCSI\\DI"))
    for (const char* part : kCardReaderParts)
      if (info.hardwareId.find(part) != std::string::npos) props->isCardReader = 1;
  *instanceId = info.instanceId.empty() ? WideString(u"<N/A>") : WideOfUtf8(info.instanceId);
  if (info.removalPolicy == 2 || info.removalPolicy == 3) props->isRemovable = 1;
  // A disk without a friendly name gets the generic one and returns before any USB detail, so its
  // VID, PID, port and speed stay 0.
  if (info.friendlyName.empty()) {
    *friendlyName = u"USB Storage Device (Generic)";
    return;
  }
  *friendlyName = WideOfUtf8(info.friendlyName);
  // Virtual disks and disks without a USB parent stop here without USB details.
  if (props->isVirtualDisk || !info.usb.found) return;
  static const char* const kUaspAndLater[] = {"uas"};
  for (const char* d : kUaspAndLater)
    if (info.usb.driver == d) props->isUasp = 1;
  // VID and PID are copied even when both are 0; GetUsbDeviceProps then adds port and speeds, and
  // writes VID and PID again only when one is non-zero.
  props->vid = info.usb.vid;
  props->pid = info.usb.pid;
  GetUsbDeviceProps(info.usb, props);
}

namespace {
// What the shell shows for a drive's root: its label and letter.
WideString ShellDisplayName(char16_t letter, const char16_t* label) {
  WideString text;
  // A missing, empty or "NO_LABEL" (any case) label shows as "USB Drive", e.g. "USB Drive (E:)"; a
  // label "DATA" gives "DATA (E:)".
  const bool hasLabel = label && label[0] && WideCompareNoCase(label, u"NO_LABEL") != 0;
  text.Format(u"%s (%c:)", hasLabel ? label : u"USB Drive", letter);
  return text;
}
}  // namespace

// The checks run in order, and the first that fails returns false before any field other than
// driveIndex and label is set; AttachDeviceEntry deletes the entry then.
bool DeviceEntry::Init(platform::DriveHandle handle, const DeviceProps& p, const char16_t* name,
                       const char16_t* instanceId) {
  driveIndex = GetDriveIndexOfVolume(handle);
  if (driveIndex < 0 || !IsMediaPresent(static_cast<uint32_t>(driveIndex))) return false;
  const uint64_t size = GetDriveSize(static_cast<uint32_t>(driveIndex));
  // 0x7FFFFF is 8 MiB less one byte, so only media of at least 8 MiB pass.
  if (size <= 0x7FFFFF) return false;
  char16_t letters[27] = {};
  const char16_t* labelText = nullptr;
  if (!GetDriveLabel(static_cast<uint32_t>(driveIndex), letters, &labelText)) return false;
  label = labelText;
  // Virtual disks and card readers skip the hard-disk test, as does every disk while
  // AllowHardDiskTargets is set.
  if (!AllowHardDiskTargets && !p.isVirtualDisk && !p.isCardReader &&
      HddScore(static_cast<uint32_t>(driveIndex), p.vid, p.pid, name) > 0)
    return false;
  if (label == kExcludedLabel) return false;
  deviceInstanceId = instanceId;
  friendlyName = name;
  props = p;
  WideString sizeText;
  FormatSizeText(&sizeText, false, size);
  // Only the drive's first letter appears; without a letter the middle field is dropped.
  if (letters[0])
    displayText.Format(u"%s|%s|%s", friendlyName.GetText(), ShellDisplayName(letters[0], label).GetText(),
                       sizeText.GetText());
  else
    displayText.Format(u"%s|%s", friendlyName.GetText(), sizeText.GetText());
  return true;
}

DeviceEntry* AttachDeviceEntry(Disk* disk, platform::DriveHandle handle, const DeviceProps& props,
                               const char16_t* friendlyName, const char16_t* instanceId) {
  // Checked on the Disk's own number and size before anything is allocated; Init repeats the
  // checks for the drive index behind the handle.
  if (!IsMediaPresent(disk->number) || disk->size <= 0x7FFFFF) return nullptr;
  auto* entry = new DeviceEntry;
  if (!entry->Init(handle, props, friendlyName, instanceId)) {
    delete entry;
    return nullptr;
  }
  entry->disk = disk;
  // The disk owns its DeviceEntry: the earlier one is deleted and replaced only after the new one
  // passed Init.
  delete disk->device;
  disk->device = entry;
  return entry;
}

DeviceEntry* Disk::AttachDeviceEntry(platform::DriveHandle handle, const DeviceProps& props,
                                     const char16_t* friendlyName, const char16_t* instanceId) {
  return ::AttachDeviceEntry(this, handle, props, friendlyName, instanceId);
}
