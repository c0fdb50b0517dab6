/*
 * Builds single-partition boot disk images and puts files on them by running sfdisk, mkfs.fat,
 * mkntfs, mtools, ntfscp, ntfs-3g and the fsck tools through Run. Every entry takes the same
 * BootDiskPlan, whose sizeMiB and partitionStart fix where the partition lies. FAT partitions are
 * reached by mtools through an image@@offset address. NTFS partitions need a LoopDevice over the
 * partition's byte range, which is released when the function returns. MakeBootDisk has to run
 * first, because the copy, fill and check functions rely on its table and file system, and
 * failures come back as false with the command and its output, or a short tag, in the string
 * out-parameter.
 */
#include "support/boot_volume_support.h"

#include <cstdio>

#include "support/disk_image_support.h"
#include "support/test_support.h"

namespace testsupport {

namespace {

// Bytes from the partition's start to the end of the image: with the defaults, 134217728 bytes
// (128 MiB) less the 1048576-byte start gives 133169152.
uint64_t PartitionBytes(const BootDiskPlan& plan) { return (plan.sizeMiB << 20) - plan.partitionStart; }

// mtools address of the partition: "image@@offset".
std::string MtoolsImage(const std::string& image, const BootDiskPlan& plan) {
  return ShellQuote(image + "@@" + std::to_string(plan.partitionStart));
}

// The command line goes in front of its output so that a failure report shows what ran; a null
// output pointer skips the report.
bool RunOk(const std::string& command, std::string* output) {
  CommandResult r = Run(command);
  if (output) *output = command + "\n" + r.output;
  return r.exitCode == 0;
}

}  // namespace

bool MakeBootDisk(const std::string& image, const BootDiskPlan& plan, std::string* error) {
  if (!MakeSparseFile(image, plan.sizeMiB << 20)) {
    *error = "sparse file";
    return false;
  }
  // MBR partition type codes in the hex form sfdisk takes: e for FAT16, c for FAT32, 7 for NTFS.
  const char* type = plan.fs == TestFs::Fat16 ? "e" : plan.fs == TestFs::Fat32 ? "c" : "7";
  // The sfdisk script is in 512-byte sectors, so the default 1 MiB start becomes start=2048; with
  // no size given, the partition runs to the end of the disk.
  std::string table =
      "start=" + std::to_string(plan.partitionStart / 512) + ", type=" + type + (plan.active ? ", bootable" : "");
  if (!RunOk("echo " + ShellQuote(table) + " | sfdisk -q " + ShellQuote(image), error)) return false;
  const std::string start = std::to_string(plan.partitionStart / 512);
  if (plan.fs == TestFs::Ntfs) {
    LoopDevice loop(image, plan.partitionStart, PartitionBytes(plan));
    if (!loop.ok()) {
      *error = "losetup";
      return false;
    }
    // mkntfs -c takes the cluster size in bytes as it stands.
    std::string cluster = plan.mkfsClusterBytes ? " -c " + std::to_string(plan.mkfsClusterBytes) : "";
    // The loop device covers just the partition, while -p, -H and -S write the partition's sector
    // offset and a 255-head, 63-sector geometry into the NTFS boot sector.
    return RunOk("mkntfs -q -F -Q -p " + start + " -H 255 -S 63" + cluster + " " + loop.device(), error);
  }
  // mkfs.fat -s wants sectors per cluster, so the byte count is divided by 512: 4096 bytes becomes
  // -s 8.
  std::string cluster = plan.mkfsClusterBytes ? " -s " + std::to_string(plan.mkfsClusterBytes / 512) : "";
  // --offset (in sectors) makes mkfs.fat format inside the image at the partition, and -h records
  // the same count as hidden sectors in the boot sector.
  return RunOk(std::string("mkfs.fat -F ") + (plan.fs == TestFs::Fat16 ? "16" : "32") + cluster + " --offset " + start +
                   " -h " + start + " " + ShellQuote(image),
               error);
}

bool CopyToBootDisk(const std::string& image, const BootDiskPlan& plan, const std::string& file,
                    const std::string& name, std::string* error) {
  if (plan.fs == TestFs::Ntfs) {
    LoopDevice loop(image, plan.partitionStart, PartitionBytes(plan));
    if (!loop.ok()) {
      *error = "losetup";
      return false;
    }
    return RunOk("ntfscp -q " + loop.device() + " " + ShellQuote(file) + " " + ShellQuote(name), error);
  }
  // mtools paths use forward slashes, so a name such as BOOT\BCD becomes BOOT/BCD below the ::
  // drive root.
  std::string target = name;
  for (char& c : target)
    if (c == '\\') c = '/';
  // -o overwrites an existing file of that name without asking.
  return RunOk("mcopy -o -i " + MtoolsImage(image, plan) + " " + ShellQuote(file) + " " + ShellQuote("::" + target),
               error);
}

bool CopyTreeToBootDisk(const std::string& image, const BootDiskPlan& plan, const std::string& folder,
                        const std::string& scratch, std::string* error) {
  if (plan.fs != TestFs::Ntfs) {
    return RunOk("mcopy -s -i " + MtoolsImage(image, plan) + " " + ShellQuote(folder) + "/* ::", error);
  }
  LoopDevice loop(image, plan.partitionStart, PartitionBytes(plan));
  if (!loop.ok()) {
    *error = "losetup";
    return false;
  }
  const std::string mountPoint = scratch + "/ntfs-mount";
  if (!RunOk("mkdir -p " + ShellQuote(mountPoint), error)) return false;
  // Destructors run in reverse order, so the mount is taken down before the loop device it sits
  // on.
  MountGuard mount("ntfs-3g " + loop.device() + " " + ShellQuote(mountPoint), mountPoint);
  if (!mount.ok()) {
    *error = mount.output();
    return false;
  }
  // folder/. copies the folder's contents, dot files included, rather than the folder itself.
  return RunOk("cp -r " + ShellQuote(folder) + "/. " + ShellQuote(mountPoint), error);
}

bool FillBootDiskRoot(const std::string& image, const BootDiskPlan& plan, int count, const std::string& scratch,
                      std::string* error) {
  const std::string files = scratch + "/root-files";
  if (!RunOk("mkdir -p " + ShellQuote(files), error)) return false;
  for (int i = 1; i <= count; ++i) {
    char name[16];
    // Names stay in 8.3 form up to F9999.TXT, and each file holds its own name as its contents.
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    WriteFileBytes(files + "/" + name, name);
  }
  return CopyTreeToBootDisk(image, plan, files, scratch, error);
}

// Both checks are read-only (-n) and run on a loop device over just the partition; output receives
// the command line and the tool's report.
bool CheckBootDisk(const std::string& image, const BootDiskPlan& plan, std::string* output) {
  LoopDevice loop(image, plan.partitionStart, PartitionBytes(plan));
  if (!loop.ok()) {
    *output = "losetup";
    return false;
  }
  if (plan.fs == TestFs::Ntfs) return RunOk("ntfsfix -n " + loop.device(), output);
  return RunOk("fsck.fat -n " + loop.device(), output);
}

}  // namespace testsupport
