#include "platform/block_devices.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "formats/partition_table.h"
#include "platform/volume_probe.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::mutex g_mutex;
int g_snapshotGeneration = 0;  // bumped whenever the roots change
std::string g_sysfsRoot = "/sys";
std::string g_devRoot = "/dev";
// Disk numbers by kernel name, per tree root, kept while the disk is present.
std::map<std::string, std::map<std::string, uint32_t>> g_numbers;

// The attribute's text with trailing newlines, spaces and zero bytes and leading spaces removed,
// so " 512\n" gives "512"; "" when the file cannot be opened.
std::string ReadAttr(const fs::path& p) {
  std::ifstream f(p);
  if (!f) return "";
  // Read through the stream, which turns a failed read (a device that went away under us, a folder
  // where a file was expected) into a state bit; a streambuf iterator would throw instead.
  std::string s;
  char buf[4096];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) s.append(buf, static_cast<size_t>(f.gcount()));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a);
}

// Base 0 as stoull takes it: "0x10" reads 16 and "010" reads 8; empty or unparsable text gives the
// fallback.
uint64_t ReadNumber(const fs::path& p, uint64_t fallback = 0) {
  std::string s = ReadAttr(p);
  if (s.empty()) return fallback;
  try {
    return std::stoull(s, nullptr, 0);
  } catch (...) {
    return fallback;
  }
}

// Always base 16 without needing a prefix, so "0781" gives 0x781; empty or unparsable text gives
// 0.
uint32_t ReadHex(const fs::path& p) {
  std::string s = ReadAttr(p);
  try {
    return s.empty() ? 0 : static_cast<uint32_t>(std::stoul(s, nullptr, 16));
  } catch (...) {
    return 0;
  }
}

// udev's database knows a serial the tree may not show; only the real tree has one.
std::string UdevProperty(const fs::path& sysPath, const char* key) {
  if (SysfsRoot() != "/sys") return "";
  struct udev* u = udev_new();
  if (!u) return "";
  std::string value;
  if (struct udev_device* d = udev_device_new_from_syspath(u, sysPath.c_str())) {
    if (const char* v = udev_device_get_property_value(d, key)) value = v;
    udev_device_unref(d);
  }
  udev_unref(u);
  return value;
}

// Spaces and unprintable bytes become '_'; a nonzero width pads with '_' or cuts to that width, so
// ("SanDisk", 8) gives "SanDisk_" and ("Cruzer Blade", 16) gives "Cruzer_Blade____".
std::string IdText(std::string s, size_t width) {
  for (char& c : s)
    if (c == ' ' || !std::isprint(static_cast<unsigned char>(c))) c = '_';
  if (width) s.resize(width, '_');
  return s;
}

// A prefix match, so "sr0", "dm-3" and "md127" are skipped, as is any other name beginning with
// one of these.
bool Skipped(const std::string& name) {
  static const char* kSkip[] = {"ram", "zram", "sr", "fd", "dm-", "md", "nbd", "drbd"};
  for (const char* p : kSkip)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// A disk as read, before numbering; backingFile and loopOffset are read only for loop devices.
struct RawDisk {
  std::string name;
  fs::path dir;  // canonical device folder
  BlockDiskInfo info;
  std::string backingFile;
  uint64_t loopOffset = 0;
  bool isLoop = false;
};

// The tree gives the speed in Mb/s: the four lower rates must match exactly, and any value
// starting with a digit and above 5000, such as "10000", gives 5.
uint32_t SpeedCode(const std::string& mbps) {
  if (mbps == "1.5") return 1;
  if (mbps == "12") return 2;
  if (mbps == "480") return 3;
  if (mbps == "5000") return 4;
  if (!mbps.empty() && std::isdigit(static_cast<unsigned char>(mbps[0])) && std::stoul(mbps) > 5000) return 5;
  return 0;
}

// Walks from the disk's folder up toward root. The first folder with both idVendor and idProduct
// is taken as the USB device, and child, the folder just below it, is where the driver link is
// read. Without such a folder, info->usb is left as it was.
void FillUsbParent(const fs::path& dir, const fs::path& root, BlockDiskInfo* info) {
  fs::path child;
  for (fs::path p = dir; p.has_relative_path() && p != root && p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(p / "idVendor") && fs::exists(p / "idProduct")) {
      UsbParentInfo& u = info->usb;
      u.found = true;
      u.vid = ReadHex(p / "idVendor");
      u.pid = ReadHex(p / "idProduct");
      u.speed = SpeedCode(ReadAttr(p / "speed"));
      if (u.speed && u.speed < 4) {
        std::string ver = ReadAttr(p / "version");  // bcdUSB, e.g. "3.20"
        double v = ver.empty() ? 0 : std::atof(ver.c_str());
        // "3.20" reads 3.2 and gives 2, "3.00" gives 1, and a version below 3 or none gives 0.
        u.speedUpgrade = v >= 3.1 ? 2 : v >= 3.0 ? 1 : 0;
      }
      std::string port = p.filename().string();
      // The port is the number after the folder name's last '-' or '.': "1-4.2" gives 2, and a
      // name with neither, such as "usb1", gives 0.
      size_t cut = port.find_last_of("-.");
      u.port = cut == std::string::npos ? 0 : static_cast<uint32_t>(std::atoi(port.c_str() + cut + 1));
      std::string serial = ReadAttr(p / "serial");
      char head[40];
      std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", u.vid, u.pid);
      u.instanceId = head + IdText(serial.empty() ? port : serial, 0);
      std::error_code ec;
      // When the disk's own folder carries idVendor there is no child, so the driver stays empty,
      // which EnumeratorOf takes as USBSTOR.
      if (!child.empty()) u.driver = fs::read_symlink(child / "driver", ec).filename().string();
      return;
    }
    child = p;
  }
}

std::string EnumeratorOf(const RawDisk& d) {
  if (d.info.usb.found) {
    static const std::pair<const char*, const char*> kDrivers[] = {
        {"usb-storage", "USBSTOR"}, {"uas", "UASPSTOR"},       {"ums-realtek", "RTSUER"},
        {"rtsx_usb", "RTSUER"},     {"ums-eneub6250", "EUCR"}, {"ums-cypress", "USBSTOR"},
    };
    for (const auto& [drv, en] : kDrivers)
      if (d.info.usb.driver == drv) return en;
    return "USBSTOR";
  }
  std::string p = d.dir.string();
  if (p.find("/mmc_host/") != std::string::npos || d.name.rfind("mmcblk", 0) == 0) return "SD";
  return "SCSI";
}

int32_t BusOf(const RawDisk& d) {
  // First match wins: USB before loop, then the SD enumerator, then path parts; anything else is
  // SCSI.
  std::string p = d.dir.string();
  if (d.info.usb.found) return kBusUsb;
  if (d.isLoop) return kBusFileBackedVirtual;
  if (d.info.enumerator == "SD") return ReadAttr(d.dir / "device" / "type") == "MMC" ? kBusMmc : kBusSd;
  if (p.find("/nvme") != std::string::npos) return kBusNvme;
  if (p.find("/ata") != std::string::npos) return kBusSata;
  if (p.find("/virtio") != std::string::npos) return kBusVirtual;
  return kBusScsi;
}

// An idle loop device has no "loop" folder but is still a loop device, and no disk.
bool IsLoopDevice(const std::string& name, const fs::path& dir) {
  return name.rfind("loop", 0) == 0 || fs::exists(dir / "loop");
}

RawDisk ReadDisk(const std::string& name, const fs::path& dir, const fs::path& root) {
  RawDisk d;
  d.name = name;
  d.dir = dir;
  BlockDiskInfo& i = d.info;
  i.name = name;
  i.devicePath = DevRoot() + "/" + name;
  // The size attribute counts 512-byte units whatever the sector size: 30031872 gives 15376318464
  // bytes.
  i.size = ReadNumber(dir / "size") * 512;
  i.removableMedia = ReadNumber(dir / "removable") != 0;
  i.logicalSectorSize = static_cast<uint32_t>(ReadNumber(dir / "queue" / "logical_block_size", 512));
  i.physicalSectorSize = static_cast<uint32_t>(ReadNumber(dir / "queue" / "physical_block_size", 512));
  d.isLoop = IsLoopDevice(name, dir);
  if (d.isLoop) {
    d.backingFile = ReadAttr(dir / "loop" / "backing_file");
    d.loopOffset = ReadNumber(dir / "loop" / "offset");
  }
  i.vendor = ReadAttr(dir / "device" / "vendor");
  i.product = ReadAttr(dir / "device" / "model");
  if (i.product.empty()) i.product = ReadAttr(dir / "device" / "name");  // memory cards
  i.revision = ReadAttr(dir / "device" / "rev");
  i.serial = UdevProperty(dir, "ID_SERIAL_SHORT");
  if (i.serial.empty()) i.serial = ReadAttr(dir / "device" / "serial");
  if (i.serial.empty()) i.serial = ReadAttr(dir / "serial");
  FillUsbParent(dir, root, &i);
  i.enumerator = EnumeratorOf(d);
  // BusOf reads the enumerator, so EnumeratorOf has to run first.
  i.busType = BusOf(d);
  // Every USB or removable disk gets 3 and every other disk 1; 2 is never given here.
  i.removalPolicy = (i.usb.found || i.removableMedia) ? 3 : 1;
  // Fixed widths of 8, 16 and 4: vendor "SanDisk", product "Cruzer Blade" and revision "1.00" give
  // "USBSTOR\DiskSanDisk_Cruzer_Blade____1.00".
  i.hardwareId = i.enumerator + "\\Disk" + IdText(i.vendor, 8) + IdText(i.product, 16) + IdText(i.revision, 4);
  // Without a serial, the kernel name ends the id.
  i.instanceId = i.enumerator + "\\DISK&VEN_" + IdText(i.vendor, 0) + "&PROD_" + IdText(i.product, 0) + "&REV_" +
                 IdText(i.revision, 0) + "\\" + IdText(i.serial.empty() ? name : i.serial, 0);
  std::string model = i.vendor.empty() ? i.product : i.product.empty() ? i.vendor : i.vendor + " " + i.product;
  // Vendor and product are joined by a space, or whichever one is there is used alone; every
  // non-USB disk gets " SCSI Disk Device", and without either name the friendly name stays empty.
  if (!model.empty()) i.friendlyName = model + (i.usb.found ? " USB Device" : " SCSI Disk Device");
  return d;
}

std::vector<RawDisk> ReadTree() {
  fs::path root = SysfsRoot();
  std::vector<RawDisk> out;
  std::error_code ec;
  std::vector<std::string> names;
  // A tree without a block folder leaves names empty through ec rather than throwing.
  for (const auto& e : fs::directory_iterator(root / "block", ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const fs::path canonicalRoot = fs::canonical(root, ec);
  for (const auto& name : names) {
    if (Skipped(name)) continue;
    // Idle loop devices (dozens on some machines) are passed over before their attributes are read.
    const fs::path link = root / "block" / name;
    if (IsLoopDevice(name, link) && ReadAttr(link / "loop" / "backing_file").empty()) continue;
    fs::path dir = fs::canonical(link, ec);
    if (ec) continue;
    RawDisk d = ReadDisk(name, dir, canonicalRoot);
    if (d.isLoop && d.backingFile.empty()) continue;  // let go between the two reads
    out.push_back(std::move(d));
  }
  return out;
}

bool ReadLayoutOfNode(const std::string& node, uint64_t size, uint32_t ss, formats::DriveLayout* layout) {
  // Each read must return the whole length or it counts as failed; the node is closed whatever
  // ReadDriveLayout returns.
  int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  formats::ReadBytesFn read = [fd](uint64_t off, void* buf, size_t len) {
    return ::pread(fd, buf, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
  };
  bool ok = formats::ReadDriveLayout(read, size, ss, layout);
  ::close(fd);
  return ok;
}

struct Tree {
  std::vector<RawDisk> disks;  // the disks, numbered
  std::vector<BlockVolumeInfo> volumes;
};

// Numbers stay with a disk while it is present. Real disks (USB ones included) are numbered before
// loop devices, and one that finds no number left takes a loop device's: images that others attached
// (snap packages leave dozens) must not push a stick out of the 64 numbers.
void NumberDisks(std::vector<RawDisk>* disks) {
  // Uses g_sysfsRoot directly, because SysfsRoot would lock the non-recursive g_mutex again.
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& numbers = g_numbers[g_sysfsRoot];
  // The value is true only for loop devices, so present[name] below asks whether that disk is one.
  std::map<std::string, bool> present;  // name, is a loop device
  for (const auto& d : *disks) present[d.name] = d.isLoop;
  // Names no longer present give up their numbers first.
  for (auto it = numbers.begin(); it != numbers.end();)
    it = present.count(it->first) ? std::next(it) : numbers.erase(it);
  std::set<uint32_t> used;
  for (const auto& [n, num] : numbers) used.insert(num);
  // Disks that are not loop devices take numbers in the first pass and loop devices in the second;
  // each takes the lowest free number.
  for (bool loops : {false, true})
    for (const auto& d : *disks) {
      if (d.isLoop != loops || numbers.count(d.name)) continue;
      uint32_t n = 0;
      while (used.count(n)) ++n;
      // A real disk with no number below 64 left takes the highest number a loop device holds.
      // With 0 to 63 all used and loop7 on 63, a new sdc gets 63 and loop7 drops out of the list.
      // With no loop device to take from, the disk gets no number.
      if (n >= 64 && !loops) {
        auto taken = numbers.end();
        for (auto it = numbers.begin(); it != numbers.end(); ++it)
          if (present[it->first] && (taken == numbers.end() || it->second > taken->second)) taken = it;
        if (taken == numbers.end()) continue;
        n = taken->second;
        numbers.erase(taken);
      }
      // A loop device with nothing free below 64 gets no number either.
      if (n >= 64) continue;
      used.insert(n);
      numbers.emplace(d.name, n);
    }
  // Only numbered disks are kept, each carrying its number in info.number.
  std::vector<RawDisk> kept;
  for (auto& d : *disks) {
    auto it = numbers.find(d.name);
    if (it == numbers.end()) continue;
    d.info.number = it->second;
    kept.push_back(std::move(d));
  }
  *disks = std::move(kept);
}

Tree ReadWholeTree() {
  std::vector<RawDisk> raw = ReadTree();
  // Loop devices attached at a partition's offset of a file that another loop device shows whole.
  std::set<std::string> standIns;
  std::vector<std::pair<std::string, BlockVolumeInfo>> standInVolumes;  // disk name, volume
  for (const auto& whole : raw) {
    // The table is read only for a loop device that shows a file from offset 0 while another loop
    // device shows that same file at a nonzero offset.
    if (!whole.isLoop || whole.loopOffset != 0) continue;
    bool anyPart = false;
    for (const auto& other : raw) anyPart |= other.isLoop && other.backingFile == whole.backingFile && other.loopOffset;
    if (!anyPart) continue;
    formats::DriveLayout layout;
    if (!ReadLayoutOfNode(whole.info.devicePath, whole.info.size, whole.info.logicalSectorSize, &layout)) continue;
    for (const auto& other : raw) {
      if (!other.isLoop || other.backingFile != whole.backingFile || !other.loopOffset) continue;
      for (const auto& e : layout.entries) {
        if (!e.partitionNumber || e.startingOffset != other.loopOffset) continue;
        BlockVolumeInfo v;
        v.name = other.name;
        v.devicePath = other.info.devicePath;
        v.partitionNumber = e.partitionNumber;
        v.offset = e.startingOffset;
        v.length = std::min(e.partitionLength, other.info.size);
        standIns.insert(other.name);
        standInVolumes.emplace_back(whole.name, v);
        break;
      }
    }
  }
  Tree t;
  for (auto& d : raw)
    if (!standIns.count(d.name)) t.disks.push_back(std::move(d));

  NumberDisks(&t.disks);
  for (const auto& d : t.disks) {
    bool any = false;
    std::error_code ec;
    std::vector<BlockVolumeInfo> parts;
    for (const auto& e : fs::directory_iterator(d.dir, ec)) {
      // Partitions are the subfolders that hold a partition file; their start and size count
      // 512-byte units.
      if (!fs::exists(e.path() / "partition")) continue;
      BlockVolumeInfo v;
      v.name = e.path().filename().string();
      v.devicePath = DevRoot() + "/" + v.name;
      v.diskNumber = d.info.number;
      v.partitionNumber = static_cast<uint32_t>(ReadNumber(e.path() / "partition"));
      v.offset = ReadNumber(e.path() / "start") * 512;
      v.length = ReadNumber(e.path() / "size") * 512;
      parts.push_back(v);
    }
    for (auto& [diskName, v] : standInVolumes)
      if (diskName == d.name) {
        v.diskNumber = d.info.number;
        parts.push_back(v);
      }
    std::sort(parts.begin(), parts.end(),
              [](const BlockVolumeInfo& a, const BlockVolumeInfo& b) { return a.partitionNumber < b.partitionNumber; });
    for (auto& v : parts) {
      t.volumes.push_back(v);
      any = true;
    }
    // A file system on the whole disk, without a table.
    if (!any && d.info.size) {
      VolumeProbe probe;
      formats::DriveLayout layout;
      // The disk counts as table-less only when the probe finds a file system and the node does
      // not read as GPT; such a volume starts at offset 0 and spans the whole size.
      bool tableless = ProbeVolume(d.info.devicePath, &probe) && !probe.fileSystem.empty() &&
                       !(ReadLayoutOfNode(d.info.devicePath, d.info.size, d.info.logicalSectorSize, &layout) &&
                         layout.style == formats::LayoutStyle::Gpt);
      if (tableless) {
        BlockVolumeInfo v;
        v.name = d.name;
        v.devicePath = d.info.devicePath;
        v.diskNumber = d.info.number;
        v.partitionNumber = 1;
        v.length = d.info.size;
        t.volumes.push_back(v);
      }
    }
  }
  return t;
}

// The reading a DeviceTreeSnapshot on this thread keeps, made on first use.
thread_local int t_snapshotDepth = 0;
thread_local std::unique_ptr<Tree> t_snapshot;
thread_local int t_snapshotOf = -1;  // the roots' generation it was read under

// Returns a copy of the kept reading, so callers may move out of it; the reading is redone when
// the roots' generation has changed since it was made.
Tree BuildTree() {
  if (!t_snapshotDepth) return ReadWholeTree();
  int generation;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    generation = g_snapshotGeneration;
  }
  if (!t_snapshot || t_snapshotOf != generation) {
    t_snapshot = std::make_unique<Tree>(ReadWholeTree());
    t_snapshotOf = generation;
  }
  return *t_snapshot;
}

}  // namespace

DeviceTreeSnapshot::DeviceTreeSnapshot() { ++t_snapshotDepth; }

// Only the outermost snapshot's end drops the reading; the constructor reads nothing, since
// BuildTree reads on first use.
DeviceTreeSnapshot::~DeviceTreeSnapshot() {
  if (--t_snapshotDepth == 0) t_snapshot.reset();
}

void SetDeviceTreeRoots(const std::string& sysfsRoot, const std::string& devRoot) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sysfsRoot = sysfsRoot;
  g_devRoot = devRoot;
  // Snapshots on every thread reread on their next query, while the number tables stay, one per
  // sysfs root.
  ++g_snapshotGeneration;
}

std::vector<std::pair<std::string, uint32_t>> GetDiskNumbers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // operator[] makes an empty table for a root that was never numbered; entries come out in name
  // order.
  const auto& numbers = g_numbers[g_sysfsRoot];
  return {numbers.begin(), numbers.end()};
}

void SetDiskNumbers(const std::vector<std::pair<std::string, uint32_t>>& numbers) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& table = g_numbers[g_sysfsRoot];
  // Replaces the current root's table; numbers of 64 or more are dropped, and names that are not
  // present lose theirs at the next numbering.
  table.clear();
  for (const auto& [name, number] : numbers)
    if (number < 64) table[name] = number;
}

void ResetDeviceTreeRoots() { SetDeviceTreeRoots("/sys", "/dev"); }

std::string SysfsRoot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sysfsRoot;
}

std::string DevRoot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_devRoot;
}

std::vector<BlockDiskInfo> EnumerateBlockDisks() {
  std::vector<BlockDiskInfo> out;
  for (auto& d : BuildTree().disks) out.push_back(std::move(d.info));
  std::sort(out.begin(), out.end(), [](const BlockDiskInfo& a, const BlockDiskInfo& b) { return a.number < b.number; });
  return out;
}

std::vector<BlockVolumeInfo> EnumerateBlockVolumes() { return BuildTree().volumes; }

bool FindBlockDisk(uint32_t number, BlockDiskInfo* out) {
  for (auto& d : EnumerateBlockDisks())
    if (d.number == number) {
      *out = d;
      return true;
    }
  return false;
}

bool FindBlockVolume(const std::string& devicePath, BlockVolumeInfo* out) {
  for (auto& v : EnumerateBlockVolumes())
    if (v.devicePath == devicePath) {
      *out = v;
      return true;
    }
  return false;
}

bool GetDeviceNumberOfPath(const std::string& devicePath, uint32_t* disk, uint32_t* partition) {
  Tree t = BuildTree();
  // Volumes are checked first, so a table-less whole disk's node reports partition 1, not 0.
  for (const auto& v : t.volumes)
    if (v.devicePath == devicePath) {
      *disk = v.diskNumber;
      *partition = v.partitionNumber;
      return true;
    }
  for (const auto& d : t.disks)
    if (d.info.devicePath == devicePath) {
      *disk = d.info.number;
      *partition = 0;
      return true;
    }
  return false;
}

std::vector<std::string> StackedHolders(const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path root = SysfsRoot();
  // A partition's holders live below its disk's folder.
  fs::path dir = fs::canonical(root / "class" / "block" / name, ec);
  if (ec) dir = fs::canonical(root / "block" / name, ec);
  if (ec) return out;
  // A missing holders folder gives an empty list.
  for (const auto& e : fs::directory_iterator(dir / "holders", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
