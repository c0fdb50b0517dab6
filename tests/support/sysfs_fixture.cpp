/*
 * Builds a small copy of the kernel's device tree under a temporary folder: `/sys` attribute files
 * and links, image files standing in for device nodes under `dev`, and a mountinfo file. Add
 * writes one disk along a PCI path, either below a USB device and interface or below an ATA port,
 * then its extra partitions, and with a label a formatted first partition and its mount line.
 * Remove and AddLoop edit the same tree. Install points the platform layer's tree roots and mount
 * table at these files, and the destructor resets them and the drive letters.
 */
#include "support/sysfs_fixture.h"

#include <filesystem>
#include <fstream>

#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/mount_table.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {
// Creates any missing parent folders and ends the text with a newline, as sysfs attribute files
// do.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}
}  // namespace

SysfsFixture::SysfsFixture(const TempDir& dir) : root_(dir / "fixture") {
  fs::create_directories(root_ + "/sys/block");
  fs::create_directories(root_ + "/dev");
  fs::create_directories(root_ + "/mnt");
  mountinfo_ = root_ + "/mountinfo";
  // An empty mount list exists from the start, so a fixture with no mounted disk still has a file
  // to read.
  std::ofstream(mountinfo_).flush();
}

SysfsFixture::~SysfsFixture() {
  platform::ResetDeviceTreeRoots();
  platform::ResetMountTablePath();
  platform::ResetDriveLetters();
}

bool SysfsFixture::Add(const FixtureDisk& d) {
  // Shared by every fixture in the process and never reset, so each disk gets its own SCSI host
  // number. The first disk gets host6/target6:0:0/6:0:0:0, the next host7, and so on.
  static int host = 6;
  const fs::path sys = root_ + "/sys";
  fs::path dev = sys / "devices/pci0000:00/0000:00:14.0";
  if (d.usb) {
    const FixtureUsb& u = *d.usb;
    fs::path usb = dev / "usb1" / u.port;
    char hex[8];
    // Four lower-case hex digits, zero-padded: a vendor id of 0x781 is written as "0781".
    std::snprintf(hex, sizeof hex, "%04x", u.vid);
    Put(usb / "idVendor", hex);
    std::snprintf(hex, sizeof hex, "%04x", u.pid);
    Put(usb / "idProduct", hex);
    Put(usb / "speed", u.speed);
    Put(usb / "version", " " + u.version);
    Put(usb / "serial", u.serial);
    fs::path intf = usb / (u.port + ":1.0");
    fs::create_directories(intf);
    fs::create_directories(sys / "bus/usb/drivers" / u.driver);
    // A relative link from the interface folder to bus/usb/drivers/<driver>, so the driver name is
    // the last part of what the link resolves to.
    fs::create_symlink(fs::relative(sys / "bus/usb/drivers" / u.driver, intf), intf / "driver");
    // The SCSI host goes below the interface. Walking up from the block folder therefore passes
    // the interface and then the USB device with its idVendor and idProduct.
    dev = intf;
  } else {
    dev = dev / "ata1";
  }
  const std::string h = std::to_string(host++);
  fs::path scsi = dev / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:0");
  Put(scsi / "vendor", d.vendor);
  Put(scsi / "model", d.model);
  Put(scsi / "rev", d.rev);
  fs::path block = scsi / "block" / d.name;
  // Counted in 512-byte sectors whatever the block size: a 64 MiB disk writes 131072.
  Put(block / "size", std::to_string(d.size / 512));
  Put(block / "removable", d.removable ? "1" : "0");
  Put(block / "queue/logical_block_size", "512");
  Put(block / "queue/physical_block_size", "512");
  fs::create_directories(block / "holders");
  // From scsi/block/<name>, "../.." leads back to the SCSI device folder holding vendor, model and
  // rev.
  fs::create_directory_symlink("../..", block / "device");
  fs::create_directory_symlink(fs::relative(block, sys / "block"), sys / "block" / d.name);
  const std::string node = devRoot() + "/" + d.name;
  // The node is a sparse file of the disk's full size. On failure the files written so far stay in
  // place.
  if (Run("truncate -s " + std::to_string(d.size) + " " + ShellQuote(node)).exitCode != 0) return false;
  // The first extra partition starts at sector 2048 + 34·2048 = 71680 (35 MiB), past the labelled
  // partition's default 33 MiB from sector 2048. Each further one follows 2048 sectors (1 MiB)
  // later, whatever partitionSize is.
  uint64_t next = 2048 + (34 << 11);
  for (int n : d.morePartitions) {
    const std::string part = d.name + std::to_string(n);
    Put(block / part / "partition", std::to_string(n));
    Put(block / part / "start", std::to_string(next));
    Put(block / part / "size", "2048");
    next += 2048;
    // Each extra partition's node is a separate 1 MiB file, not a region of the disk node.
    if (Run("truncate -s 1M " + ShellQuote(devRoot() + "/" + part)).exitCode != 0) return false;
  }
  if (d.label) {
    const std::string part = d.name + "1";
    const uint64_t partSize = d.partitionSize;
    // Only with a table: sfdisk writes the partition entry into the disk node. The file system
    // itself goes into the separate partition node.
    if (!d.table.empty() && Run("printf 'label: " + d.table + "\\nstart=2048, size=" + std::to_string(partSize / 512) +
                                ", type=" + d.partitionType + "\\n' | sfdisk -q " + ShellQuote(node))
                                    .exitCode != 0)
      return false;
    Put(block / part / "partition", "1");
    Put(block / part / "start", "2048");
    Put(block / part / "size", std::to_string(partSize / 512));
    const std::string pnode = devRoot() + "/" + part;
    const std::string mkfs = d.ntfs ? "mkntfs -F -Q -q -L " : "mkfs.fat -F 32 -n ";
    if (Run("truncate -s " + std::to_string(partSize) + " " + ShellQuote(pnode) + " && " + mkfs + ShellQuote(*d.label) +
            " " + ShellQuote(pnode))
            .exitCode != 0)
      return false;
    if (d.mounted) {
      // Precedence: the root file system first, then an explicit mountPoint, then mnt/<name> in
      // the fixture. The mnt folder is created in every case.
      std::string point = d.mountedAtRoot ? "/" : !d.mountPoint.empty() ? d.mountPoint : root_ + "/mnt/" + d.name;
      fs::create_directories(root_ + "/mnt/" + d.name);
      // Starting at 100 and rising per mount, the id serves both as the mount ID and as the minor
      // number in "8:<id>".
      const int id = mountId_++;
      const std::string type = !d.fsType.empty() ? d.fsType : d.ntfs ? "fuseblk" : "vfat";
      // The fields follow mountinfo's order: mount id, parent id 1, major:minor, root "/", mount
      // point, options, the "-" separator, type, source and super options.
      std::ofstream(mountinfo_, std::ios::app) << id << " 1 8:" << id << " / " << point << " " << d.mountOptions
                                               << " - " << type << " /dev/" << part << " rw\n";
    }
  }
  return true;
}

void SysfsFixture::Remove(const std::string& name) {
  // Only the /sys/block link goes; the folders under devices and the node files remain.
  fs::remove(root_ + "/sys/block/" + name);
  std::ifstream in(mountinfo_);
  std::string kept, line;
  const std::string source = " /dev/" + name;
  while (std::getline(in, line)) {
    const size_t at = line.find(source);
    const char next = at == std::string::npos ? 0 : line[at + source.size()];
    // Drops lines whose " /dev/<name>" is followed by a space or a digit. For "sdb", "/dev/sdb1 "
    // and "/dev/sdb " go, while "/dev/sdbb1" stays. Only the first match in a line is looked at.
    if (at == std::string::npos || !(next == ' ' || (next >= '0' && next <= '9'))) kept += line + "\n";
  }
  in.close();
  std::ofstream(mountinfo_, std::ios::trunc) << kept;
}

void SysfsFixture::AddLoop(int number, const std::string& backingFile, uint64_t size) {
  const fs::path sys = root_ + "/sys";
  const std::string name = "loop" + std::to_string(number);
  const fs::path block = sys / "devices/virtual/block" / name;
  // An idle loop device reports size 0.
  Put(block / "size", std::to_string(backingFile.empty() ? 0 : size / 512));
  Put(block / "removable", "0");
  Put(block / "queue/logical_block_size", "512");
  Put(block / "queue/physical_block_size", "512");
  fs::create_directories(block / "holders");
  // The kernel shows the "loop" folder only while a file is attached.
  if (!backingFile.empty()) {
    Put(block / "loop/backing_file", backingFile);
    Put(block / "loop/offset", "0");
    Put(block / "loop/sizelimit", "0");
  }
  fs::create_directory_symlink(fs::relative(block, sys / "block"), sys / "block" / name);
}

void SysfsFixture::Install() {
  // Resetting the drive letters here keeps letters handed out before the switch from carrying into
  // the fixture.
  platform::SetDeviceTreeRoots(root_ + "/sys", devRoot());
  platform::SetMountTablePath(mountinfo_);
  platform::ResetDriveLetters();
}

}  // namespace testsupport
