#include "support/boot_volume_support.h"

#include <cstdio>

#include "support/disk_image_support.h"
#include "support/test_support.h"

namespace testsupport {

namespace {

uint64_t PartitionBytes(const BootDiskSpec& spec) { return (spec.sizeMiB << 20) - spec.partitionStart; }

// mtools address of the partition: "image@@offset".
std::string MtoolsImage(const std::string& image, const BootDiskSpec& spec) {
  return ShellQuote(image + "@@" + std::to_string(spec.partitionStart));
}

bool RunOk(const std::string& command, std::string* output) {
  CommandResult r = Run(command);
  if (output) *output = command + "\n" + r.output;
  return r.exitCode == 0;
}

}  // namespace

bool MakeBootDisk(const std::string& image, const BootDiskSpec& spec, std::string* error) {
  if (!MakeSparseFile(image, spec.sizeMiB << 20)) {
    *error = "sparse file";
    return false;
  }
  const char* type = spec.fs == TestFs::Fat16 ? "e" : spec.fs == TestFs::Fat32 ? "c" : "7";
  std::string table = "start=" + std::to_string(spec.partitionStart / 512) + ", type=" + type +
                      (spec.active ? ", bootable" : "");
  if (!RunOk("echo " + ShellQuote(table) + " | sfdisk -q " + ShellQuote(image), error)) return false;
  const std::string start = std::to_string(spec.partitionStart / 512);
  if (spec.fs == TestFs::Ntfs) {
    LoopDevice loop(image, spec.partitionStart, PartitionBytes(spec));
    if (!loop.ok()) {
      *error = "losetup";
      return false;
    }
    std::string cluster = spec.mkfsClusterBytes ? " -c " + std::to_string(spec.mkfsClusterBytes) : "";
    return RunOk("mkntfs -q -F -Q -p " + start + " -H 255 -S 63" + cluster + " " + loop.device(), error);
  }
  std::string cluster = spec.mkfsClusterBytes ? " -s " + std::to_string(spec.mkfsClusterBytes / 512) : "";
  return RunOk(std::string("mkfs.fat -F ") + (spec.fs == TestFs::Fat16 ? "16" : "32") + cluster + " --offset " +
                   start + " -h " + start + " " + ShellQuote(image),
               error);
}

bool CopyToBootDisk(const std::string& image, const BootDiskSpec& spec, const std::string& file,
                    const std::string& name, std::string* error) {
  if (spec.fs == TestFs::Ntfs) {
    LoopDevice loop(image, spec.partitionStart, PartitionBytes(spec));
    if (!loop.ok()) {
      *error = "losetup";
      return false;
    }
    return RunOk("ntfscp -q " + loop.device() + " " + ShellQuote(file) + " " + ShellQuote(name), error);
  }
  std::string target = name;
  for (char& c : target)
    if (c == '\\') c = '/';
  return RunOk("mcopy -o -i " + MtoolsImage(image, spec) + " " + ShellQuote(file) + " " + ShellQuote("::" + target),
               error);
}

bool CopyTreeToBootDisk(const std::string& image, const BootDiskSpec& spec, const std::string& folder,
                        const std::string& scratch, std::string* error) {
  if (spec.fs != TestFs::Ntfs) {
    return RunOk("mcopy -s -i " + MtoolsImage(image, spec) + " " + ShellQuote(folder) + "/* ::", error);
  }
  LoopDevice loop(image, spec.partitionStart, PartitionBytes(spec));
  if (!loop.ok()) {
    *error = "losetup";
    return false;
  }
  const std::string mountPoint = scratch + "/ntfs-mount";
  if (!RunOk("mkdir -p " + ShellQuote(mountPoint), error)) return false;
  MountGuard mount("ntfs-3g " + loop.device() + " " + ShellQuote(mountPoint), mountPoint);
  if (!mount.ok()) {
    *error = mount.output();
    return false;
  }
  return RunOk("cp -r " + ShellQuote(folder) + "/. " + ShellQuote(mountPoint), error);
}

bool FillBootDiskRoot(const std::string& image, const BootDiskSpec& spec, int count, const std::string& scratch,
                      std::string* error) {
  const std::string files = scratch + "/root-files";
  if (!RunOk("mkdir -p " + ShellQuote(files), error)) return false;
  for (int i = 1; i <= count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    WriteFileBytes(files + "/" + name, name);
  }
  return CopyTreeToBootDisk(image, spec, files, scratch, error);
}

bool CheckBootDisk(const std::string& image, const BootDiskSpec& spec, std::string* output) {
  LoopDevice loop(image, spec.partitionStart, PartitionBytes(spec));
  if (!loop.ok()) {
    *output = "losetup";
    return false;
  }
  if (spec.fs == TestFs::Ntfs) return RunOk("ntfsfix -n " + loop.device(), output);
  return RunOk("fsck.fat -n " + loop.device(), output);
}

}  // namespace testsupport
