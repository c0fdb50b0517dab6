/*
 * Implements the file layer on Linux. Each call turns a program path into a host path with
 * ResolvedPath::Find, does the work with POSIX calls, and maps errno to a Windows last error
 * through SetErrnoError or SetLastErrorFromErrno. File owns one descriptor, fd_; Close sets it to
 * -1, so the destructor never closes it a second time. Windows attribute bits are kept in one of
 * three places: a FAT ioctl, an NTFS extended attribute, or, for FAT served by a user-space
 * driver, by running mattrib against the device found through the mount table and /proc. Elsewhere
 * only read-only is kept, as the write permission bits. Where a fusefat mount would break when a
 * file is emptied while open, the file is truncated by path first.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/child_process.h"
#include "platform/fuse_driver.h"
#include "platform/host_files.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/random.h"
#include "platform/resolved_path.h"
#include "platform/text_encoding.h"
#include "platform/volume_namespace.h"
#include "platform/volume_probe.h"

namespace platform {

namespace {

// Attribute bits that FAT and NTFS keep for us.
constexpr uint32_t kKeptBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// ReadKeptBits and SetKeptBits read this attribute as exactly four bytes, most significant byte
// first. A value of any other length counts as absent.
constexpr const char* kNtfsAttributeName = "system.ntfs_attrib_be";

// Examples: "/a/b" gives "/a", "/a" gives "/", and "name" (no slash) gives ".". Only the part
// after the last slash is cut off, so "/a/" gives "/a".
std::string Parent(const std::string& host) {
  size_t slash = host.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

// ENOENT means a missing file when its folder exists, a missing path otherwise.
void SetErrnoError(int e, const std::string& host) {
  // The parent test uses stat, so a parent that is a link to a folder counts as a folder. Example:
  // for "/x/y/f", ENOENT with "/x/y" present gives ERROR_FILE_NOT_FOUND; with "/x/y" missing it
  // gives ERROR_PATH_NOT_FOUND.
  if (e == ENOENT) {
    struct stat st;
    bool parentIsFolder = stat(Parent(host).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    SetLastError(parentIsFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return;
  }
  SetLastErrorFromErrno(e);
}

// lstat describes a link itself and not its target. This is why GetPathInfo, RemoveFile and
// RemoveFolder see links as links. When lstat fails, the last error comes from SetErrnoError on
// the resolved host path.
bool FindAndStat(const char16_t* path, ResolvedPath* at, struct stat* lst) {
  if (!at->Find(path)) return false;
  if (lstat(at->path().c_str(), lst) != 0) {
    SetErrnoError(errno, at->path());
    return false;
  }
  return true;
}

// Whether a link points to a folder, looked up as the files' own opens look it up.
bool PointsToFolder(const char16_t* path) {
  // A dangling link, or a lookup that fails, gives false. GetPathInfo and ListFolder then report
  // such a link without FILE_ATTRIBUTE_DIRECTORY, and RemoveFolder refuses it with
  // ERROR_DIRECTORY.
  ResolvedPath at;
  struct stat st;
  return at.Find(path) && at.Stat(&st) && S_ISDIR(st.st_mode);
}

// Worked example: tv_sec 0 with tv_nsec 500 becomes (0 + 11644473600) * 10000000 + 5 =
// 116444736000000005. Times before 1601 clamp to 0.
uint64_t FileTime(const struct timespec& t) {
  const int64_t kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
  int64_t secs = static_cast<int64_t>(t.tv_sec) + kEpochDelta;
  if (secs < 0) return 0;
  return static_cast<uint64_t>(secs) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// O_PATH | O_NOFOLLOW examines the entry itself, even a link, without opening its contents. Any
// failure counts as not FAT, and the caller then tries the other ways of keeping bits.
bool OnFat(const std::string& host) {
  const int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct statfs fs;
  const bool fat = fstatfs(fd, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
  close(fd);
  return fat;
}

// Declared ahead of its definition because FatBehindUserSpaceDriver calls it.
bool MountHolding(const std::string& host, MountEntry* out);

// The fields of a process's NUL-separated /proc file.
std::vector<std::string> ProcFields(int pid, const char* name) {
  // Example: the bytes "a\0\0b" give {"a", "", "b"}. Empty fields between two NULs are kept, and a
  // last field with no closing NUL is still added. The result is an empty vector when the file
  // cannot be opened.
  std::vector<std::string> fields;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/" + name).c_str(), "re");
  if (!f) return fields;
  std::string field;
  for (int c = fgetc(f); c != EOF; c = fgetc(f)) {
    if (c != 0) {
      field += static_cast<char>(c);
      continue;
    }
    fields.push_back(field);
    field.clear();
  }
  fclose(f);
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// Whether the process runs as root alone (real, effective, saved and file system ids): what a
// process of fewer rights says is never acted on as root.
bool RunsAsRoot(int pid) {
  // Only a line that starts with "Uid:" and has four numbers matches. If several match, the last
  // one decides. A missing file or no matching line gives false.
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (!f) return false;
  char line[256];
  bool root = false;
  while (fgets(line, sizeof line, f)) {
    unsigned ids[4];
    if (sscanf(line, "Uid: %u %u %u %u", &ids[0], &ids[1], &ids[2], &ids[3]) == 4)
      root = ids[0] == 0 && ids[1] == 0 && ids[2] == 0 && ids[3] == 0;
  }
  fclose(f);
  return root;
}

// The device (or image file) that a user-space driver serves at `mountPoint` where the mount list
// names none (a mount this process did not make): the FAT volume that a driver run by root holds
// open, where its arguments name that mount point. The kernel says which file the driver holds.
bool DeviceOfForeignUserSpaceMount(const std::string& mountPoint, std::string* device) {
  // Entries of /proc that are not whole positive numbers are skipped. So are this process, any
  // process not running fully as root, and any that IsFuseDriverProcess rejects.
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (struct dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid() || !RunsAsRoot(pid) || !IsFuseDriverProcess(pid)) continue;
    std::error_code ec;
    bool serves = false;
    // Each absolute argument is made canonical and compared with the mount point. One match is
    // enough; a canonicalisation error rejects that argument.
    for (const std::string& argument : ProcFields(pid, "cmdline"))
      serves |= !argument.empty() && argument[0] == '/' &&
                std::filesystem::weakly_canonical(argument, ec).string() == mountPoint && !ec;
    if (!serves) continue;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // stat follows each /proc descriptor link to the file it holds. Only block devices and regular
    // files go on, so sockets, pipes and the like are skipped.
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      struct stat st;
      if (stat(fd.path().c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) continue;
      // The path the kernel gives must be absolute and must probe as FAT or FAT32. The first such
      // descriptor ends both loops.
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      VolumeProbe probe;
      if (ec || target.empty() || target[0] != '/' || !ProbeVolume(target, &probe) ||
          (probe.fileSystem != "FAT32" && probe.fileSystem != "FAT"))
        continue;
      *device = target;
      found = true;
      break;
    }
    if (found) break;
  }
  closedir(proc);
  return found;
}

// The device and the path inside it of a file on FAT that a user-space driver serves: the driver
// keeps no attributes, so they are set in the volume's own directory entry.
bool FatBehindUserSpaceDriver(const std::string& host, std::string* device, std::string* inside) {
  // The file system type of the host path is compared with this constant. Anything else returns
  // false before any mount lookup.
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fs;
  std::string mountPoint;
  if (statfs(host.c_str(), &fs) != 0 || fs.f_type != kFuseMagic) return false;
  // When DeviceOfHostPath yields no device and mount point, the mount holding the path is used
  // instead. Its device is then searched for among root-run driver processes.
  if (!DeviceOfHostPath(host, device, &mountPoint)) {
    // A mount another process made: its entry names the driver, not the device.
    MountEntry mount;
    if (!MountHolding(host, &mount) || !DeviceOfForeignUserSpaceMount(mount.mountPoint, device)) return false;
    mountPoint = mount.mountPoint;
  }
  VolumeProbe probe;
  if (!ProbeVolume(*device, &probe) || (probe.fileSystem != "FAT32" && probe.fileSystem != "FAT")) return false;
  std::error_code ec;
  // Example: mount point "/mnt/usb" and full path "/mnt/usb/DIR/F.TXT" give inside "/DIR/F.TXT".
  // The mount point itself gives "", which becomes "/".
  const std::string full = std::filesystem::weakly_canonical(host, ec).string();
  if (ec || full.compare(0, mountPoint.size(), mountPoint) != 0) return false;
  *inside = full.substr(mountPoint.size());
  if (inside->empty() || (*inside)[0] != '/') *inside = "/" + *inside;
  return true;
}

// The mount that holds a host path; false when none does.
bool MountHolding(const std::string& host, MountEntry* out) {
  // A failing canonicalisation gives false. "/" contains every path. Otherwise the path must equal
  // the mount point or continue it after a '/'. So "/mnt/usbx" is not inside "/mnt/usb", and of
  // "/", "/mnt" and "/mnt/usb" the longest match, "/mnt/usb", wins for "/mnt/usb/a".
  std::error_code ec;
  const std::string full = std::filesystem::weakly_canonical(host, ec).string();
  if (ec) return false;
  bool found = false;
  for (const auto& m : ReadMountTable()) {
    const std::string& mp = m.mountPoint;
    const bool inside = full == mp || mp == "/" ||
                        (full.size() > mp.size() && full.compare(0, mp.size(), mp) == 0 && full[mp.size()] == '/');
    // The last of equally deep mounts is the one on top.
    if (inside && (!found || mp.size() >= out->mountPoint.size())) {
      *out = m;
      found = true;
    }
  }
  return found;
}

// Sets the kept bits of the entry with mtools, once the driver has written out what it holds of
// the file (it reads the entry back from the volume).
bool SetFatEntryAttributes(const std::string& host, const std::string& device, const std::string& inside,
                           uint32_t want) {
  // O_NONBLOCK keeps the open from waiting, and O_NOFOLLOW refuses a link. The file is opened only
  // so that fsync pushes the driver's state first.
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    SetErrnoError(errno, host);
    return false;
  }
  fsync(fd);
  close(fd);
  // The command runs through env, so the locale and MTOOLS_SKIP_CHECK are set for the child alone.
  // Example: want = READONLY | ARCHIVE adds "+r", "-h", "-s", "+a", then "::/DIR/F.TXT". Every bit
  // is always named, so bits not wanted are cleared.
  std::vector<std::string> args = {"LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", "/usr/bin/mattrib", "-i", device};
  const std::pair<uint32_t, const char*> bits[] = {{FILE_ATTRIBUTE_READONLY, "r"},
                                                   {FILE_ATTRIBUTE_HIDDEN, "h"},
                                                   {FILE_ATTRIBUTE_SYSTEM, "s"},
                                                   {FILE_ATTRIBUTE_ARCHIVE, "a"}};
  for (const auto& [bit, letter] : bits) args.push_back(std::string(want & bit ? "+" : "-") + letter);
  args.push_back("::" + inside);
  auto child = ChildProcess::StartWithOutput("/usr/bin/env", args);
  if (!child) return false;
  std::string output;
  // The output is read until ReadOutput returns false, before the exit status is taken.
  while (child->ReadOutput(&output, 1000)) {
  }
  // Any nonzero exit becomes ERROR_ACCESS_DENIED. A child that cannot be started returns false
  // without this function setting a last error.
  if (child->Wait() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// The kept bits of the entry as mtools reads them from the volume ("  A  SHR     ::/path").
bool ReadFatEntryAttributes(const std::string& device, const std::string& inside, uint32_t* bits) {
  auto child = ChildProcess::StartWithOutput(
      "/usr/bin/env", {"LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1", "/usr/bin/mattrib", "-i", device, "::" + inside});
  if (!child) return false;
  std::string output;
  while (child->ReadOutput(&output, 1000)) {
  }
  // Everything before "::" is the flag column. In the example "  A  SHR     ::/path", that column
  // holds A, S, H and R, so all four kept bits are set. Only upper-case letters are looked for.
  const size_t name = output.find("::");
  if (child->Wait() != 0 || name == std::string::npos) return false;
  const std::string flags = output.substr(0, name);
  *bits = 0;
  const std::pair<char, uint32_t> letters[] = {{'R', FILE_ATTRIBUTE_READONLY},
                                               {'H', FILE_ATTRIBUTE_HIDDEN},
                                               {'S', FILE_ATTRIBUTE_SYSTEM},
                                               {'A', FILE_ATTRIBUTE_ARCHIVE}};
  for (const auto& [letter, bit] : letters)
    if (flags.find(letter) != std::string::npos) *bits |= bit;
  return true;
}

// The FAT or NTFS attribute bits of a file or folder, when its file system keeps them.
bool ReadKeptBits(const std::string& host, uint32_t* bits) {
  // Kernel FAT answers through the attribute ioctl, masked to the kept bits. Any other file system
  // is asked for the 4-byte NTFS attribute. An attribute that is missing or has another size gives
  // false, and AttributesOf then falls back to the permission bits.
  if (OnFat(host)) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    uint32_t a = 0;
    bool ok = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a) == 0;
    close(fd);
    if (ok) *bits = a & kKeptBits;
    return ok;
  }
  uint8_t be[4];
  if (lgetxattr(host.c_str(), kNtfsAttributeName, be, sizeof be) == 4) {
    *bits = (static_cast<uint32_t>(be[0]) << 24 | static_cast<uint32_t>(be[1]) << 16 |
             static_cast<uint32_t>(be[2]) << 8 | be[3]) &
            kKeptBits;
    return true;
  }
  return false;
}

// `linkToFolder`: whether the entry, when it is a link, points to a folder.
uint32_t AttributesOf(const std::string& host, const struct stat& lst, bool linkToFolder) {
  // A link gets only the reparse bit, plus DIRECTORY when it points to a folder. Its own kept bits
  // are never read.
  if (S_ISLNK(lst.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT | (linkToFolder ? FILE_ATTRIBUTE_DIRECTORY : 0);
  uint32_t a = 0;
  bool dir = S_ISDIR(lst.st_mode);
  if (dir) a |= FILE_ATTRIBUTE_DIRECTORY;
  uint32_t kept = 0;
  // Kept bits are read only for regular files and folders. A file without them counts as read-only
  // when its owner cannot write it.
  if ((S_ISREG(lst.st_mode) || dir) && ReadKeptBits(host, &kept)) {
    a |= kept;
  } else if (!dir && !(lst.st_mode & S_IWUSR)) {
    a |= FILE_ATTRIBUTE_READONLY;
  }
  // Examples on a file system that keeps no bits: a file with mode 0444 gives READONLY (0x1), one
  // with 0644 gives NORMAL (0x80), and a folder gives DIRECTORY (0x10).
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

// Size is 0 for anything that is not a regular file. creationTime starts as the last write time
// and is replaced only when statx reports a birth time for the entry; statx does not follow links
// here.
PathInfo InfoOf(const std::string& host, const struct stat& lst, bool linkToFolder) {
  PathInfo info;
  info.attributes = AttributesOf(host, lst, linkToFolder);
  info.size = S_ISREG(lst.st_mode) ? static_cast<uint64_t>(lst.st_size) : 0;
  info.lastWriteTime = FileTime(lst.st_mtim);
  info.creationTime = info.lastWriteTime;
  struct statx sx;
  if (statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec birth = {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    info.creationTime = FileTime(birth);
  }
  return info;
}

// fusefat frees the clusters of a file emptied while it is open (O_TRUNC, ftruncate to 0) but keeps
// them in the entry and the handle: the next file gets them too, the FATs end corrupt and a later
// rename over the file loops for ever. A file emptied by path before it is opened stays sound.
bool BehindFusefat(const std::string& host) {
  // Two checks must pass: the file system type must be FUSE, and the mount holding the path must
  // have the type "fuse.fusefat".
  struct statfs fs;
  if (statfs(host.c_str(), &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC) return false;
  MountEntry mount;
  return MountHolding(host, &mount) && mount.fsType == "fuse.fusefat";
}

// Empties an existing file by path where opening it with O_TRUNC would break the volume; false
// (errno set) when it cannot. `*truncated` tells the caller to open without O_TRUNC.
bool EmptyBeforeOpening(const std::string& host, bool* truncated) {
  *truncated = false;
  struct stat st;
  if (lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !BehindFusefat(host)) return true;
  if (truncate(host.c_str(), 0) != 0) return false;
  *truncated = true;
  return true;
}

// The target is created with the source's permission bits and filled in 64 KiB steps, retrying
// reads and writes that EINTR interrupts. After any failure the target is unlinked, whether or not
// it existed before.
bool CopyFileData(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    SetErrnoError(errno, from);
    return false;
  }
  struct stat st;
  fstat(in, &st);
  bool truncated = false;
  int out = -1;
  // When EmptyBeforeOpening fails, out stays -1 and the errno left by truncate is reported for the
  // target.
  if (EmptyBeforeOpening(to, &truncated))
    out = open(to.c_str(), O_WRONLY | O_CREAT | (truncated ? 0 : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    SetErrnoError(e, to);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) {
        SetLastErrorFromErrno(errno);
        ok = false;
      }
      break;
    }
    for (ssize_t w = 0; w < n;) {
      ssize_t m = write(out, buf + w, static_cast<size_t>(n - w));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) {
        SetLastErrorFromErrno(errno);
        ok = false;
        break;
      }
      w += m;
    }
    if (!ok) break;
  }
  close(in);
  // A failing close of the target counts only when nothing failed before, so an earlier error
  // stays the one reported.
  if (close(out) != 0 && ok) {
    SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (!ok) unlink(to.c_str());
  return ok;
}

// Makes the file at `at` or nothing: an entry of any kind at the name (a folder, a FIFO, a link,
// dangling or not) fails the open, so nothing is looked at first and the descriptor is the regular
// file just made. -1 with the last error set (ERROR_FILE_EXISTS where the name is taken).
int CreateExclusively(const ResolvedPath& at, int flags, mode_t mode) {
  // EINTR is retried. Success sets ERROR_SUCCESS, as Open does for the other dispositions, so no
  // earlier value of the last error is left behind.
  int fd;
  do {
    fd = at.Open(flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST)
      SetLastError(ERROR_FILE_EXISTS);
    else
      SetErrnoError(errno, at.path());
    return -1;
  }
  SetLastError(ERROR_SUCCESS);
  return fd;
}

}  // namespace

// ---- File ----

std::unique_ptr<File> File::Open(const char16_t* path, uint32_t access, uint32_t share, CreateDisposition disposition) {
  ResolvedPath at;
  if (!at.Find(path)) return nullptr;
  // Write and read give O_RDWR, write alone gives O_WRONLY, and read alone or no access gives
  // O_RDONLY.
  bool wantWrite = access & kAccessWrite;
  int flags = O_CLOEXEC;
  flags |= wantWrite ? ((access & kAccessRead) ? O_RDWR : O_WRONLY) : O_RDONLY;
  // CreateNew skips the checks below: O_EXCL | O_NOFOLLOW in CreateExclusively already fails on
  // any entry with that name. The mode 0666 is further reduced by the process umask.
  if (disposition == CreateDisposition::CreateNew) {
    const int fd = CreateExclusively(at, flags, 0666);
    return fd < 0 ? nullptr : std::unique_ptr<File>(new File(fd));
  }
  struct stat before;
  // Whether the file existed is taken before opening. It decides three things: the folder refusal,
  // the fusefat truncation and the ERROR_ALREADY_EXISTS report.
  bool existed = at.Stat(&before);
  switch (disposition) {
    case CreateDisposition::CreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case CreateDisposition::OpenExisting:
      break;
    case CreateDisposition::OpenAlways:
      flags |= O_CREAT;
      break;
    case CreateDisposition::TruncateExisting:
      if (!wantWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  // Opening a folder with O_RDONLY succeeds on Linux. Folders are therefore refused here, before
  // any open.
  if (existed && S_ISDIR(before.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Only an existing file is truncated by path. Once EmptyBeforeOpening has emptied it, O_TRUNC is
  // dropped so the open does not empty it a second time.
  if (existed && (flags & O_TRUNC)) {
    bool truncated = false;
    if (!EmptyBeforeOpening(at.path(), &truncated)) {
      SetErrnoError(errno, at.path());
      return nullptr;
    }
    if (truncated) flags &= ~O_TRUNC;
  }
  int fd;
  do {
    fd = at.OpenFile(flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    // EISDIR arrives when a folder is opened for writing without the check above having seen it.
    if (e == EISDIR)
      SetLastError(ERROR_ACCESS_DENIED);
    else
      SetErrnoError(e, at.path());
    return nullptr;
  }
  // Example: OpenAlways on an existing file succeeds and still leaves ERROR_ALREADY_EXISTS, while
  // OpenExisting leaves ERROR_SUCCESS.
  bool reportExisting =
      existed && (disposition == CreateDisposition::CreateAlways || disposition == CreateDisposition::OpenAlways);
  SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return std::unique_ptr<File>(new File(fd));
}

std::unique_ptr<File> File::CreatePrivate(const char16_t* path) {
  // The file is write-only, mode 0600 (owner only), and created exclusively, so an existing name
  // or link fails with ERROR_FILE_EXISTS.
  ResolvedPath at;
  if (!at.Find(path)) return nullptr;
  const int fd = CreateExclusively(at, O_WRONLY, 0600);
  return fd < 0 ? nullptr : std::unique_ptr<File>(new File(fd));
}

std::unique_ptr<File> File::CreateUnnamed(const char16_t* folder) {
  // O_TMPFILE creates the file inside the folder with no name. The mode 0600 limits it to its
  // owner once GiveName gives it a name.
  ResolvedPath at;
  if (!at.Find(folder)) return nullptr;
  const int fd = at.Open(O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) {
    // File systems without unnamed files say so in several ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOSYS)
      SetLastError(ERROR_NOT_SUPPORTED);
    else
      SetErrnoError(errno, at.path());
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<File>(new File(fd));
}

bool File::GiveName(const char16_t* path) {
  ResolvedPath at;
  if (!at.Find(path)) return false;
  // The descriptor's own entry in /proc names the unnamed file; linkat gives it the new name, which
  // it never follows as a link.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // AT_SYMLINK_FOLLOW makes linkat take the open file that the /proc entry points to, and not the
  // /proc entry itself.
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.path().c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST)
    SetLastError(ERROR_ALREADY_EXISTS);
  else
    SetErrnoError(errno, at.path());
  return false;
}

bool File::TryLock() {
  // flock fails at once because of LOCK_NB, and contention maps to ERROR_SHARING_VIOLATION. The
  // lock goes away when this descriptor is closed.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : WindowsErrorFromErrno(errno));
  return false;
}

bool RemoveUnlockedFile(const char16_t* path) {
  ResolvedPath at;
  if (!at.Find(path)) return false;
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO from making the open wait.
  // Without O_CREAT, a missing name fails here.
  const int fd = at.Open(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    SetErrnoError(errno, at.path());
    return false;
  }
  // The name must still be the file whose lock was taken when it goes.
  struct stat st, lst;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool unlocked = regular && flock(fd, LOCK_EX | LOCK_NB) == 0;
  const bool same =
      unlocked && lstat(at.path().c_str(), &lst) == 0 && lst.st_dev == st.st_dev && lst.st_ino == st.st_ino;
  const bool removed = same && unlink(at.path().c_str()) == 0;
  close(fd);
  // A descriptor that is not a regular file gives ERROR_ACCESS_DENIED. A lock held elsewhere, a
  // name replaced in between, or a failed unlink gives ERROR_SHARING_VIOLATION. The lock taken
  // here ends with close.
  if (!removed) SetLastError(!regular ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION);
  return removed;
}

// Both names are looked up the way opens look them up. The same device and inode means the same
// file, so two hard links of one file compare equal.
bool IsSameFile(const char16_t* a, const char16_t* b) {
  ResolvedPath atA, atB;
  struct stat sa, sb;
  if (!atA.Find(a) || !atB.Find(b) || !atA.Stat(&sa) || !atB.Stat(&sb)) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

File::~File() {
  // After Close, fd_ is -1, so nothing is closed a second time here.
  if (fd_ >= 0) close(fd_);
}

bool File::Close() {
  // Closing a file that is already closed succeeds and does nothing.
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close fails (EINTR included): it is never closed twice.
  if (close(fd) != 0) {
    // An interrupted close is reported as an I/O error, because the data it covered may not have
    // been kept.
    SetLastErrorFromErrno(errno == EINTR ? EIO : errno);
    return false;
  }
  return true;
}

// The name follows this process's own descriptor. It is empty after Close.
std::string File::LibraryName() const { return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_); }

// The loop keeps reading until `size` bytes are read or read returns 0. So a short count means the
// end of the file, and a failure still reports what was read in `done`.
bool File::Read(void* buffer, size_t size, size_t* done) {
  size_t total = 0;
  auto* p = static_cast<char*>(buffer);
  while (total < size) {
    ssize_t n = read(fd_, p + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) *done = total;
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (done) *done = total;
  return true;
}

// Short writes are continued from where they stopped, so success always means all `size` bytes
// were written.
bool File::Write(const void* buffer, size_t size, size_t* done) {
  size_t total = 0;
  auto* p = static_cast<const char*>(buffer);
  while (total < size) {
    ssize_t n = write(fd_, p + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) *done = total;
      SetLastErrorFromErrno(errno);
      return false;
    }
    total += static_cast<size_t>(n);
  }
  if (done) *done = total;
  return true;
}

// The kernel advances `from` in the source. With a null destination offset the destination's own
// position moves instead. Example: size 100 with only 60 source bytes left after `offset` copies
// 60, then gets 0, so done is 60 and the last error is ERROR_HANDLE_EOF.
bool File::CopyFrom(File& source, uint64_t offset, size_t size, size_t* done) {
  size_t total = 0;
  loff_t from = static_cast<loff_t>(offset);
  while (total < size) {
    const ssize_t n = copy_file_range(source.fd_, &from, fd_, nullptr, size - total, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done) *done = total;
      const int e = n < 0 ? errno : 0;
      // Kinds of file or file-system pairs the call does not take: nothing was copied then.
      if (total == 0 && (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF))
        SetLastError(ERROR_NOT_SUPPORTED);
      else if (n == 0)
        SetLastError(ERROR_HANDLE_EOF);
      else
        SetLastErrorFromErrno(e);
      return false;
    }
    total += static_cast<size_t>(n);
  }
  if (done) *done = total;
  return true;
}

bool File::Seek(int64_t offset, SeekOrigin origin, uint64_t* position) {
  // lseek reports EINVAL for a resulting position below zero, which maps to ERROR_NEGATIVE_SEEK.
  int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t r = lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : WindowsErrorFromErrno(errno));
    return false;
  }
  if (position) *position = static_cast<uint64_t>(r);
  return true;
}

// fstat gives no usable size for a block device, so the device is asked for its byte count with
// BLKGETSIZE64.
bool File::GetSize(uint64_t* size) {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    *size = bytes;
    return true;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::SetEnd() {
  // At position 0 on fusefat, the descriptor is closed, the file is truncated by path and then
  // reopened with the same access mode and O_APPEND. fd_ may get another number, or -1 on failure.
  // Values from LibraryName and LibraryDescriptor taken before are then stale, and a TryLock lock
  // held here is released.
  off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos == 0) {
    // Emptied while open, the file would break a fusefat volume: it is emptied closed and opened again.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    std::error_code ec;
    const std::string host = std::filesystem::read_symlink(link, ec).string();
    if (!ec && BehindFusefat(host)) {
      const int flags = fcntl(fd_, F_GETFL) & (O_ACCMODE | O_APPEND);
      close(fd_);
      const bool emptied = truncate(host.c_str(), 0) == 0;
      int e = errno;
      fd_ = open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) e = errno;
      if (emptied && fd_ >= 0) return true;
      SetLastErrorFromErrno(e);
      return false;
    }
  }
  // Otherwise the file is cut or extended at the current position. A failed lseek reports its own
  // errno.
  if (pos < 0 || ftruncate(fd_, pos) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// A size of 0 returns at once. FALLOC_FL_KEEP_SIZE reserves the blocks without changing the
// reported size, and file systems that answer EOPNOTSUPP or ENOSYS are treated as success.
bool File::Reserve(uint64_t size) {
  if (size == 0) return true;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool File::Flush() {
  if (fsync(fd_) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// ---- paths ----

bool GetPathInfo(const char16_t* path, PathInfo* info) {
  // The folder test of a link runs a second lookup of the program path. It is made only when the
  // entry is a link.
  ResolvedPath at;
  struct stat lst;
  if (!FindAndStat(path, &at, &lst)) return false;
  *info = InfoOf(at.path(), lst, S_ISLNK(lst.st_mode) && PointsToFolder(path));
  return true;
}

uint32_t GetPathAttributes(const char16_t* path) {
  PathInfo info;
  return GetPathInfo(path, &info) ? info.attributes : INVALID_FILE_ATTRIBUTES;
}

// A path with no host form gives false. A path under no known mount gives true. A mount typed
// fuse.fusefat, or any FUSE mount with a FAT device found behind it, gives false.
bool ShowsVolumeAsItIs(const char16_t* path) {
  std::string host;
  if (!VolumeNamespace::ToHostPath(path, &host)) return false;
  MountEntry mount;
  if (!MountHolding(host, &mount)) return true;
  std::string device, inside;
  return mount.fsType != "fuse.fusefat" && !FatBehindUserSpaceDriver(host, &device, &inside);
}

namespace {

// The order matters. Links are skipped. Kernel FAT and NTFS get a read-modify-write that keeps
// bits outside kKeptBits, such as DIRECTORY. FAT behind a driver goes through mattrib. Folders
// elsewhere keep nothing, and files map READONLY onto their write permission bits.
bool SetKeptBits(const std::string& host, const struct stat& lst, uint32_t attributes) {
  if (S_ISLNK(lst.st_mode)) return true;  // links carry no attributes of their own here
  const uint32_t want = attributes & kKeptBits;
  if (OnFat(host)) {
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      SetErrnoError(errno, host);
      return false;
    }
    uint32_t a = 0;
    bool ok = ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a) == 0;
    if (ok) {
      a = (a & ~kKeptBits) | want;
      ok = ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a) == 0;
    }
    // errno is saved before close, which may change it.
    int e = errno;
    close(fd);
    if (!ok) SetLastErrorFromErrno(e);
    return ok;
  }
  uint8_t be[4];
  if (lgetxattr(host.c_str(), kNtfsAttributeName, be, sizeof be) == 4) {
    uint32_t a = static_cast<uint32_t>(be[0]) << 24 | static_cast<uint32_t>(be[1]) << 16 |
                 static_cast<uint32_t>(be[2]) << 8 | be[3];
    a = (a & ~kKeptBits) | want;
    // An NTFS value with no bit left is stored as NORMAL and never as 0.
    if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
    be[0] = static_cast<uint8_t>(a >> 24);
    be[1] = static_cast<uint8_t>(a >> 16);
    be[2] = static_cast<uint8_t>(a >> 8);
    be[3] = static_cast<uint8_t>(a);
    if (lsetxattr(host.c_str(), kNtfsAttributeName, be, sizeof be, 0) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }
  std::string device, inside;
  if (FatBehindUserSpaceDriver(host, &device, &inside)) return SetFatEntryAttributes(host, device, inside, want);
  if (S_ISDIR(lst.st_mode)) return true;
  // Examples: mode 0664 with READONLY becomes 0444. Mode 0444 without READONLY becomes 0644,
  // because only the owner's write bit is restored.
  mode_t mode = lst.st_mode & 07777;
  mode =
      (want & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (fchmodat(AT_FDCWD, host.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    SetErrnoError(errno, host);
    return false;
  }
  return true;
}

}  // namespace

// lstat describes the entry itself, so a link's target never has its attributes changed.
bool SetPathAttributes(const char16_t* path, uint32_t attributes) {
  ResolvedPath at;
  struct stat lst;
  return FindAndStat(path, &at, &lst) && SetKeptBits(at.path(), lst, attributes);
}

// This takes a host path, not a program path. Kernel FAT is read with the ioctl, and FAT behind a
// FUSE driver is read through mattrib. A fusefat mount with no device found prints a warning to
// stderr and returns false.
bool FatHostFileAttributes(const std::string& host, uint32_t* bits) {
  std::string device, inside;
  if (OnFat(host)) return ReadKeptBits(host, bits);
  if (FatBehindUserSpaceDriver(host, &device, &inside)) return ReadFatEntryAttributes(device, inside, bits);
  // The user-space FAT driver shows no attributes: without the device behind it they are lost.
  MountEntry mount;
  if (MountHolding(host, &mount) && mount.fsType == "fuse.fusefat")
    std::fprintf(stderr, "The FAT attributes of %s cannot be kept: no device was found behind its mount\n",
                 host.c_str());
  return false;
}

// The entry is described with lstat before SetKeptBits, so a link is left as it is.
bool SetHostFileAttributes(const std::string& host, uint32_t attributes) {
  struct stat lst;
  if (lstat(host.c_str(), &lst) != 0) {
    SetErrnoError(errno, host);
    return false;
  }
  return SetKeptBits(host, lst, attributes);
}

// lstat finds a link and not its target, so unlink removes the link alone. Folders are refused
// before unlink so that they give ERROR_ACCESS_DENIED.
bool RemoveFile(const char16_t* path) {
  ResolvedPath at;
  struct stat lst;
  if (!FindAndStat(path, &at, &lst)) return false;
  if (S_ISDIR(lst.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (unlink(at.path().c_str()) != 0) {
    SetErrnoError(errno, at.path());
    return false;
  }
  return true;
}

// The mode is further reduced by the process umask. A missing parent (ENOENT) or a parent that is
// not a folder (ENOTDIR) gives ERROR_PATH_NOT_FOUND; other errors go through SetErrnoError.
static bool MakeFolder(const char16_t* path, mode_t mode) {
  ResolvedPath at;
  if (!at.Find(path)) return false;
  if (mkdir(at.path().c_str(), mode) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      SetLastError(ERROR_PATH_NOT_FOUND);
    else
      SetErrnoError(e, at.path());
    return false;
  }
  return true;
}

bool CreateFolder(const char16_t* path) { return MakeFolder(path, 0777); }

bool CreatePrivateFolder(const char16_t* path) { return MakeFolder(path, 0700); }

// A link that points to a folder is unlinked, and the folder it points to is left in place. A link
// to anything else, or a path that is not a folder, gives ERROR_DIRECTORY.
bool RemoveFolder(const char16_t* path) {
  ResolvedPath at;
  struct stat lst;
  if (!FindAndStat(path, &at, &lst)) return false;
  const std::string& host = at.path();
  if (S_ISLNK(lst.st_mode)) {
    if (!PointsToFolder(path)) {
      SetLastError(ERROR_DIRECTORY);
      return false;
    }
    if (unlink(host.c_str()) != 0) {
      SetErrnoError(errno, host);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(lst.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (rmdir(host.c_str()) != 0) {
    int e = errno;
    SetLastError(e == EEXIST || e == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : WindowsErrorFromErrno(e));
    return false;
  }
  return true;
}

// The source is described first, so a missing source is reported against its own path. The
// regular-file test for copying across volumes also comes from this description.
bool MovePath(const char16_t* from, const char16_t* to, uint32_t flags) {
  ResolvedPath atFrom, atTo;
  if (!atFrom.Find(from) || !atTo.Find(to)) return false;
  const std::string &a = atFrom.path(), &b = atTo.path();
  struct stat lst;
  if (lstat(a.c_str(), &lst) != 0) {
    SetErrnoError(errno, a);
    return false;
  }
  int r;
  if (flags & kMoveReplaceExisting) {
    r = rename(a.c_str(), b.c_str());
  } else {
    // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the rename.
    // The fallback below checks and then renames in two steps.
    r = renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace: check first.
      struct stat st;
      if (lstat(b.c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
      }
      r = rename(a.c_str(), b.c_str());
    }
  }
  if (r == 0) return true;
  int e = errno;
  // ENOTEMPTY also comes when the target is a folder with entries, even with kMoveReplaceExisting,
  // and it gives ERROR_ALREADY_EXISTS as well.
  if (e == EEXIST || e == ENOTEMPTY) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  // Only regular files are copied to another volume: the copy is made first, then the source is
  // unlinked. Folders and links still fail with the mapped EXDEV.
  if (e == EXDEV && (flags & kMoveCopyAllowed) && S_ISREG(lst.st_mode)) {
    struct stat st;
    if (!(flags & kMoveReplaceExisting) && lstat(b.c_str(), &st) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    if (!CopyFileData(a, b)) return false;
    if (unlink(a.c_str()) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }
  // The source was already seen, so ENOENT points at the target's folder, and the error is looked
  // up against the target's path.
  SetErrnoError(e, e == ENOENT ? b : a);
  return false;
}

bool LinkFile(const char16_t* existing, const char16_t* link) {
  ResolvedPath atExisting, atLink;
  if (!atExisting.Find(existing) || !atLink.Find(link)) return false;
  const std::string &a = atExisting.path(), &b = atLink.path();
  if (::link(a.c_str(), b.c_str()) == 0) return true;
  const int e = errno;
  // EXDEV, hard links across volumes, also gives ERROR_NOT_SUPPORTED, the same as a file system
  // that has no hard links.
  if (e == EPERM || e == EOPNOTSUPP || e == EXDEV)
    SetLastError(ERROR_NOT_SUPPORTED);
  else
    SetErrnoError(e, e == ENOENT ? a : b);
  return false;
}

// Opens a folder for listing; null with the last error set.
static DIR* OpenFolder(const char16_t* path) {
  ResolvedPath at;
  if (!at.Find(path)) return nullptr;
  // O_DIRECTORY makes anything but a folder fail with ENOTDIR, which becomes ERROR_DIRECTORY.
  // After fdopendir succeeds, the DIR owns the descriptor and closedir closes it.
  const int fd = at.Open(O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    int e = errno;
    if (e == ENOTDIR)
      SetLastError(ERROR_DIRECTORY);
    else if (e == ENOENT)
      SetLastError(ERROR_PATH_NOT_FOUND);
    else
      SetLastErrorFromErrno(e);
  }
  return dir;
}

bool ListFolder(const char16_t* path, std::vector<FolderEntry>* entries) {
  DIR* dir = OpenFolder(path);
  if (!dir) return false;
  // The vector is cleared only once the folder is open, so a failed listing leaves the caller's
  // entries as they were.
  entries->clear();
  // Attributes are read through the open folder's /proc entry, so each name is found in the folder
  // that was opened.
  const std::string base = "/proc/self/fd/" + std::to_string(dirfd(dir));
  std::u16string folder = path;
  // A separator is appended when missing, so that PointsToFolder gets "X:\dir\name" and not
  // "X:\dirname".
  if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
  while (struct dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    std::string full = base + "/" + d->d_name;
    struct stat lst;
    if (fstatat(dirfd(dir), d->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    FolderEntry entry;
    MultiByteToUtf16(kCodePageUtf8, d->d_name, std::strlen(d->d_name), &entry.name);
    entry.info = InfoOf(full, lst, S_ISLNK(lst.st_mode) && PointsToFolder((folder + entry.name).c_str()));
    entries->push_back(std::move(entry));
  }
  closedir(dir);
  return true;
}

bool ScanFolder(const char16_t* path, const std::function<bool(const char16_t* name, ScanEntryKind kind)>& visit) {
  DIR* dir = OpenFolder(path);
  if (!dir) return false;
  struct stat self;
  if (fstat(dirfd(dir), &self) != 0) {
    SetLastErrorFromErrno(errno);
    closedir(dir);
    return false;
  }
  std::u16string name;
  while (struct dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    ScanEntryKind kind = ScanEntryKind::Other;
    unsigned char type = d->d_type;
    struct stat lst;
    // Only folders are looked up (for the volume they lie on), and entries the folder gives no kind.
    if (type == DT_DIR || type == DT_UNKNOWN) {
      if (fstatat(dirfd(dir), d->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      if (S_ISDIR(lst.st_mode)) {
        // A subfolder with another device number than the scanned folder is a mount point.
        // Example: a folder that shows st_dev 2049 containing a subfolder with st_dev 2065 gives
        // OtherVolume for that subfolder.
        kind = lst.st_dev == self.st_dev ? ScanEntryKind::Folder : ScanEntryKind::OtherVolume;
        type = DT_DIR;
      } else if (S_ISREG(lst.st_mode)) {
        type = DT_REG;
      } else if (S_ISLNK(lst.st_mode)) {
        type = DT_LNK;
      }
    }
    // Entries left as DT_UNKNOWN after the lookup, such as FIFOs, stay ScanEntryKind::Other.
    if (type == DT_REG)
      kind = ScanEntryKind::File;
    else if (type == DT_LNK)
      kind = ScanEntryKind::Link;
    // Most names are plain ASCII: widened directly, without a converter per name.
    name.clear();
    const char* n = d->d_name;
    while (*n && !(static_cast<unsigned char>(*n) & 0x80)) name.push_back(static_cast<char16_t>(*n++));
    if (*n) MultiByteToUtf16(kCodePageUtf8, d->d_name, std::strlen(d->d_name), &name);
    // A false return from `visit` ends the scan early, and the function still returns true.
    if (!visit(name.c_str(), kind)) break;
  }
  closedir(dir);
  return true;
}

bool GetLibraryPath(const char16_t* path, std::string* hostPath) {
  ResolvedPath at;
  std::string plain;
  if (!at.Find(path) || !VolumeNamespace::ToHostPath(path, &plain)) return false;
  // Only paths on a volume are checked; any other path returns its host form unchanged.
  // `*hostPath` is written only on success.
  if (at.onVolume()) {
    // The folder found beneath the volume is the one the plain path names, and its last part is no
    // link, FIFO or device.
    const std::string& found = at.path();
    struct stat pinned, named, last;
    // A found path ending in "/." counts as the same folder. Otherwise the parents of both paths
    // must stat to the same device and inode, and stat follows links on the way.
    const bool sameFolder = found.compare(found.size() - 2, 2, "/.") == 0 ||
                            (stat(Parent(found).c_str(), &pinned) == 0 && stat(Parent(plain).c_str(), &named) == 0 &&
                             pinned.st_dev == named.st_dev && pinned.st_ino == named.st_ino);
    const bool there = lstat(found.c_str(), &last) == 0;
    // A last part that lstat reports missing (ENOENT) is accepted, because the library may create
    // it. Any other lstat failure is refused.
    const bool missing = !there && errno == ENOENT;
    if (!sameFolder || !(missing || (there && (S_ISREG(last.st_mode) || S_ISDIR(last.st_mode))))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
  }
  *hostPath = plain;
  return true;
}

std::u16string GetTempFolder() {
  std::u16string path;
  if (!VolumeNamespace::FromHostPath(GetTempFolderHostPath(), &path)) return std::u16string();
  // Example: "X:\tmp" becomes "X:\tmp\". A path that already ends in a backslash is left as it is.
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path;
}

std::u16string GetExecutablePath() {
  std::string host = GetExecutableHostPath();
  std::u16string path;
  // An empty host path sets ERROR_FILE_NOT_FOUND. A host path with no program form returns empty
  // and leaves the last error to FromHostPath.
  if (host.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return path;
  }
  if (!VolumeNamespace::FromHostPath(host, &path)) return std::u16string();
  return path;
}

bool WriteFileBeside(const char16_t* path, const void* data, size_t size, bool executable, std::u16string* written) {
  // The name is `path` + ".~" + eight characters, each random byte taken modulo 62. Example: byte
  // 200 gives 200 % 62 = 14, which is 'O'.
  static const char16_t kLetters[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t random[8];
    if (!RandomBytes(random, sizeof random)) return false;
    std::u16string name = path;
    name += u".~";
    for (uint8_t b : random) name += kLetters[b % 62];
    ResolvedPath at;
    if (!at.Find(name.c_str())) return false;
    const std::string& host = at.path();
    // O_EXCL | O_NOFOLLOW fails on any existing entry, a link included. EEXIST means a name
    // collision, which tries a new random ending up to eight times in all.
    int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      SetErrnoError(errno, host);
      return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    bool ok = true;
    while (ok && left > 0) {
      ssize_t n = write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 counts as a failure, so the loop cannot spin without making
      // progress.
      if (n <= 0)
        ok = false;
      else {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    int e = errno;
    // The mode becomes 0755 only after the data is written. fsync follows, and the file counts as
    // written only once close succeeds too.
    if (ok && executable && fchmod(fd, 0755) != 0) ok = false;
    if (ok && fsync(fd) != 0) ok = false;
    if (!ok) e = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      e = errno;
    }
    // The partly written file is unlinked. A missing errno is reported as EIO, so a failure never
    // leaves success as the last error.
    if (!ok) {
      unlink(host.c_str());
      SetErrnoError(e != 0 ? e : EIO, host);
      return false;
    }
    *written = name;
    return true;
  }
  // Eight collisions in a row end with ERROR_FILE_EXISTS.
  SetLastError(ERROR_FILE_EXISTS);
  return false;
}

}  // namespace platform
