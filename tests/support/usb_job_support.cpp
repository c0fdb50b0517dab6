/*
 * Test support for the USB-stick job: checks for the tools it needs, builds test ISOs in many boot
 * layouts with xorriso, and prepares sticks that already hold partitions or a whole-device file
 * system. UsbJobTarget puts a loop device over a sparse image, wraps it as a Disk and points the
 * state folder at the test's own folder. Its Run starts PEIsoWriter and waits on a progress sink.
 * MountFolder, ExpectStickHoldsTree and Unmount then look at the written stick, and BootsToMarker
 * boots the image in QEMU and watches the serial output for the marker.
 */
#include "support/usb_job_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/error_status.h"
#include "base/progress.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "disk/volume_ops.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/volume_namespace.h"
#include "support/qemu_machine.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// `error` is written only on failure, with the command line and its merged output.
bool Step(const std::string& command, std::string* error) {
  CommandResult r = Run(command);
  if (r.exitCode == 0) return true;
  *error = command + ": " + r.output;
  return false;
}

// Seeded, so every run writes the same bytes. Each byte is the low eight bits of one generator
// output.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The data files every test ISO carries.
void WriteDataFiles(const std::string& tree) {
  fs::create_directories(tree + "/data/nested/deeper");
  WriteFileBytes(tree + "/data/readme.txt", "a PE image for the USB job tests\n");
  WriteFileBytes(tree + "/data/empty.txt", "");
  WriteFileBytes(tree + "/data/A Long File Name With Spaces.txt", "long name\n");
  // 1572941 bytes, which is not a whole number of 2048-byte sectors.
  WriteFileBytes(tree + "/data/nested/deeper/blob.bin", RandomBytes(1536 * 1024 + 77, 8));
  WriteFileBytes(tree + "/data/nested/sector.bin", RandomBytes(2048, 9));
}

// Ignores text and progress, and hands the result of Finish to a thread blocked in Wait.
class WaitingSink : public Progress {
 public:
  const char16_t* GetText(unsigned) override { return u"text"; }
  void SetProgress(const char16_t*, int) override {}
  void Finish(int result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    done_ = true;
    cv_.notify_all();
  }
  int Wait(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout it returns 0x7FFFFFFF instead of a job result, which UsbJobTarget::Run passes on.
    if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return 0x7FFFFFFF;
    return result_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  int result_ = 0;
};

// A GRUB EFI image at `loader` that prints the marker and halts (the firmware's console goes to COM1
// too, so GRUB's echo reaches the serial port).
bool MakeMarkerEfiLoader(const std::string& dir, const std::string& loader, bool ia32, std::string* error) {
  const std::string cfg = dir + "/efi-grub.cfg";
  WriteFileBytes(cfg, "echo " + std::string(kUsbJobMarker) + "\nhalt\n");
  // The standalone image embeds the configuration as boot/grub/grub.cfg. It carries only the
  // normal, echo, halt and configfile modules, with no locales, themes or fonts.
  return Step(std::string("grub-mkstandalone -O ") + (ia32 ? "i386-efi" : "x86_64-efi") + " -o " + ShellQuote(loader) +
                  " --install-modules='normal echo halt configfile' --locales= --themes= --fonts= " +
                  ShellQuote("boot/grub/grub.cfg=" + cfg),
              error);
}

}  // namespace

// Tools are checked in this order and the first missing one is reported. Root is checked last, so
// a missing tool is reported before missing privileges.
bool HaveUsbJobTools(std::string* missing) {
  for (const char* tool : {"xorriso", "grub-mkstandalone", "sfdisk", "sgdisk", "fsck.fat", "ntfsinfo", "mkntfs",
                           "ntfs-3g", "mcopy", "losetup"})
    if (!HaveTool(tool)) {
      *missing = tool;
      return false;
    }
  if (!IsRoot()) {
    *missing = "root";
    return false;
  }
  return true;
}

bool BuildTestIso(const std::string& dir, TestIsoKind kind, std::string* isoPath, std::string* treePath,
                  std::string* error) {
  // Each kind gets its own tree and ISO name in `dir`; any kind not listed falls through to
  // "bootmgr".
  const char* name = kind == TestIsoKind::EfiGrub                  ? "efigrub"
                     : kind == TestIsoKind::EfiGrubLowercase       ? "efigrub-lower"
                     : kind == TestIsoKind::EfiGrubIa32Lowercase   ? "efigrub32-lower"
                     : kind == TestIsoKind::BiosGrub               ? "biosgrub"
                     : kind == TestIsoKind::Plain                  ? "plain"
                     : kind == TestIsoKind::Grub4Dos               ? "grub4dos"
                     : kind == TestIsoKind::RealisticPe            ? "realistic-pe"
                     : kind == TestIsoKind::EfiGrubLocalised       ? "efigrub-localised"
                     : kind == TestIsoKind::Isolinux               ? "isolinux"
                     : kind == TestIsoKind::IsolinuxWithUefi       ? "isolinux-uefi"
                     : kind == TestIsoKind::IsolinuxWithUefiIa32   ? "isolinux-uefi32"
                     : kind == TestIsoKind::EfiInAppendedPartition ? "efi-appended"
                                                                   : "bootmgr";
  const std::string tree = dir + "/" + name + ".tree";
  const std::string iso = dir + "/" + name + ".iso";
  // Removing the tree first keeps files from an earlier build of the same kind out of the new
  // image.
  fs::remove_all(tree);
  fs::create_directories(tree);
  WriteDataFiles(tree);
  const std::string marker = kUsbJobMarker;
  const bool realistic = kind == TestIsoKind::RealisticPe;
  const bool efi = kind == TestIsoKind::EfiGrub || kind == TestIsoKind::EfiGrubLocalised ||
                   kind == TestIsoKind::EfiGrubLowercase || kind == TestIsoKind::EfiGrubIa32Lowercase || realistic;
  const bool localised = realistic || kind == TestIsoKind::EfiGrubLocalised;
  if (localised) {
    // Localised trees add non-ASCII folder and file names and a name longer than 150 characters.
    for (const char* folder : {"/sources/zh-cn", "/sources/ja-jp", "/sources/de-de", "/boot/fonts", "/工具/驱动程序"}) {
      fs::create_directories(tree + folder);
    }
    WriteFileBytes(tree + "/sources/zh-cn/安装程序.exe.mui", "zh-cn\n");
    WriteFileBytes(tree + "/sources/ja-jp/セットアップ.mui", "ja-jp\n");
    WriteFileBytes(tree + "/sources/de-de/Einrichtungsmöglichkeiten für Änderungen.txt", "de-de\n");
    WriteFileBytes(tree +
                       "/工具/驱动程序/"
                       "澜岳装机驱动包.inf",
                   "[Version]\n");
    WriteFileBytes(tree + "/sources/" + std::string(150, 'x') + "-a-long-rock-ridge-name.txt", "long\n");
  }
  if (realistic) {
    WriteFileBytes(tree + "/bootmgr", RandomBytes(400 * 1024, 21));
    WriteFileBytes(tree + "/bootmgr.efi", RandomBytes(1200 * 1024, 22));
    WriteFileBytes(tree + "/boot/bcd", RandomBytes(16 * 1024, 23));
    WriteFileBytes(tree + "/boot/fonts/chs_boot.ttf", RandomBytes(3 * 1024 * 1024, 24));
    // The system image of a PE ISO is most of its size; written in pieces so no 300 MiB string is held.
    const std::string wim = tree + "/sources/boot.wim";
    // head streams the random bytes straight into the file.
    if (!Step("head -c 300M /dev/urandom > " + ShellQuote(wim), error)) return false;
  }
  // The GRUB EFI kinds, BiosGrub and the appended-partition kind carry the i386-pc modules and a
  // grub.cfg that prints the marker on the first serial port at 115200 baud, then halts.
  if (efi || kind == TestIsoKind::BiosGrub || kind == TestIsoKind::EfiInAppendedPartition) {
    fs::create_directories(tree + "/boot/grub/i386-pc");
    if (!Step("cp /usr/lib/grub/i386-pc/*.mod /usr/lib/grub/i386-pc/*.lst " + ShellQuote(tree + "/boot/grub/i386-pc/"),
              error))
      return false;
    WriteFileBytes(tree + "/boot/grub/grub.cfg",
                   "serial --unit=0 --speed=115200\nterminal_output serial console\necho " + marker + "\nhalt\n");
  }
  // Options of the image's boot records besides the tree.
  std::string boot;
  // Plain and BiosGrub add no boot record options, so their images have no El Torito entry.
  switch (kind) {
    case TestIsoKind::Plain:
    case TestIsoKind::BiosGrub:
      break;
    case TestIsoKind::Isolinux:
    case TestIsoKind::IsolinuxWithUefi:
    case TestIsoKind::IsolinuxWithUefiIa32: {
      if (kind != TestIsoKind::Isolinux) {
        const bool ia32 = kind == TestIsoKind::IsolinuxWithUefiIa32;
        // The IA32 loader goes under a lower-case path, the x64 one under upper case.
        const std::string loader = tree + (ia32 ? "/efi/boot/bootia32.efi" : "/EFI/BOOT/BOOTX64.EFI");
        fs::create_directories(fs::path(loader).parent_path());
        if (!MakeMarkerEfiLoader(dir, loader, ia32, error)) return false;
      }
      fs::create_directories(tree + "/isolinux");
      if (!Step("cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 " +
                    ShellQuote(tree + "/isolinux/"),
                error))
        return false;
      WriteFileBytes(tree + "/isolinux/isolinux.cfg", "default live\nlabel live\n  kernel /live/vmlinuz\n");
      // An El Torito BIOS entry for isolinux.bin plus an isohybrid MBR, so the image can also
      // start as a disk.
      boot =
          " -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 -boot-info-table"
          " -isohybrid-mbr /usr/lib/ISOLINUX/isohdpfx.bin";
      break;
    }
    case TestIsoKind::EfiInAppendedPartition: {
      const std::string loader = dir + "/appended-bootx64.efi";
      const std::string esp = dir + "/appended-esp.img";
      fs::remove(esp);
      // mkfs.fat -C makes a new 8192 KiB image file. The marker loader is then copied to
      // EFI/BOOT/BOOTX64.EFI in it, with mtools' checks skipped.
      if (!MakeMarkerEfiLoader(dir, loader, false, error) ||
          !Step("mkfs.fat -C " + ShellQuote(esp) + " 8192 >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " + ShellQuote(esp) +
                    " ::/EFI ::/EFI/BOOT && MTOOLS_SKIP_CHECK=1 mcopy -i " + ShellQuote(esp) + " " +
                    ShellQuote(loader) + " ::/EFI/BOOT/BOOTX64.EFI",
                error))
        return false;
      // The FAT image is appended as partition 2 with type 0xEF and also serves as the EFI El
      // Torito image by referring to that partition's whole extent. The tree itself holds no EFI
      // loader here.
      boot = " -append_partition 2 0xef " + ShellQuote(esp) + " -e --interval:appended_partition_2:all:: -no-emul-boot";
      break;
    }
    case TestIsoKind::EfiGrub:
    case TestIsoKind::EfiGrubLocalised:
    case TestIsoKind::EfiGrubLowercase:
    case TestIsoKind::EfiGrubIa32Lowercase:
    case TestIsoKind::RealisticPe: {
      const bool ia32 = kind == TestIsoKind::EfiGrubIa32Lowercase;
      // EfiGrub and EfiGrubLocalised use the upper-case path; the other EFI kinds use lower case.
      const std::string loader = kind == TestIsoKind::EfiGrub || kind == TestIsoKind::EfiGrubLocalised
                                     ? "/EFI/BOOT/BOOTX64.EFI"
                                 : realistic ? "/efi/boot/bootx64.efi"
                                 : ia32      ? "/efi/boot/bootia32.efi"
                                             : "/efi/boot/bootx64.efi";
      fs::create_directories(fs::path(tree + loader).parent_path());
      if (!MakeMarkerEfiLoader(dir, tree + loader, ia32, error)) return false;
      break;
    }
    case TestIsoKind::Bootmgr:
    case TestIsoKind::Grub4Dos: {
      const std::string name = kind == TestIsoKind::Bootmgr ? "BOOTMGR" : "GRLDR";
      // These loaders are taken from the build folder, not made here; a missing one fails with its
      // path.
      const std::string loader = std::string(ZZ_BINARY_DIR) + "/tests/disk/bootcode/" + name;
      if (!fs::exists(loader)) {
        *error = "no test loader at " + loader;
        return false;
      }
      fs::copy_file(loader, tree + "/" + name);
      break;
    }
  }
  fs::remove(iso);
  // The C.UTF-8 locale makes xorriso take the non-ASCII names as UTF-8. -R and -J with
  // -joliet-long write both name trees, under the volume id ZZ_PE.
  if (!Step("LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -R -J -joliet-long -V ZZ_PE" + boot + " -o " + ShellQuote(iso) +
                " " + ShellQuote(tree),
            error))
    return false;
  *isoPath = iso;
  *treePath = tree;
  return true;
}

bool MakeUsedStick(const std::string& image, bool gpt, std::string* error) {
  // The sfdisk script makes two partitions. The first starts at sector 2048 and is 65536 sectors
  // (32 MiB), an EFI system partition (GPT) or type c (MBR). The second fills the rest as basic
  // data or type 7. The \\n becomes printf's \n.
  const std::string table =
      gpt ? "label: gpt\\n2048,65536,C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
          : "label: dos\\n2048,65536,c\\n,,7\\n";
  if (!Step("printf '" + table + "' | sfdisk -q " + ShellQuote(image), error)) return false;
  DumpedTable dumped;
  // Exactly two partitions are required, and the code indexes them as [0] and [1] below.
  if (!DumpTable(image, &dumped) || dumped.partitions.size() != 2) {
    *error = "no two partitions on the used stick";
    return false;
  }
  const std::string dir = fs::path(image).parent_path().string() + "/used-files";
  fs::create_directories(dir);
  WriteFileBytes(dir + "/notes.txt", "a file the user kept on the stick\n");
  WriteFileBytes(dir + "/photo.bin", RandomBytes(256 * 1024, 5));
  const DumpedPartition& fat = dumped.partitions[0];
  // mtools takes "image@@offset" as a byte offset: a start of 2048 sectors gives @@1048576.
  const std::string at = ShellQuote(image + "@@" + std::to_string(fat.start * 512));
  // --offset is in sectors, and the block count is in KiB, so 65536 sectors become 32768. Both
  // file systems get the same two files, notes.txt and photo.bin, and the FAT side also gets an
  // empty EFI/BOOT folder.
  if (!Step("mkfs.fat --offset " + std::to_string(fat.start) + " " + ShellQuote(image) + " " +
                std::to_string(fat.size / 2) + " >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mmd -i " + at +
                " ::/EFI ::/EFI/BOOT && MTOOLS_SKIP_CHECK=1 mcopy -i " + at + " " + ShellQuote(dir + "/notes.txt") +
                " " + ShellQuote(dir + "/photo.bin") + " ::/",
            error))
    return false;
  const DumpedPartition& ntfs = dumped.partitions[1];
  // The loop device covers only the second partition's bytes, so mkntfs and ntfscp see a bare
  // volume.
  LoopDevice part(image, ntfs.start * 512, ntfs.size * 512);
  if (!part.ok()) {
    *error = "no loop device over the NTFS partition";
    return false;
  }
  return Step("mkntfs -Q -F -L USED " + part.device() + " >/dev/null && ntfscp " + part.device() + " " +
                  ShellQuote(dir + "/photo.bin") + " photo.bin >/dev/null && ntfscp " + part.device() + " " +
                  ShellQuote(dir + "/notes.txt") + " notes.txt >/dev/null",
              error);
}

char16_t MountAtLastFreeLetter(const char16_t* volumeName) {
  // Every mount in the system gets a letter from D: up, other tests' mounts included, and one that
  // appears while the job runs may take a letter the job has just freed: the stick takes the last
  // free letter, as far from those as can be.
  char16_t point[4] = {0, u':', u'\\', 0};
  // Scans from Z down to D and takes the first letter with no mount point: with Z: and Y: taken,
  // X: is used.
  for (char16_t c = u'Z'; !point[0] && c >= u'D'; --c)
    if (platform::MountPointOfLetter(c).empty()) point[0] = c;
  // Returns 0 when no letter is free or the mount fails, otherwise the letter used.
  return point[0] && MountVolume(point, volumeName, nullptr) ? point[0] : 0;
}

bool MakeWholeDeviceStick(UsbJobTarget& target, bool exfat, bool mount, char16_t* letter, std::string* error) {
  *letter = 0;
  const std::string device = ShellQuote(target.device());
  // -I lets mkfs.fat format the whole device without a partition table.
  if (!Step(exfat ? "mkfs.exfat -L CAMERA " + device + " >/dev/null 2>&1"
                  : "mkfs.fat -F 32 -I -n CAMERA " + device + " >/dev/null 2>&1",
            error))
    return false;
  if (!mount) return true;
  char16_t* name = GetLogicalVolumeName(target.disk()->number, 0, true);
  if (!name) {
    *error = "the system sees no volume on the whole device";
    return false;
  }
  *letter = MountAtLastFreeLetter(name);
  // The name is freed with std::free once the mount call has used it.
  std::free(name);
  if (!*letter) {
    *error = "cannot mount the stick: error " + std::to_string(platform::GetLastError());
    return false;
  }
  // Also checks that the platform's mount list shows the device, not only that the call succeeded.
  if (platform::MountsOfDevice(target.device()).empty()) {
    *error = "the stick is not mounted";
    return false;
  }
  const std::string folder = platform::VolumeNamespace::GetMountPoint(*letter);
  // Leaves a camera-like folder and file on the stick for the job to meet.
  fs::create_directories(folder + "/DCIM/100CAMERA");
  WriteFileBytes(folder + "/DCIM/100CAMERA/IMG_0001.JPG", RandomBytes(300 * 1024, 6));
  return true;
}

void ExpectStickHoldsTree(UsbJobTarget& target, const std::string& tree) {
  const std::string folder = target.MountFolder();
  ASSERT_FALSE(folder.empty());
  // Entries named ZZPE are left out of the comparison. When the folder is empty, ASSERT_FALSE
  // returns before the Unmount.
  CommandResult diff = testsupport::Run("diff -r -x ZZPE " + ShellQuote(tree) + " " + ShellQuote(folder));
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  target.Unmount();
}

UsbJobTarget::UsbJobTarget(const std::string& dir, uint64_t size, uint32_t sectorSize)
    : image_(dir + "/usb.img"), loop_((MakeSparseFile(dir + "/usb.img", size), dir + "/usb.img"), 0, 0, sectorSize) {
  // Without a loop device, neither the state folder nor disk_ is set.
  if (!loop_.ok()) return;
  // The job mounts below the state folder; a private one keeps parallel test runs apart.
  platform::SetStateFolderHostPath(dir + "/state");
  uint32_t number = 0, partition = 0;
  // The Disk is numbered after the loop device; when the number cannot be found, disk_ is not set.
  if (!platform::GetDeviceNumberOfPath(loop_.device(), &number, &partition)) return;
  disk_ = new Disk(number);
}

UsbJobTarget::~UsbJobTarget() {
  Unmount();
  delete disk_;
  platform::SetStateFolderHostPath("");
}

// Returns 0x7FFFFFFE when the ISO path has no path in the volume namespace, and 0x7FFFFFFD when
// the writer refuses to start. It returns 0x7FFFFFFF when the job does not finish within 300
// seconds, and the job's result otherwise.
int UsbJobTarget::Run(PEIsoWriterOptions options, const std::string& isoHostPath, const std::u16string& systemImage) {
  options.disk = disk_;
  std::u16string iso;
  if (!platform::VolumeNamespace::FromHostPath(isoHostPath, &iso)) return 0x7FFFFFFE;
  WaitingSink sink;
  PEIsoWriter writer;
  if (!writer.Start(&options, iso.c_str(), systemImage.empty() ? nullptr : systemImage.c_str(), &sink))
    return 0x7FFFFFFD;
  int result = sink.Wait(300);
  // The worker clears the busy flag right after the sink's Finish.
  for (int i = 0; i < 500 && PEIsoWriterBusy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return result;
}

std::string UsbJobTarget::MountFolder() const {
  const char16_t letter = PEIsoWriterDriveLetter.load();
  // The mount point of the job's drive letter, or an empty string when the job holds none.
  return letter ? platform::VolumeNamespace::GetMountPoint(letter) : "";
}

void UsbJobTarget::Unmount() {
  // The letter is read before unmounting, then released after every block volume whose device
  // number matches this disk has been unmounted.
  const char16_t letter = PEIsoWriterDriveLetter.load();
  for (const auto& v : platform::EnumerateBlockVolumes()) {
    uint32_t disk = 0, part = 0;
    if (disk_ && platform::GetDeviceNumberOfPath(v.devicePath, &disk, &part) && disk == disk_->number)
      platform::UnmountDevice(v.devicePath);
  }
  if (letter) platform::ReleaseDriveLetter(letter);
}

// The first entry of the image's partition table, with the table's sector size. It fails on an
// empty table.
bool UsbJobTarget::MainPartition(DumpedPartition* out, uint32_t* sectorSize) {
  DumpedTable table;
  if (!DumpTable(image_, &table) || table.partitions.empty()) return false;
  *out = table.partitions[0];
  *sectorSize = table.sectorSize;
  return true;
}

namespace {
constexpr const char* kOvmf32Code = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
constexpr const char* kOvmf32Vars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";
}  // namespace

bool HaveIa32Uefi() {
  // The IA32 UEFI boot needs the 32-bit firmware's code and variable files, GRUB's i386-efi NTFS
  // module and the 32-bit emulator.
  return fs::exists(kOvmf32Code) && fs::exists(kOvmf32Vars) && fs::exists("/usr/lib/grub/i386-efi/ntfs.mod") &&
         HaveTool("qemu-system-i386");
}

bool BootsToMarker(const std::string& image, bool uefi, const std::string& marker, int timeoutMs, std::string* log,
                   bool ia32) {
  TempDir work;
  if (!uefi) {
    // A BIOS boot goes through QemuMachine; the UEFI path below runs the emulator directly.
    QemuMachine machine({QemuDrive{image, true}}, work.path());
    if (!machine.ok()) return false;
    bool seen = machine.WaitForSerial(marker, timeoutMs);
    *log = machine.Serial();
    return seen;
  }
  const std::string serial = work / "com1.txt";
  // Software emulation, 256 MiB, no display, and -no-reboot so a reset ends the emulator. The
  // first serial port is written to a file, and the image is attached as a USB stick on an xHCI
  // controller as the first boot device.
  std::vector<std::string> args = {"qemu-system-x86_64",
                                   "-nodefaults",
                                   "-machine",
                                   "q35,accel=tcg",
                                   "-m",
                                   "256",
                                   "-display",
                                   "none",
                                   "-no-reboot",
                                   "-bios",
                                   "/usr/share/qemu/OVMF.fd",
                                   "-serial",
                                   "file:" + serial,
                                   "-device",
                                   "qemu-xhci,id=xhci",
                                   "-drive",
                                   "if=none,format=raw,id=stick,file=" + image,
                                   "-device",
                                   "usb-storage,bus=xhci.0,drive=stick,bootindex=0"};
  if (ia32) {
    // The 32-bit firmware comes only in its Secure Boot build (SMM and a secure flash); its variable
    // store holds no keys, so unsigned loaders still start.
    const std::string vars = work / "vars.fd";
    // The firmware writes into a private copy of the variable store.
    fs::copy_file(kOvmf32Vars, vars);
    args[0] = "qemu-system-i386";
    *std::find(args.begin(), args.end(), "q35,accel=tcg") = "q35,smm=on,accel=tcg";
    const auto bios = std::find(args.begin(), args.end(), "-bios");
    // Drops "-bios" and its value, since this firmware is loaded as flash instead.
    args.erase(bios, bios + 2);
    for (const std::string& extra :
         {std::string("-global"), std::string("driver=cfi.pflash01,property=secure,value=on"), std::string("-drive"),
          "if=pflash,format=raw,unit=0,readonly=on,file=" + std::string(kOvmf32Code), std::string("-drive"),
          "if=pflash,format=raw,unit=1,file=" + vars})
      args.push_back(extra);
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The emulator goes with the test, even one killed at its time limit.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard input and outputs go to /dev/null, so the emulator's output stays out of the test
    // log.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Exit status 127 when the emulator could not be started.
    _exit(127);
  }
  if (pid < 0) return false;
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls the serial file every 100 ms and stops on the marker, on the emulator's own exit, or at
  // the deadline. An emulator that has exited is marked with pid -1 so it is not killed again.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    *log = ReadFileBytes(serial);
    seen = log->find(marker) != std::string::npos;
    if (!seen && waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pid > 0) {
    // An emulator still running is killed and reaped, even after the marker was seen.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *log = ReadFileBytes(serial);
  return log->find(marker) != std::string::npos;
}

}  // namespace testsupport
