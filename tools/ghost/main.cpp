// The partition imaging stand-in. It takes the imaging tool's two command lines:
//   -clone,mode=pdump,src=DISK:PART,dst="IMAGE" -sure -fx -z3 -split=0
//   -clone,mode=pload,src="IMAGE":1,dst=DISK:PART -crcignore -fro -sure -fx
// Disks count from 1 (disk number plus one), partitions as the disk list numbers them. Progress goes
// to standard output as lines "Ghost - N% complete", the form the caller reads from the tool's title.
// The container is described in gho_container.h; its own checks are never skipped (-crcignore,
// -fro, -sure and -fx are accepted and change nothing: nothing asks, and the tool always exits).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/wide_string.h"
#include "gho_container.h"
#include "platform/block_devices.h"
#include "platform/drive_device.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/naming_snapshot.h"
#include "platform/volume_namespace.h"

namespace {

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 10,
  kExitNoPartition = 11,
  kExitImageFile = 12,
  kExitCorrupt = 13,
  kExitForeign = 14,
  kExitTooSmall = 15,
  kExitWriteFailed = 16,
  kExitReadFailed = 17,
};

int Fail(int code, const char* message) {
  std::fprintf(stderr, "ghost: %s\n", message);
  return code;
}

void ShowProgress(int percent) {
  std::printf("Ghost - %d%% complete\n", percent);
  std::fflush(stdout);
}

// "N:M" with the disk counted from 1.
bool ParseDiskPartition(const std::string& text, uint32_t* disk, uint32_t* partition) {
  unsigned d = 0, p = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%u:%u%c", &d, &p, &end) != 2 || d == 0 || p == 0) return false;
  *disk = d - 1;
  *partition = p;
  return true;
}

bool FindPartitionDevice(uint32_t disk, uint32_t partition, std::string* node) {
  for (const auto& v : platform::EnumerateBlockVolumes())
    if (v.diskNumber == disk && v.partitionNumber == partition) {
      *node = v.devicePath;
      return true;
    }
  return false;
}

// The image path as given: a program path ("X:\\dir\\file", UTF-8), or a path of this host.
std::u16string ProgramPath(const std::string& path) {
  std::u16string out;
  if (!path.empty() && path[0] == '/') {
    if (!platform::VolumeNamespace::FromHostPath(path, &out)) return u"";
    return out;
  }
  char16_t* wide = Utf8ToWide(path.c_str());
  if (wide) out = wide;
  std::free(wide);
  return out;
}

// The partition as the container code reads and writes it.
ghost::Device DeviceOf(platform::DriveHandle handle) {
  ghost::Device d;
  platform::GetDriveLength(handle, &d.length);
  platform::DriveGeometry geometry;
  if (platform::GetDriveGeometry(handle, &geometry)) d.sectorSize = geometry.bytesPerSector;
  d.read = [handle](uint64_t offset, void* buffer, uint32_t length) {
    uint32_t done = 0;
    return platform::SetDrivePointer(handle, static_cast<int64_t>(offset), platform::SeekOrigin::Begin, nullptr) &&
           platform::ReadDrive(handle, buffer, length, &done) && done == length;
  };
  d.write = [handle](uint64_t offset, const void* data, uint32_t length) {
    uint32_t done = 0;
    return platform::SetDrivePointer(handle, static_cast<int64_t>(offset), platform::SeekOrigin::Begin, nullptr) &&
           platform::WriteDrive(handle, data, length, &done) && done == length;
  };
  return d;
}

int DumpPartition(const std::string& source, const std::string& imagePath, int level) {
  uint32_t disk = 0, partition = 0;
  std::string node;
  if (!ParseDiskPartition(source, &disk, &partition)) return Fail(kExitUsage, "bad source partition");
  if (!FindPartitionDevice(disk, partition, &node)) return Fail(kExitNoPartition, "no such partition");
  // Read only while no one writes it: a mounted file system changes under the reads, and an image
  // written onto the partition itself would be read back into itself.
  platform::DriveHandle handle = platform::OpenDrive(node, false, false);
  if (!platform::IsValidDrive(handle)) return Fail(kExitNoPartition, "cannot open the partition (is it mounted?)");
  // The image replaces the target only when complete: a full volume or a kill leaves an older image
  // whole, and no part of the new one beside it (none at all, or one the next dump removes).
  const std::u16string path = ProgramPath(imagePath);
  auto replacement = path.empty() ? nullptr : platform::FileReplacement::Create(path.c_str());
  if (!replacement) {
    platform::CloseDrive(handle);
    return Fail(kExitImageFile, "cannot create the image file");
  }
  bool written = true;
  const bool ok = ghost::Dump(
      DeviceOf(handle), level,
      [&](const void* data, uint32_t length) {
        size_t done = 0;
        written = replacement->file().Write(data, length, &done) && done == length;
        return written;
      },
      ShowProgress);
  platform::CloseDrive(handle);
  if (!ok || !written) {
    replacement.reset();
    return written ? Fail(kExitReadFailed, "cannot read the partition")
                   : Fail(kExitImageFile, "cannot write the image");
  }
  if (!replacement->Commit()) return Fail(kExitImageFile, "cannot put the image in place");
  return kExitOk;
}

int LoadPartition(const std::string& imagePath, const std::string& target) {
  uint32_t disk = 0, partition = 0;
  std::string node;
  if (!ParseDiskPartition(target, &disk, &partition)) return Fail(kExitUsage, "bad target partition");
  const std::u16string path = ProgramPath(imagePath);
  auto file = path.empty() ? nullptr
                           : platform::File::Open(path.c_str(), platform::kAccessRead, platform::kShareRead,
                                                  platform::CreateDisposition::OpenExisting);
  uint64_t length = 0;
  if (!file || !file->GetSize(&length)) return Fail(kExitImageFile, "cannot open the image file");
  if (!FindPartitionDevice(disk, partition, &node)) return Fail(kExitNoPartition, "no such partition");
  // Written only while nothing else has the partition: no mounted file system under our writes.
  platform::DriveHandle handle = platform::OpenDrive(node, true, false);
  if (!platform::IsValidDrive(handle)) return Fail(kExitNoPartition, "cannot open the partition for writing");
  const ghost::LoadResult result = ghost::Load(
      [&](uint64_t offset, void* buffer, uint32_t size) {
        size_t done = 0;
        return file->Seek(static_cast<int64_t>(offset), platform::SeekOrigin::Begin) &&
               file->Read(buffer, size, &done) && done == size;
      },
      length, DeviceOf(handle), ShowProgress);
  const bool flushed = platform::FlushDrive(handle);
  platform::CloseDrive(handle);
  switch (result) {
    case ghost::LoadResult::kOk:
      return flushed ? kExitOk : Fail(kExitWriteFailed, "cannot write the partition");
    case ghost::LoadResult::kForeign:
      return Fail(kExitForeign, "a Ghost image of another tool: recognised, not read");
    case ghost::LoadResult::kTooSmall:
      return Fail(kExitTooSmall, "the target partition is smaller than the image's");
    case ghost::LoadResult::kWriteFailed:
      return Fail(kExitWriteFailed, "cannot write the partition");
    default:
      return Fail(kExitCorrupt, "the image is damaged or not an image");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Disks and letters named as the program that started us names them.
  platform::LoadNamingSnapshot();
  std::string clone;
  int level = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-clone,", 0) == 0)
      clone = arg.substr(7);
    else if (arg.size() == 3 && arg.rfind("-z", 0) == 0 && arg[2] >= '1' && arg[2] <= '9')
      level = arg[2] - '0';
    else if (arg != "-sure" && arg != "-fx" && arg != "-fro" && arg != "-crcignore" && arg != "-split=0")
      return Fail(kExitUsage, ("unknown switch " + arg).c_str());
  }
  // The image path may hold commas: the partition given with it is found from the other side.
  if (clone.rfind("mode=pdump,src=", 0) == 0) {
    const size_t dst = clone.find(",dst=");
    if (dst == std::string::npos) return Fail(kExitUsage, "no destination");
    return DumpPartition(clone.substr(15, dst - 15), clone.substr(dst + 5), level);
  }
  if (clone.rfind("mode=pload,src=", 0) == 0) {
    const size_t dst = clone.rfind(",dst=");
    if (dst == std::string::npos || dst < 17 || clone.compare(dst - 2, 2, ":1") != 0)
      return Fail(kExitUsage, "the source must be an image's partition 1");
    return LoadPartition(clone.substr(15, dst - 17), clone.substr(dst + 5));
  }
  return Fail(kExitUsage, "usage: -clone,mode=pdump|pload,src=...,dst=...");
}
