#include "disk/ntfs_volume_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/last_error.h"

// The library's headers choose the system headers they need by these.
#define HAVE_STDINT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_TIME_H 1
#define HAVE_STDARG_H 1
#define HAVE_STDDEF_H 1
#define HAVE_ENDIAN_H 1
#define HAVE_BYTESWAP_H 1
extern "C" {
#include <ntfs-3g/types.h>
// types.h first
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/volume.h>
}
// The library's own, which would stand in for the standard ones.
#undef min
#undef max

namespace {

// Reservation step. For a 200 MiB allocation, the data is truncated solid to 64, 128, 192 and then
// 200 MiB.
constexpr uint64_t kReservePiece = 64u << 20;

bool Fail(uint32_t error) {
  platform::SetLastError(error);
  return false;
}

// The library's failure as the last error.
bool FailFromErrno() { return Fail(platform::WindowsErrorFromErrno(errno ? errno : EIO)); }

// The failures of a file's creation, which give no file number.
int NoFile(uint32_t error) {
  Fail(error);
  return -1;
}
// The -1 result of CreateFile, which is never a valid index into the file list.
int NoFileFromErrno() {
  FailFromErrno();
  return -1;
}

// The drive's failure as the library's errno.
int ErrnoOfLastError() {
  const uint32_t error = platform::GetLastError();
  // Only the two disk-full errors become ENOSPC; every other drive error becomes EIO.
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EIO;
}

// The drive handle given to ntfs_device_alloc in Open, read back from the device's private
// pointer.
platform::DriveHandle DriveOf(ntfs_device* dev) { return static_cast<platform::DriveHandle>(dev->d_private); }

// The library reaches the device through these, on the caller's open drive.
int DeviceOpen(ntfs_device* dev, int) {
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  NDevSetOpen(dev);
  return 0;
}

int DeviceClose(ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}

s64 DeviceSeek(ntfs_device* dev, s64 offset, int whence) {
  const platform::SeekOrigin origin = whence == SEEK_CUR   ? platform::SeekOrigin::Current
                                      : whence == SEEK_END ? platform::SeekOrigin::End
                                                           : platform::SeekOrigin::Begin;
  uint64_t position = 0;
  if (!platform::SetDrivePointer(DriveOf(dev), offset, origin, &position)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<s64>(position);
}

s64 DeviceRead(ntfs_device* dev, void* buffer, s64 count) {
  uint32_t done = 0;
  // The count passed on is 32-bit, so one call moves at most 1 GiB. The number of bytes actually
  // done is returned.
  if (!platform::ReadDrive(DriveOf(dev), buffer, static_cast<uint32_t>(std::min<s64>(count, 1 << 30)), &done)) {
    errno = EIO;
    return -1;
  }
  return done;
}

s64 DeviceWrite(ntfs_device* dev, const void* buffer, s64 count) {
  uint32_t done = 0;
  // The device is marked dirty before the write, even if the write fails. Only a successful
  // DeviceSync clears the mark.
  NDevSetDirty(dev);
  if (!platform::WriteDrive(DriveOf(dev), buffer, static_cast<uint32_t>(std::min<s64>(count, 1 << 30)), &done)) {
    errno = ErrnoOfLastError();
    return -1;
  }
  return done;
}

s64 DevicePread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  // ReadDriveBytes and WriteDriveBytes either move the whole range or fail, so success reports the
  // full count.
  if (!ReadDriveBytes(DriveOf(dev), static_cast<uint64_t>(offset), buffer, static_cast<size_t>(count))) {
    errno = EIO;
    return -1;
  }
  return count;
}

s64 DevicePwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
  NDevSetDirty(dev);
  if (!WriteDriveBytes(DriveOf(dev), static_cast<uint64_t>(offset), buffer, static_cast<size_t>(count))) {
    errno = ErrnoOfLastError();
    return -1;
  }
  return count;
}

int DeviceSync(ntfs_device* dev) {
  if (!platform::FlushDrive(DriveOf(dev))) {
    errno = ErrnoOfLastError();
    return -1;
  }
  NDevClearDirty(dev);
  return 0;
}

// Neither is needed to write a volume: the library goes on without them.
int DeviceStat(ntfs_device*, struct stat*) {
  errno = EOPNOTSUPP;
  return -1;
}

int DeviceIoctl(ntfs_device*, unsigned long, void*) {
  errno = EOPNOTSUPP;
  return -1;
}

// Positional initialization: the order must follow the fields of ntfs_device_operations.
ntfs_device_operations g_driveOperations = {DeviceOpen,  DeviceClose,  DeviceSeek, DeviceRead, DeviceWrite,
                                            DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl};

// A name as the volume keeps it: UTF-16 units in little-endian order.
std::vector<ntfschar> VolumeName(const std::u16string& name) {
  std::vector<ntfschar> out;
  for (char16_t c : name) out.push_back(cpu_to_le16(static_cast<u16>(c)));
  return out;
}

// Inode closes its record when it leaves scope. release() hands the record on, to the file list or
// to an explicit close.
struct InodeCloser {
  void operator()(ntfs_inode* ni) const {
    if (ni) ntfs_inode_close(ni);
  }
};
using Inode = std::unique_ptr<ntfs_inode, InodeCloser>;

}  // namespace

// The id that CreateFile returns is an index into files. Entries are never removed, and a closed
// one keeps null data, so ids stay stable. Once failed is set, every later create is refused.
struct NtfsVolumeWriter::State {
  platform::DriveHandle drive = nullptr;
  ntfs_volume* volume = nullptr;
  std::map<std::u16string, u64> folders;  // record numbers of the folders met, by path below the root
  struct File {
    ntfs_inode* inode = nullptr;
    ntfs_attr* data = nullptr;
    uint64_t end = 0;  // bytes written up to
  };
  std::vector<File> files;
  bool failed = false;

  // The open folder that holds a path's last part, and that part; null with the last error set.
  Inode OpenParent(const std::u16string& path, std::u16string* name) {
    const std::vector<std::u16string> parts = VolumePathParts(path);
    // An empty path, or a last part over 255 units, is refused before the volume is touched.
    if (parts.empty() || parts.back().size() > 255) {
      Fail(ERROR_INVALID_NAME);
      return nullptr;
    }
    u64 folder = FILE_root;
    std::u16string at;
    // Walks every part except the last. For the parts a, b, c.txt, it resolves and caches the keys
    // "\a" and "\a\b", and returns the folder for "\a\b" with name c.txt.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      at += u'\\';
      at += parts[i];
      auto known = folders.find(at);
      // A cached folder skips the open and the lookup; only this writer adds folders to the cache.
      if (known != folders.end()) {
        folder = known->second;
        continue;
      }
      Inode parent(ntfs_inode_open(volume, folder));
      if (!parent) {
        FailFromErrno();
        return nullptr;
      }
      const std::vector<ntfschar> unit = VolumeName(parts[i]);
      const u64 found =
          unit.size() > 255 ? static_cast<u64>(-1) : ntfs_inode_lookup_by_name(parent.get(), unit.data(), unit.size());
      if (found == static_cast<u64>(-1)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return nullptr;
      }
      Inode child(ntfs_inode_open(volume, MREF(found)));
      if (!child) {
        FailFromErrno();
        return nullptr;
      }
      if (!(child->mrec->flags & MFT_RECORD_IS_DIRECTORY)) {
        Fail(ERROR_PATH_NOT_FOUND);
        return nullptr;
      }
      // The volume's own files are not written into.
      if (MREF(found) < FILE_first_user) {
        Fail(ERROR_ACCESS_DENIED);
        return nullptr;
      }
      folder = MREF(found);
      folders[at] = folder;
    }
    // The last folder is opened by its record number, whether that came from the cache or from the
    // walk.
    Inode parent(ntfs_inode_open(volume, folder));
    if (!parent) FailFromErrno();
    *name = parts.back();
    return parent;
  }
};

NtfsVolumeWriter::NtfsVolumeWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

NtfsVolumeWriter::~NtfsVolumeWriter() {
  // Nothing is left to release after Finish, which clears volume. Otherwise the open attributes
  // and records are closed and the volume is unmounted with the force flag.
  if (!state_->volume) return;
  for (auto& file : state_->files) {
    if (file.data) ntfs_attr_close(file.data);
    if (file.inode) ntfs_inode_close(file.inode);
  }
  ntfs_umount(state_->volume, TRUE);
}

std::unique_ptr<NtfsVolumeWriter> NtfsVolumeWriter::Open(platform::DriveHandle drive) {
  // The drive handle becomes the device's private pointer, which is how the callbacks reach it.
  ntfs_device* dev = ntfs_device_alloc("zz-volume", 0, &g_driveOperations, drive);
  if (!dev) {
    FailFromErrno();
    return nullptr;
  }
  // errno is cleared so that a mount failing without setting it can be told apart. That case, and
  // EINVAL, are reported as an unrecognized volume.
  errno = 0;
  ntfs_volume* volume = ntfs_device_mount(dev, NTFS_MNT_NONE);
  if (!volume) {
    const int error = errno;
    ntfs_device_free(dev);
    Fail(error == EINVAL || error == 0 ? ERROR_UNRECOGNIZED_VOLUME : platform::WindowsErrorFromErrno(error));
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->drive = drive;
  state->volume = volume;
  return std::unique_ptr<NtfsVolumeWriter>(new NtfsVolumeWriter(std::move(state)));
}

bool NtfsVolumeWriter::CreateFolder(const std::u16string& path) {
  State& s = *state_;
  std::u16string name;
  if (s.failed) return Fail(ERROR_WRITE_FAULT);
  Inode parent = s.OpenParent(path, &name);
  if (!parent) return false;
  const std::vector<ntfschar> unit = VolumeName(name);
  // Any existing entry with that name, file or folder, refuses the create.
  if (ntfs_inode_lookup_by_name(parent.get(), unit.data(), unit.size()) != static_cast<u64>(-1))
    return Fail(ERROR_ALREADY_EXISTS);
  Inode folder(ntfs_create(parent.get(), const_cpu_to_le32(0), unit.data(), static_cast<u8>(unit.size()), S_IFDIR));
  if (!folder) return FailFromErrno();
  std::u16string key;
  // The key is built the same way as in OpenParent, so later paths below this folder hit the
  // cache.
  for (const auto& part : VolumePathParts(path)) key += u'\\' + part;
  s.folders[key] = folder->mft_no;
  // A failed close fails the call, although the folder has already been created on the volume.
  if (ntfs_inode_close(folder.release())) return FailFromErrno();
  return true;
}

int NtfsVolumeWriter::CreateFile(const std::u16string& path, uint64_t allocation, bool createNew) {
  State& s = *state_;
  std::u16string name;
  if (s.failed) return NoFile(ERROR_WRITE_FAULT);
  Inode parent = s.OpenParent(path, &name);
  if (!parent) return -1;
  const std::vector<ntfschar> unit = VolumeName(name);
  const u64 found = ntfs_inode_lookup_by_name(parent.get(), unit.data(), unit.size());
  Inode inode;
  if (found != static_cast<u64>(-1)) {
    // An existing name is refused when createNew is set. Otherwise it is reopened, unless it is
    // one of the volume's own records or a folder.
    if (createNew) return NoFile(ERROR_FILE_EXISTS);
    if (MREF(found) < FILE_first_user) return NoFile(ERROR_ACCESS_DENIED);
    inode.reset(ntfs_inode_open(s.volume, MREF(found)));
    if (!inode) return NoFileFromErrno();
    if (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) return NoFile(ERROR_ACCESS_DENIED);
  } else {
    inode.reset(ntfs_create(parent.get(), const_cpu_to_le32(0), unit.data(), static_cast<u8>(unit.size()), S_IFREG));
    if (!inode) return NoFileFromErrno();
  }
  ntfs_attr* data = ntfs_attr_open(inode.get(), AT_DATA, AT_UNNAMED, 0);
  if (!data) return NoFileFromErrno();
  // The room made before the writes, so the run list is made a few times rather than grown with
  // every write; in pieces, as the library's allocator refuses some large requests that fit in several.
  bool reserved = !ntfs_attr_truncate(data, 0);
  for (uint64_t made = 0; reserved && made < allocation;) {
    made = std::min(allocation, made + kReservePiece);
    reserved = !ntfs_attr_truncate_solid(data, static_cast<s64>(made));
  }
  // On failure the data is cut back to empty and the attribute is closed. The record is closed by
  // Inode's destructor, and errno is saved across that cleanup.
  if (!reserved) {
    const int error = errno;
    ntfs_attr_truncate(data, 0);
    ntfs_attr_close(data);
    errno = error;
    return NoFileFromErrno();
  }
  // The record is released from Inode so it stays open until CloseFile or Finish.
  s.files.push_back({inode.release(), data, 0});
  return static_cast<int>(s.files.size() - 1);
}

bool NtfsVolumeWriter::Write(int id, uint64_t position, const void* data, size_t count) {
  State& s = *state_;
  // An id out of range, or one already closed, gets ERROR_INVALID_HANDLE.
  if (id < 0 || static_cast<size_t>(id) >= s.files.size() || !s.files[id].data) return Fail(ERROR_INVALID_HANDLE);
  State::File& file = s.files[id];
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t at = position;
  while (count > 0) {
    errno = 0;
    const s64 done = ntfs_attr_pwrite(file.data, static_cast<s64>(at), static_cast<s64>(count), p);
    // Short writes are retried from where they stopped. A write that moves zero bytes or fewer
    // ends the loop with a failure.
    if (done <= 0) return FailFromErrno();
    p += done;
    at += static_cast<uint64_t>(done);
    count -= static_cast<size_t>(done);
  }
  // end is the highest byte reached, not a sum. Writing 100 bytes at 0 and then 10 at 50 leaves it
  // at 100.
  file.end = std::max(file.end, at);
  return true;
}

bool NtfsVolumeWriter::CloseFile(int id) {
  State& s = *state_;
  if (id < 0 || static_cast<size_t>(id) >= s.files.size() || !s.files[id].data) return Fail(ERROR_INVALID_HANDLE);
  State::File& file = s.files[id];
  // The size is cut only when it differs. For example, 64 MiB reserved with 1000 bytes written is
  // truncated to 1000.
  bool ok = file.data->data_size == static_cast<s64>(file.end) || !ntfs_attr_truncate(file.data, file.end);
  // The truncate's errno is kept because the closes below may change it. It is used only if errno
  // is 0 afterwards.
  const int error = errno;
  ntfs_attr_close(file.data);
  file.data = nullptr;
  // The record is closed even when the truncate failed, and both results count.
  ok = !ntfs_inode_close(file.inode) && ok;
  file.inode = nullptr;
  if (!ok) {
    if (errno == 0) errno = error;
    return FailFromErrno();
  }
  return true;
}

bool NtfsVolumeWriter::Finish() {
  State& s = *state_;
  if (!s.volume) return Fail(ERROR_INVALID_HANDLE);
  bool ok = !s.failed;
  for (size_t i = 0; i < s.files.size(); ++i)
    if (s.files[i].data) ok = CloseFile(static_cast<int>(i)) && ok;
  errno = 0;
  // A normal, not forced, unmount. volume and failed are set whatever the result, so the
  // destructor does nothing and later creates are refused.
  const bool released = ntfs_umount(s.volume, FALSE) == 0;
  const int error = errno;
  s.volume = nullptr;
  s.failed = true;
  if (!released) {
    errno = error;
    return FailFromErrno();
  }
  // The drive is flushed only after a successful unmount. The result is false if any close failed
  // or the writer had already failed.
  return platform::FlushDrive(s.drive) && ok;
}
