/*
 * Implements drive handles over a block device node, a disk image file or a set of callbacks.
 * DriveObject keeps the descriptor, its open flags, whether it is a block node, the path, and for
 * callback devices their own byte position. Byte I/O dispatches to the callbacks first, then to
 * the descriptor. Partition-table calls wrap the handle in positional Reader and Writer functions
 * for the formats code, then flush. LockDrive checks mounts and holders of the node and of a
 * disk's partitions, then swaps in an O_EXCL descriptor. CloseDrive gives back a cache unit that
 * WidenDriveCacheUnit changed.
 */
#include "platform/drive_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/block_devices.h"
#include "platform/device_holders.h"
#include "platform/fuse_driver.h"
#include "platform/last_error.h"
#include "platform/loop_partitions.h"
#include "platform/mount_table.h"

namespace platform {

struct DriveObject {
  int fd = -1;
  // Kept so LockDrive can reopen the node with the same access mode plus O_EXCL, and can tell
  // whether the lock is for writing.
  int flags = 0;
  // Set from fstat at open; false for image files and callback devices, so the block-only ioctls,
  // holder checks and unmounts skip them.
  bool isBlock = false;
  std::string path;
  std::unique_ptr<DriveCallbacks> callbacks;
  uint64_t position = 0;  // of a callback device
  int restoreUnit = 0;    // the device's cache unit before WidenDriveCacheUnit, given back on close
};

namespace {

// Lets callers write `return Fail(errno)`, recording the error and failing in one step.
bool Fail(int e) {
  SetLastErrorFromErrno(e);
  return false;
}

// Rejects both null and InvalidDriveHandle, setting ERROR_INVALID_HANDLE.
bool Valid(DriveHandle h) {
  if (IsValidDrive(h)) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// Size comes from the callbacks' declared size, from BLKGETSIZE64 for a block node, or from the
// file length.
bool SizeOf(DriveHandle h, uint64_t* size) {
  if (h->callbacks) {
    *size = h->callbacks->size;
    return true;
  }
  if (h->isBlock) {
    if (::ioctl(h->fd, BLKGETSIZE64, size) != 0) return Fail(errno);
    return true;
  }
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) return Fail(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

uint32_t SectorSizeOf(DriveHandle h) {
  if (h->callbacks) return h->callbacks->sectorSize;
  int ss = 512;
  // Falls back to 512 when the ioctl fails or reports less; image files always get 512.
  if (h->isBlock && (::ioctl(h->fd, BLKSSZGET, &ss) != 0 || ss < 512)) ss = 512;
  return static_cast<uint32_t>(ss);
}

// Each read succeeds only when the whole length comes back. pread leaves the descriptor's offset
// alone, and the callback path ignores the handle's position, so table reads do not move the
// current position.
formats::ReadBytesFn Reader(DriveHandle h) {
  if (h->callbacks)
    return [h](uint64_t off, void* buf, size_t len) {
      uint32_t done = 0;
      return h->callbacks->read && h->callbacks->read(off, buf, static_cast<uint32_t>(len), &done) && done == len;
    };
  return [fd = h->fd](uint64_t off, void* buf, size_t len) {
    return ::pread(fd, buf, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
  };
}

formats::WriteBytesFn Writer(DriveHandle h) {
  if (h->callbacks)
    return [h](uint64_t off, const void* data, size_t len) {
      uint32_t done = 0;
      return h->callbacks->write && h->callbacks->write(off, data, static_cast<uint32_t>(len), &done) && done == len;
    };
  return [fd = h->fd](uint64_t off, const void* data, size_t len) {
    return ::pwrite(fd, data, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
  };
}

// A mount from the device counts as a writer at once; otherwise only holders found with write
// access do.
bool HeldForWriteByOthers(const std::string& path) {
  if (!MountsOfDevice(path).empty()) return true;
  std::vector<DeviceHolder> holders;
  FindDeviceHolders(path, 2000, &holders);
  for (const auto& h : holders)
    if (h.write) return true;
  return false;
}

}  // namespace

// The all-ones pointer value, which is neither null nor the address of any allocated object.
DriveHandle InvalidDriveHandle() { return reinterpret_cast<DriveHandle>(~static_cast<uintptr_t>(0)); }

DriveHandle OpenDrive(const std::string& hostPath, bool write, bool shareWrite) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd = ::open(hostPath.c_str(), flags);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return InvalidDriveHandle();
  }
  struct stat st {};
  ::fstat(fd, &st);
  // Without write sharing nobody else may be writing the device, a mounted file system included.
  if (!shareWrite && S_ISBLK(st.st_mode) && HeldForWriteByOthers(hostPath)) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return InvalidDriveHandle();
  }
  auto* h = new DriveObject;
  h->fd = fd;
  h->flags = flags;
  h->isBlock = S_ISBLK(st.st_mode);
  h->path = hostPath;
  return h;
}

DriveHandle OpenCallbackDrive(DriveCallbacks callbacks) {
  auto* h = new DriveObject;
  h->callbacks = std::make_unique<DriveCallbacks>(std::move(callbacks));
  return h;
}

void CloseDrive(DriveHandle h) {
  if (!IsValidDrive(h)) return;
  // The kernel writes back what is cached before it changes the unit.
  if (h->fd >= 0 && h->restoreUnit) ::ioctl(h->fd, BLKBSZSET, &h->restoreUnit);
  if (h->fd >= 0) ::close(h->fd);
  delete h;
}

std::string DriveHostPath(DriveHandle h) { return IsValidDrive(h) ? h->path : std::string(); }

bool SetDrivePointer(DriveHandle h, int64_t distance, SeekOrigin origin, uint64_t* newPosition) {
  if (!Valid(h)) return false;
  if (h->callbacks) {
    int64_t base = origin == SeekOrigin::Begin     ? 0
                   : origin == SeekOrigin::Current ? static_cast<int64_t>(h->position)
                                                   : static_cast<int64_t>(h->callbacks->size);
    // Positions past the end are allowed; only a negative result fails. Example: size 100, End
    // with -150 gives -50 and ERROR_NEGATIVE_SEEK.
    if (base + distance < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return false;
    }
    h->position = static_cast<uint64_t>(base + distance);
    if (newPosition) *newPosition = h->position;
    return true;
  }
  int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(h->fd, static_cast<off_t>(distance), whence);
  if (pos < 0) return Fail(errno == EINVAL ? EINVAL : errno);
  if (newPosition) *newPosition = static_cast<uint64_t>(pos);
  return true;
}

bool ReadDrive(DriveHandle h, void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!Valid(h)) return false;
  if (h->callbacks) {
    if (!h->callbacks->read) return Fail(EINVAL);
    // The callback reports its own count, and the position moves by it even when the call fails.
    bool ok = h->callbacks->read(h->position, buffer, length, done);
    h->position += *done;
    return ok;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  // Short reads and EINTR are retried until the length is done; a zero read at the end stops the
  // loop and returns true with fewer bytes.
  while (*done < length) {
    ssize_t n = ::read(h->fd, p + *done, length - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

bool WriteDrive(DriveHandle h, const void* data, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!Valid(h)) return false;
  if (h->callbacks) {
    if (!h->callbacks->write) return Fail(EROFS);
    bool ok = h->callbacks->write(h->position, data, length, done);
    h->position += *done;
    return ok;
  }
  auto* p = static_cast<const uint8_t*>(data);
  while (*done < length) {
    ssize_t n = ::write(h->fd, p + *done, length - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    // A write that makes no progress without an error stops the loop and returns true with the
    // count so far.
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

bool FlushDrive(DriveHandle h) {
  if (!Valid(h)) return false;
  // Callback devices have nothing to flush.
  if (h->callbacks) return true;
  if (::fsync(h->fd) != 0) return Fail(errno);
  return true;
}

bool WidenDriveCacheUnit(DriveHandle h, uint64_t reach) {
  // A second call on a widened handle returns false, so restoreUnit always holds the device's
  // original unit.
  if (!IsValidDrive(h) || h->callbacks || !h->isBlock || h->restoreUnit) return false;
  uint64_t size = 0;
  int current = 0;
  if (!SizeOf(h, &size) || ::ioctl(h->fd, BLKBSZGET, &current) != 0 || current < 512) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  int unit = current;
  // Doubles the unit up to 4096 and the page size, stopping at the first size whose whole units no
  // longer cover reach. Example: a 1,049,600-byte device with reach equal to its size goes from
  // 512 to 1024, because 2048-byte units would cover only 1,048,576 bytes.
  for (int u = current * 2; u <= 4096 && u <= page && size / u * u >= reach; u *= 2) unit = u;
  // Changing the unit claims the device for a moment, which fails while a file system holds it.
  if (unit == current || ::ioctl(h->fd, BLKBSZSET, &unit) != 0) return false;
  // A nonzero value marks the handle as widened and is what CloseDrive writes back.
  h->restoreUnit = current;
  return true;
}

bool GetDriveLength(DriveHandle h, uint64_t* out) { return Valid(h) && SizeOf(h, out); }

bool GetDriveGeometry(DriveHandle h, DriveGeometry* out) {
  if (!Valid(h)) return false;
  DriveGeometry g;
  if (!SizeOf(h, &g.diskSize)) return false;
  // A zero-length device, such as a drive with no media, is reported as not ready rather than
  // given zero cylinders.
  if (g.diskSize == 0) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  g.bytesPerSector = SectorSizeOf(h);
  // Disks report the translated geometry BIOSes use: 255 heads of 63 sectors.
  g.cylinders = g.diskSize / (static_cast<uint64_t>(g.bytesPerSector) * g.sectorsPerTrack * g.tracksPerCylinder);
  uint32_t disk = 0, part = 0;
  g.mediaType = DriveMediaType::Fixed;
  DeviceTreeSnapshot snapshot;
  // Removable only when the block node maps to a disk that reports removable media; files and
  // callback devices stay Fixed.
  if (h->isBlock && GetDeviceNumberOfPath(h->path, &disk, &part)) {
    BlockDiskInfo info;
    if (FindBlockDisk(disk, &info) && info.removableMedia) g.mediaType = DriveMediaType::Removable;
  }
  *out = g;
  return true;
}

bool GetDriveLayout(DriveHandle h, formats::DriveLayout* out) {
  if (!Valid(h)) return false;
  uint64_t size = 0;
  if (!SizeOf(h, &size)) return false;
  if (!formats::ReadDriveLayout(Reader(h), size, SectorSizeOf(h), out)) {
    // A zero-length device reports not ready; anything else that fails to parse is a read fault.
    SetLastError(size ? ERROR_READ_FAULT : ERROR_NOT_READY);
    return false;
  }
  return true;
}

bool CreateDriveTable(DriveHandle h, const formats::DriveLayout& disk) {
  if (!Valid(h)) return false;
  uint64_t size = 0;
  if (!SizeOf(h, &size)) return false;
  // Cleared so that a failure the writer leaves without an errno is reported as EINVAL instead of
  // a stale code.
  errno = 0;
  if (!formats::WriteEmptyTable(Reader(h), Writer(h), size, SectorSizeOf(h), 63, disk))
    return Fail(errno ? errno : EINVAL);
  // The new table is flushed before success is returned, so the re-read that follows sees it.
  return FlushDrive(h);
}

bool SetDriveLayout(DriveHandle h, const formats::DriveLayout& layout) {
  if (!Valid(h)) return false;
  uint64_t size = 0;
  if (!SizeOf(h, &size)) return false;
  errno = 0;
  if (!formats::WriteDriveLayout(Reader(h), Writer(h), size, SectorSizeOf(h), 63, layout))
    return Fail(errno ? errno : EINVAL);
  return FlushDrive(h);
}

bool UpdateDriveProperties(DriveHandle h) {
  if (!Valid(h)) return false;
  // Files and callback devices have no kernel table to re-read, so they succeed at once.
  if (!h->isBlock) return true;
  ::fsync(h->fd);
  // Devices without partition support (a loop device without scanning) have nothing to re-read;
  // a loop device gets stand-ins for its partitions instead.
  if (::ioctl(h->fd, BLKRRPART) != 0) {
    if (errno != EINVAL) return Fail(errno);
    formats::DriveLayout layout;
    if (GetDriveLayout(h, &layout)) SyncLoopPartitions(h->path, layout);
  }
  return true;
}

namespace {

// Block nodes are compared by device number, so two paths to the same node match. Plain string
// equality is used when either stat fails or either path is not a block node.
bool SameNode(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) ? sa.st_rdev == sb.st_rdev : a == b;
}

// Nodes of the partitions of a whole disk (stand-ins included); none for a partition.
std::vector<std::string> PartitionNodes(const std::string& diskPath) {
  std::vector<std::string> out;
  DeviceTreeSnapshot snapshot;
  uint32_t disk = 0, partition = 0;
  // A partition, or a path with no device number, gets an empty list.
  if (!GetDeviceNumberOfPath(diskPath, &disk, &partition) || partition != 0) return out;
  for (const auto& v : EnumerateBlockVolumes())
    if (v.diskNumber == disk && !SameNode(v.devicePath, diskPath)) out.push_back(v.devicePath);
  return out;
}

// Whether the node is a whole disk, one that carries a file system without a table included.
bool IsWholeDiskNode(const std::string& path) {
  uint32_t disk = 0, partition = 0;
  BlockDiskInfo info;
  return GetDeviceNumberOfPath(path, &disk, &partition) && FindBlockDisk(disk, &info) &&
         SameNode(info.devicePath, path);
}

}  // namespace

bool LockDrive(DriveHandle h) {
  if (!Valid(h)) return false;
  if (!h->isBlock) return true;
  // The file systems of a disk, on its partitions or over the whole device without a table: a
  // reading lock of the whole disk lives with them (the job takes the letters away only after it
  // holds the disk), a writing lock does not. Their user-space drivers come with the mount; any
  // other process on the disk or a partition denies the lock.
  const bool write = (h->flags & O_ACCMODE) != O_RDONLY;
  const bool wholeDisk = IsWholeDiskNode(h->path);
  const bool ownMounted = !MountsOfDevice(h->path).empty();
  // Otherwise a mounted file system gives way unless it is busy, as a volume lock does.
  if (ownMounted && (write || !wholeDisk) && !UnmountDevice(h->path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const bool bearOwnMount = ownMounted && !write && wholeDisk;
  std::vector<DeviceHolder> holders;
  FindDeviceHolders(h->path, 2000, &holders);
  for (const auto& holder : holders)
    if (!bearOwnMount || holder.processId == 0 || !IsFuseDriverProcess(holder.processId)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  bool mountBorne = bearOwnMount;
  for (const auto& node : PartitionNodes(h->path)) {
    const auto mounts = MountsOfDevice(node);
    // A writing lock of a whole disk is refused while any of its partitions is mounted.
    if (!mounts.empty() && write) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    // Records that some mount stays in place, which allows the EBUSY case below to succeed for a
    // reading lock.
    mountBorne |= !mounts.empty();
    FindDeviceHolders(node, 2000, &holders);
    for (const auto& holder : holders)
      if (holder.processId == 0 || mounts.empty() || !IsFuseDriverProcess(holder.processId)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
  }
  // The exclusive reopen fails with EBUSY while anyone else has the node open.
  int fd = ::open(h->path.c_str(), h->flags | O_EXCL);
  if (fd < 0) {
    // The kernel keeps a disk with a mounted partition from any exclusive open; the reading lock
    // goes on with the handle it has.
    if (errno == EBUSY && mountBorne && !write) return true;
    SetLastError(errno == EBUSY ? ERROR_ACCESS_DENIED : WindowsErrorFromErrno(errno));
    return false;
  }
  // The current position is carried over to the exclusive descriptor, so reads and writes go on
  // where they were; the old descriptor is closed.
  off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
  ::close(h->fd);
  h->fd = fd;
  ::lseek(h->fd, pos, SEEK_SET);
  return true;
}

bool DismountDrive(DriveHandle h) {
  if (!Valid(h)) return false;
  if (!h->isBlock) return true;
  // Files have nothing mounted from them, so they succeed without doing anything.
  return UnmountDevice(h->path);
}

bool GetDriveDeviceNumber(DriveHandle h, uint32_t* disk, uint32_t* partition) {
  if (!Valid(h)) return false;
  // Image files and callback devices have no disk number, so this reports ERROR_INVALID_FUNCTION.
  if (!GetDeviceNumberOfPath(h->path, disk, partition)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  return true;
}

}  // namespace platform
