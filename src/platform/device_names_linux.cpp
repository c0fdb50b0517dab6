#include "platform/device_names.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "formats/partition_table.h"
#include "platform/block_devices.h"
#include "platform/drive_device.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/volume_namespace.h"

namespace platform {

namespace {

std::mutex g_mutex;
std::set<char16_t> g_given;       // letters this layer gave to mounted volumes
std::set<std::string> g_refused;  // mounts (source and mount point) that get no letter

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(s[i]) != Upper(prefix[i])) return false;
  return true;
}

uint64_t Fnv(const std::string& s, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

std::u16string VolumeNameOf(const std::string& node) {
  size_t slash = node.rfind('/');
  std::string name = node.substr(slash + 1);
  uint64_t a = Fnv(name, 0xCBF29CE484222325ull), b = Fnv(name, 0x84222325CBF29CE4ull);
  char buf[64];
  std::snprintf(buf, sizeof buf, "\\\\?\\Volume{%08X-%04X-%04X-%04X-%012llX}\\", static_cast<uint32_t>(a >> 32),
                static_cast<uint32_t>((a >> 16) & 0xFFFF), static_cast<uint32_t>(a & 0xFFFF),
                static_cast<uint32_t>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return Widen(buf);
}

std::string DeviceOfSource(const std::string& source) {
  size_t at = source.rfind("/dev/");
  if (at != 0) return "";
  return DevRoot() + "/" + source.substr(5);
}

bool UnderFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Whether a partition's type marks it as an EFI system partition (GPT type, or MBR type EF).
bool IsEfiSystemPartition(const BlockVolumeInfo& volume, const std::vector<BlockDiskInfo>& disks) {
  for (const auto& disk : disks) {
    if (disk.number != volume.diskNumber || disk.devicePath == volume.devicePath) continue;
    DriveHandle h = OpenDrive(disk.devicePath, false, true);
    if (!IsValidDrive(h)) return false;
    formats::DriveLayout layout;
    const bool read = GetDriveLayout(h, &layout);
    CloseDrive(h);
    if (!read) return false;
    for (const auto& e : layout.entries)
      if (e.partitionNumber == volume.partitionNumber)
        return e.style == formats::LayoutStyle::Gpt ? e.gptType == formats::kGuidEfiSystem : e.mbrType == 0xEF;
  }
  return false;
}

// Whether a mounted volume that has no letter yet gets one. What the program mounted itself (below
// its state folder) does; the firmware's and the loader's boot files (the ESP, /boot), read-only and
// compressed file systems, and images that someone else mounted through a whole loop device do not:
// they are no place for the program's files.
bool TakesLetter(const MountEntry& m, const std::string& device, const std::vector<BlockVolumeInfo>& volumes,
                 const std::vector<BlockDiskInfo>& disks) {
  if (UnderFolder(m.mountPoint, GetStateFolderHostPath())) return true;
  if (m.readOnly || m.fsType == "squashfs" || UnderFolder(m.mountPoint, "/boot")) return false;
  const BlockVolumeInfo* volume = nullptr;
  for (const auto& v : volumes)
    if (v.devicePath == device) volume = &v;
  const std::string name = device.substr(device.rfind('/') + 1);
  // A partition of a loop disk has a stand-in device of its own (see block_devices.h); a loop device
  // that carries a file system itself is an image mounted by someone else.
  if (name.compare(0, 4, "loop") == 0) {
    if (!volume) return false;
    for (const auto& disk : disks)
      if (disk.number == volume->diskNumber && disk.devicePath == device) return false;
  }
  return !volume || !IsEfiSystemPartition(*volume, disks);
}

// Brings the volume namespace up to date with what is mounted now: mounted volumes without a letter
// get one, letters given here whose volume went away are taken back. Letters mapped by others stay.
std::vector<DriveLetter> RefreshLetters() {
  DeviceTreeSnapshot snapshot;
  auto mounts = ReadMountTable();
  auto disks = EnumerateBlockDisks();
  auto volumes = EnumerateBlockVolumes();
  std::lock_guard<std::mutex> lock(g_mutex);
  std::set<std::string> mounted;
  for (const auto& m : mounts)
    if (!DeviceOfSource(m.source).empty()) mounted.insert(m.mountPoint);
  // Mounts refused a letter stay refused while they stay mounted, without reading their disk again.
  std::set<std::string> current;
  for (const auto& m : mounts) current.insert(m.source + '\n' + m.mountPoint);
  for (auto it = g_refused.begin(); it != g_refused.end();)
    it = current.count(*it) ? std::next(it) : g_refused.erase(it);
  for (auto it = g_given.begin(); it != g_given.end();) {
    std::string point = VolumeNamespace::GetMountPoint(*it);
    if (!point.empty() && mounted.count(point)) {
      ++it;
      continue;
    }
    if (!point.empty()) VolumeNamespace::SetMountPoint(*it, "");
    it = g_given.erase(it);
  }
  auto lettered = [] {
    std::set<std::string> points;
    uint32_t mask = VolumeNamespace::GetLetterMask();
    for (int i = 0; i < 26; ++i)
      if (mask & (1u << i)) points.insert(VolumeNamespace::GetMountPoint(static_cast<char16_t>(u'A' + i)));
    return points;
  }();
  for (const auto& m : mounts) {
    if (!mounted.count(m.mountPoint) || lettered.count(m.mountPoint)) continue;
    const std::string key = m.source + '\n' + m.mountPoint;
    if (g_refused.count(key)) continue;
    if (!TakesLetter(m, DeviceOfSource(m.source), volumes, disks)) {
      g_refused.insert(key);
      continue;
    }
    const uint32_t mask = VolumeNamespace::GetLetterMask();
    char16_t letter = 0;
    if (m.mountPoint == "/" && !(mask & (1u << 2))) letter = u'C';
    for (char16_t c = u'D'; !letter && c <= u'Z'; ++c)
      if (!(mask & (1u << (c - u'A')))) letter = c;
    if (!letter) break;
    VolumeNamespace::SetMountPoint(letter, m.mountPoint);
    g_given.insert(letter);
    lettered.insert(m.mountPoint);
  }
  std::vector<DriveLetter> out;
  const uint32_t mask = VolumeNamespace::GetLetterMask();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    DriveLetter d;
    d.letter = static_cast<char16_t>(u'A' + i);
    d.mountPoint = VolumeNamespace::GetMountPoint(d.letter);
    // The volume mounted right at the letter's folder (the last mount there is the one on top).
    for (const auto& m : mounts)
      if (m.mountPoint == d.mountPoint) d.devicePath = DeviceOfSource(m.source);
    for (const auto& v : volumes)
      if (!d.devicePath.empty() && v.devicePath == d.devicePath)
        for (const auto& disk : disks)
          if (disk.number == v.diskNumber && disk.removableMedia) d.type = DriveType::Removable;
    out.push_back(d);
  }
  return out;
}

}  // namespace

std::vector<DriveLetter> ListDriveLetters() { return RefreshLetters(); }

std::string MountPointOfLetter(char16_t letter) {
  for (const auto& d : RefreshLetters())
    if (d.letter == Upper(letter)) return d.mountPoint;
  return "";
}

void AssignDriveLetter(char16_t letter, const std::string& mountPoint) {
  std::lock_guard<std::mutex> lock(g_mutex);
  VolumeNamespace::SetMountPoint(Upper(letter), mountPoint);
  g_given.insert(Upper(letter));
}

void ReleaseDriveLetter(char16_t letter) {
  std::lock_guard<std::mutex> lock(g_mutex);
  VolumeNamespace::SetMountPoint(Upper(letter), "");
  g_given.erase(Upper(letter));
}

void ResetDriveLetters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  VolumeNamespace::Reset();
  g_given.clear();
  g_refused.clear();
}

std::vector<VolumeName> ListVolumeNames() {
  std::vector<VolumeName> out;
  for (const auto& v : EnumerateBlockVolumes()) {
    VolumeName n;
    n.volumeName = VolumeNameOf(v.devicePath);
    n.devicePath = v.devicePath;
    n.diskNumber = v.diskNumber;
    n.partitionNumber = v.partitionNumber;
    n.offset = v.offset;
    n.length = v.length;
    out.push_back(n);
  }
  return out;
}

bool QueryDosDevice(const std::u16string& name, std::u16string* deviceName) {
  DeviceTreeSnapshot snapshot;
  std::string node;
  if (StartsWithNoCase(name, u"PhysicalDrive")) {
    std::string digits = Narrow(name.substr(13));
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    BlockDiskInfo disk;
    if (!FindBlockDisk(static_cast<uint32_t>(std::stoul(digits)), &disk)) return false;
    node = disk.devicePath;
  } else if (name.size() == 2 && name[1] == u':') {
    for (const auto& d : RefreshLetters())
      if (d.letter == Upper(name[0])) node = d.devicePath;
  } else if (StartsWithNoCase(name, u"Volume{")) {
    std::u16string want = name;
    if (want.back() != u'\\') want += u'\\';
    for (const auto& v : ListVolumeNames())
      if (StartsWithNoCase(v.volumeName, u"\\\\?\\" + want) && v.volumeName.size() == want.size() + 4)
        node = v.devicePath;
  } else if (StartsWithNoCase(name, u"Harddisk")) {
    unsigned disk = 0, part = 0;
    char tail = 0;
    if (std::sscanf(Narrow(name).c_str(), "%*[Hh]arddisk%u%*[Pp]artition%u%c", &disk, &part, &tail) != 2) return false;
    for (const auto& v : ListVolumeNames())
      if (v.diskNumber == disk && v.partitionNumber == part) node = v.devicePath;
  }
  if (node.empty()) return false;
  *deviceName = Widen(node);
  return true;
}

bool ResolveDrivePath(const std::u16string& path, std::string* hostNode) {
  std::u16string device;
  if (StartsWithNoCase(path, u"\\\\?\\GLOBALROOT")) {
    std::string rest = Narrow(path.substr(14));
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    if (rest.empty()) return false;
    *hostNode = rest;
    return true;
  }
  if (!StartsWithNoCase(path, u"\\\\.\\") && !StartsWithNoCase(path, u"\\\\?\\")) return false;
  std::u16string name = path.substr(4);
  if (!QueryDosDevice(name, &device)) return false;
  *hostNode = Narrow(device);
  return true;
}

}  // namespace platform
