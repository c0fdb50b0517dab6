/*
 * Gives each partition of a loop-backed disk image its own loop device, reading the kernel's
 * per-device attributes under the sysfs root and attaching or detaching through the device nodes.
 * SyncLoopPartitions checks that the node is a whole loop device first. It then lists every
 * attached loop, detaches those over the same file whose offset and size match no wanted
 * partition, and attaches the missing ones. Matching goes only by backing file path, offset and
 * size limit, so devices that already match are left alone.
 */
#include "platform/loop_partitions.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/block_devices.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// Only the first line is returned; a missing or unreadable file yields an empty string.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

// Empty text gives 0, so a missing attribute reads as offset 0 or size 0; text that strtoull
// cannot parse also gives 0.
uint64_t ReadNumber(const fs::path& p) {
  std::string s = ReadText(p);
  return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

struct LoopInfo {
  std::string name;
  std::string backingFile;
  uint64_t offset = 0;
  uint64_t sizeLimit = 0;
};

// Entries without a loop folder, or whose backing_file is empty, are skipped; an unreadable block
// folder yields an empty list, since the error code ends the iteration instead of throwing.
std::vector<LoopInfo> AttachedLoops() {
  std::vector<LoopInfo> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(SysfsRoot()) / "block", ec)) {
    const fs::path loop = e.path() / "loop";
    if (!fs::exists(loop, ec)) continue;
    LoopInfo i;
    i.name = e.path().filename().string();
    i.backingFile = ReadText(loop / "backing_file");
    i.offset = ReadNumber(loop / "offset");
    i.sizeLimit = ReadNumber(loop / "sizelimit");
    if (!i.backingFile.empty()) out.push_back(i);
  }
  return out;
}

// False when the node cannot be opened or the clear request fails.
bool Detach(const std::string& name) {
  int fd = ::open((DevRoot() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A stand-in still in use is freed by the kernel once its last user lets go.
  bool ok = ::ioctl(fd, LOOP_CLR_FD, 0) == 0;
  ::close(fd);
  return ok;
}

bool Attach(const std::string& backingFile, uint64_t offset, uint64_t length, uint32_t blockSize) {
  int control = ::open((DevRoot() + "/loop-control").c_str(), O_RDWR | O_CLOEXEC);
  if (control < 0) return false;
  bool ok = false;
  // LOOP_CTL_GET_FREE only names a free device, and another process can configure it first, so up
  // to 8 numbers are tried, moving on only after EBUSY.
  for (int tries = 0; tries < 8 && !ok; ++tries) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    int loop = ::open((DevRoot() + "/loop" + std::to_string(number)).c_str(), O_RDWR | O_CLOEXEC);
    int file = ::open(backingFile.c_str(), O_RDWR | O_CLOEXEC);
    if (loop >= 0 && file >= 0) {
      loop_config config;
      std::memset(&config, 0, sizeof config);
      config.fd = static_cast<uint32_t>(file);
      config.block_size = blockSize;
      config.info.lo_offset = offset;
      config.info.lo_sizelimit = length;
      ok = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    }
    if (file >= 0) ::close(file);
    if (loop >= 0) ::close(loop);
    if (!ok && errno != EBUSY) break;  // EBUSY: another process took that device first
  }
  ::close(control);
  return ok;
}

}  // namespace

bool SyncLoopPartitions(const std::string& node, const formats::DriveLayout& layout) {
  const std::string name = fs::path(node).filename().string();
  const fs::path dir = fs::path(SysfsRoot()) / "block" / name;
  std::error_code ec;
  if (!fs::exists(dir / "loop", ec) || ReadNumber(dir / "loop" / "offset") != 0) return false;
  const std::string backing = ReadText(dir / "loop" / "backing_file");
  if (backing.empty() || !fs::exists(backing, ec)) return false;
  const uint32_t blockSize = static_cast<uint32_t>(ReadNumber(dir / "queue" / "logical_block_size"));

  // Entries with a zero partition number, length or start are dropped; e.g. an unused table slot
  // with length 0 never gets a device.
  std::vector<formats::LayoutEntry> wanted;
  for (const auto& e : layout.entries)
    if (e.partitionNumber && e.partitionLength && e.startingOffset) wanted.push_back(e);
  auto loops = AttachedLoops();
  for (const auto& l : loops) {
    // Offset 0 is the whole device itself, which this pass must never detach.
    if (l.backingFile != backing || l.offset == 0) continue;
    bool keep = false;
    for (const auto& e : wanted) keep |= e.startingOffset == l.offset && e.partitionLength == l.sizeLimit;
    if (!keep) Detach(l.name);
  }
  // Presence is judged from the list read before the detach pass; a detached device matched no
  // wanted entry, so it cannot count as present.
  for (const auto& e : wanted) {
    bool present = false;
    for (const auto& l : loops)
      present |= l.backingFile == backing && l.offset == e.startingOffset && l.sizeLimit == e.partitionLength;
    if (!present) Attach(backing, e.startingOffset, e.partitionLength, blockSize >= 512 ? blockSize : 512);
  }
  // Attach and Detach results are ignored: true only means the node was a whole loop device over
  // an existing file.
  return true;
}

}  // namespace platform
