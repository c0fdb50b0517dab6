/*
 * Wraps Linux disk tooling for tests: loop devices, mounts, partition table dumps and file-system
 * check output. LoopDevice attaches an image, or a byte range of it, with losetup when
 * constructed. It detaches the device on destruction, but only after sysfs confirms the device
 * still belongs to it. MountGuard runs a mount command, waits for the mount to appear in
 * /proc/self/mountinfo, and unmounts when destroyed, timing each phase through watch_. DumpTable
 * parses sfdisk -d output into a DumpedTable, and the NTFS helpers read and set the
 * system.ntfs_attrib_be extended attribute through small python3 scripts run by Run.
 */
#include "support/disk_image_support.h"

#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace testsupport {

namespace {
// A string made only of spaces, tabs and newlines becomes empty.
std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\n");
  size_t b = s.find_last_not_of(" \t\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}
// Read from the mount table: the mount itself may not answer.
bool IsMountPoint(const std::string& path) {
  // The first five fields of a mountinfo line are mount id, parent id, major:minor, root and mount
  // point; the path has to match the fifth exactly.
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::string id, parent, devno, root, point;
    in >> id >> parent >> devno >> root >> point;
    if (point == path) return true;
  }
  return false;
}
}  // namespace

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t sizeLimit, uint32_t sectorSize) {
  // -f picks the first free loop device, and --show prints its name for device_.
  std::string cmd = "losetup -f --show";
  if (offset) cmd += " -o " + std::to_string(offset);
  if (sizeLimit) cmd += " --sizelimit " + std::to_string(sizeLimit);
  if (sectorSize) cmd += " -b " + std::to_string(sectorSize);
  CommandResult r = Run(cmd + " " + ShellQuote(image));
  std::string dev = Trim(r.output);
  // device_ is set only on success with a /dev/loop name; otherwise it stays empty and the
  // destructor does nothing.
  if (r.exitCode == 0 && dev.rfind("/dev/loop", 0) == 0) device_ = dev;
  // Only a whole-image device (offset 0) remembers the image, so only it sweeps away the partition
  // devices at destruction.
  if (offset == 0) image_ = image;
  std::error_code error;
  // The canonical path is compared with sysfs backing_file at destruction; the error_code overload
  // keeps a failure from throwing.
  backing_ = std::filesystem::weakly_canonical(image, error).string();
  offset_ = offset;
}

namespace {

std::string SysfsLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

LoopDevice::~LoopDevice() {
  if (device_.empty()) return;
  // The code under test may have detached the device already, and a test beside this one may have
  // been given its number since: only a device still over this image at this offset is ours.
  const std::string sys = "/sys/block/" + name() + "/loop/";
  const std::string backing = SysfsLine(sys + "backing_file");
  // The kernel appends " (deleted)" to backing_file once the image is unlinked, so that form
  // counts as ours too.
  if ((backing == backing_ || backing == backing_ + " (deleted)") &&
      SysfsLine(sys + "offset") == std::to_string(offset_))
    Run("losetup -d " + ShellQuote(device_));
  // Partition stand-ins that the drive layer attached over the same image go with the whole disk.
  if (image_.empty()) return;
  // -j lists every loop device over the image with its offset, and -n drops the header line.
  CommandResult r = Run("losetup -n -O NAME,OFFSET -j " + ShellQuote(image_));
  std::istringstream in(r.output);
  std::string name, offset;
  while (in >> name >> offset)
    if (offset != "0" && name.rfind("/dev/loop", 0) == 0) Run("losetup -d " + ShellQuote(name));
}

// Strips the five characters of "/dev/", so /dev/loop3 gives loop3.
std::string LoopDevice::name() const { return device_.empty() ? "" : device_.substr(5); }

MountGuard::MountGuard(const std::string& commandLine, const std::string& mountPoint, MountBounds bounds,
                       const std::function<void()>& mounted)
    : mountPoint_(mountPoint), bounds_(bounds), watch_(mountPoint, false) {
  // Starting a driver on a loaded machine may take a while; the bound is about its answer, below.
  const int start = std::max(bounds_.mount, 60);
  // The start phase is timed against at least 60 seconds, whatever bounds_.mount says.
  watch_.Begin("mount", start);
  char* real = realpath(mountPoint_.c_str(), nullptr);  // as the mount table spells it
  const std::string listed = real ? real : mountPoint_;
  std::free(real);
  CommandResult r = Run(commandLine);
  ok_ = r.exitCode == 0;
  output_ = r.output;
  // fusefat can return before its mount is in place.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(start);
  // Polls every 20 ms for up to start seconds; a mount that never appears turns ok_ false.
  while (ok_ && !IsMountPoint(listed)) {
    if (std::chrono::steady_clock::now() > until) ok_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The callback runs whether or not the mount succeeded.
  if (mounted) mounted();
  // A user-space mount is made once its driver answers.
  watch_.Begin("mount", bounds_.mount);
  struct statfs fs;
  // statfs needs an answer from the driver, so it is timed under the tighter bounds_.mount.
  if (ok_ && statfs(mountPoint_.c_str(), &fs) != 0) ok_ = false;
  // The rest of the guard's life, until destruction, is timed as work.
  watch_.Begin("work", bounds_.work);
}

MountGuard::~MountGuard() {
  watch_.Begin("unmount", bounds_.unmount);
  // If a plain unmount fails, for example because the mount is busy, a lazy unmount (-l) detaches
  // it anyway.
  if (ok_ && Run("umount " + ShellQuote(mountPoint_)).exitCode != 0) Run("umount -l " + ShellQuote(mountPoint_));
  watch_.Finish();
}

bool DumpTable(const std::string& path, DumpedTable* out) {
  *out = DumpedTable{};
  CommandResult r = Run("sfdisk -d " + ShellQuote(path));
  if (r.exitCode != 0) return false;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = Trim(line.substr(0, colon));
    std::string rest = Trim(line.substr(colon + 1));
    // Header lines are "key: value"; partition lines are "node : start=..., size=..." and are
    // recognised by containing start=.
    if (key == "label")
      out->label = rest;
    else if (key == "label-id")
      out->labelId = rest;
    else if (key == "sector-size")
      out->sectorSize = static_cast<uint32_t>(std::stoul(rest));
    else if (rest.find("start=") != std::string::npos) {
      DumpedPartition p;
      p.node = key;
      // Fields are "k=v" separated by ", "; a name is quoted and may hold commas.
      size_t i = 0;
      while (i < rest.size()) {
        size_t eq = rest.find('=', i);
        if (eq == std::string::npos) {
          if (Trim(rest.substr(i)) == "bootable") p.bootable = true;
          break;
        }
        std::string k = Trim(rest.substr(i, eq - i));
        // A bare bootable flag before another field yields a key such as "bootable, type"; the
        // flag is recorded and the key after the comma kept.
        if (k.rfind("bootable", 0) == 0) {
          p.bootable = true;
          k = Trim(k.substr(k.find(',') + 1));
        }
        std::string v;
        size_t next;
        // A quoted value runs to the next quote, commas included, so name="a, b" gives a, b.
        if (eq + 1 < rest.size() && rest[eq + 1] == '"') {
          size_t endq = rest.find('"', eq + 2);
          v = rest.substr(eq + 2, endq - eq - 2);
          next = rest.find(',', endq);
        } else {
          next = rest.find(',', eq);
          v = Trim(rest.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
        }
        // std::stoull throws on a value that is not a number.
        if (k == "start")
          p.start = std::stoull(v);
        else if (k == "size")
          p.size = std::stoull(v);
        else if (k == "type")
          p.type = v;
        else if (k == "uuid")
          p.uuid = v;
        else if (k == "name")
          p.name = v;
        if (next == std::string::npos) break;
        i = next + 1;
        // A trailing bootable, as in "type=c, bootable", ends the field list.
        if (Trim(rest.substr(i)) == "bootable") {
          p.bootable = true;
          break;
        }
      }
      out->partitions.push_back(p);
    }
  }
  return true;
}

bool MakeSparseFile(const std::string& path, uint64_t size) {
  // truncate creates or resizes the file to size bytes without writing data blocks, so the image
  // stays sparse.
  return Run("truncate -s " + std::to_string(size) + " " + ShellQuote(path)).exitCode == 0;
}

// Drops the lines fsck.fat prints on a healthy volume (its banner, the " files, " summary,
// "Leaving filesystem unchanged") and the label notices; what remains are findings, and an empty
// result means none.
std::string FatCheckFindings(const std::string& output) {
  std::string rest;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find("stored in root directory is not valid") == std::string::npos &&
        line.find("Auto-removing label") == std::string::npos && line.rfind("fsck.fat ", 0) != 0 &&
        line.find("Leaving filesystem unchanged") == std::string::npos && line.find(" files, ") == std::string::npos)
      rest += line + "\n";
  return rest;
}

std::string NtfsFilesWithAttributes(const std::string& mount, const std::vector<std::string>& undigested) {
  // The script walks the mount, skipping System Volume Information and $RECYCLE.BIN, and prints
  // one sorted line per entry: the relative path, the attribute word as 8 hex digits, and a
  // SHA-256 of the contents unless the entry is a folder or listed as undigested.
  static const char kScript[] =
      "import hashlib, os, sys\n"
      "top = sys.argv[1]\n"
      "lines = []\n"
      "for folder, dirs, files in os.walk(top):\n"
      "    dirs[:] = [d for d in dirs if d not in ('System Volume Information', '$RECYCLE.BIN')]\n"
      "    for name in dirs + files:\n"
      "        path = os.path.join(folder, name)\n"
      "        a = int.from_bytes(os.getxattr(path, 'system.ntfs_attrib_be'), 'big')\n"
      "        relative = os.path.relpath(path, top)\n"
      "        skip = name in dirs or relative in sys.argv[2:]\n"
      "        digest = '' if skip else hashlib.sha256(open(path, 'rb').read()).hexdigest()\n"
      "        lines.append('%s %08x %s' % (relative, a, digest))\n"
      "print('\\n'.join(sorted(lines)))\n";
  // The script is a single quoted argument; the mount becomes sys.argv[1], and the undigested
  // paths become sys.argv[2:].
  std::string line = "python3 -c " + ShellQuote(kScript) + " " + ShellQuote(mount);
  for (const std::string& path : undigested) line += " " + ShellQuote(path);
  return Run(line).output;
}

bool SetNtfsAttributes(const std::string& path, uint32_t attributes) {
  // The attribute word is written as 4 big-endian bytes, the layout system.ntfs_attrib_be uses.
  return Run("python3 -c \"import os,sys; os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', "
             "int(sys.argv[2]).to_bytes(4, 'big'))\" " +
             ShellQuote(path) + " " + std::to_string(attributes))
             .exitCode == 0;
}

}  // namespace testsupport
