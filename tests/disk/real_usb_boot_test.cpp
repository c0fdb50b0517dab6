// A real kernel with a real USB stick: Debian 12's own kernel in QEMU, the host's tree shared read-only
// over 9p under a tmpfs overlay, a sparse stick on xHCI through usb-storage. RealUsbStick starts the
// guest; inside it the RealUsbGuest cases run from the same executable: the device list offers the
// unmounted, partitioned stick; a stick plugged in and pulled out through the QEMU monitor leads to
// refreshes that complete; the USB job writes the stick on MBR FAT32 (the kernel's vfat with utf8), once
// over FAT32 formatted on the whole device and mounted by the kernel, and on GPT NTFS from an ISO of
// localised and CJK names, checked by fsck and against xorriso's extraction.
// Back on the host the stick boots under OVMF to the ISO's marker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "media/pe_iso_writer.h"
#include "platform/block_devices.h"
#include "platform/device_monitor.h"
#include "platform/last_error.h"
#include "platform/mount_table.h"
#include "platform/program_folders.h"
#include "platform/volume_namespace.h"
#include "support/disk_image_support.h"
#include "support/finish_sink.h"
#include "support/log_capture.h"
#include "support/qemu_machine.h"
#include "support/test_support.h"
#include "support/usb_job_support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kStickBytes = 1ull << 30;
constexpr const char* kStickSerial = "ZZSTICK0001";
constexpr const char* kPlugSerial = "ZZPLUG0002";
constexpr const char* kOldLabel = "OLDSTICK";

// The folder shared with the guest; set only inside it.
std::string GuestWork() {
  const char* w = std::getenv("ZZ_GUEST_WORK");
  return w ? w : "";
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// A line on stderr as the host's half goes on: a run that the test runner's time limit ends still
// shows how far it came.
void Say(Clock::time_point start, const std::string& what) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  std::fprintf(stderr, "[real-usb %3lld s] %s\n", static_cast<long long>(seconds), what.c_str());
  std::fflush(stderr);
}

// Bounds of the guest's first console line. Under KVM the kernel's banner comes within a few seconds;
// some machines' /dev/kvm (a nested host's) takes the guest and never runs it. Under TCG on a loaded
// machine SeaBIOS and the kernel's unpacking alone took 43 s before the banner, so the bound of a
// silent guest leaves room for several times that and still stops it long before the guest's own time.
constexpr int kKvmProbeSeconds = 20;
constexpr int kSilentGuestSeconds = 240;

// Starts the kernel alone under `machine` and waits for its first console line: "" when it came, else
// what happened instead.
std::string FirstConsoleLine(const std::string& kernel, const std::string& machine, const std::string& append,
                             int seconds) {
  TempDir work;
  QemuMachine guest(work.path(), {"qemu-system-x86_64", "-nodefaults", "-machine", machine, "-m", "256", "-display",
                                  "none", "-no-reboot", "-kernel", kernel, "-append", append});
  if (!guest.ok()) return "the emulator did not start";
  if (guest.WaitForSerial("\n", seconds * 1000)) return "";
  return guest.IsRunning() ? "the guest printed nothing on its console in " + std::to_string(seconds) + " s"
                           : "the emulator ended without a console line";
}

// Whether KVM runs the guest here: `device` opens for reading and writing, and the kernel prints its
// first console line under KVM within a short time. `why` says how the answer came. ZZ_TEST_NO_KVM=1
// (a setting of this test) forces "no", so the TCG road is checked where KVM works.
bool KvmRunsTheGuest(const std::string& kernel, const std::string& device, std::string* why) {
  const char* forced = std::getenv("ZZ_TEST_NO_KVM");
  if (forced && std::string(forced) == "1") {
    *why = "ZZ_TEST_NO_KVM=1";
    return false;
  }
  if (access(device.c_str(), R_OK | W_OK) != 0) {
    *why = device + " cannot be opened for reading and writing";
    return false;
  }
  const std::string failed = FirstConsoleLine(kernel, "q35,accel=kvm", "console=ttyS0 panic=-1", kKvmProbeSeconds);
  *why = failed.empty() ? "the kernel spoke under KVM" : "under KVM " + failed;
  return failed.empty();
}

// The guest kernel, its initramfs and its modules' folder from the cache (fetched there unless it has
// them); `missing` says why they cannot be had.
struct GuestKernel {
  std::string kernel, initramfs, modules, missing;
};

GuestKernel FetchGuestKernel() {
  GuestKernel g;
  const char* cacheEnv = std::getenv("ZZ_GUEST_CACHE");
  const std::string cache = cacheEnv && *cacheEnv ? cacheEnv : std::string(ZZ_BINARY_DIR) + "/guest-cache";
  // This process has a network of its own (loopback only); the package comes through its parent's
  // where that can be entered (a filled cache needs none).
  const std::string script = "timeout 300 sh " +
                             ShellQuote(std::string(ZZ_SOURCE_DIR) + "/tests/disk/guest/make_guest.sh") + " " +
                             ShellQuote(cache) + " 2>&1";
  const std::string parentNet = "nsenter --net=/proc/" + std::to_string(getppid()) + "/ns/net";
  CommandResult made = testsupport::Run("if " + parentNet + " true 2>/dev/null; then " + parentNet + " " + script +
                                        "; else " + script + "; fi");
  if (made.exitCode != 0) {
    g.missing = std::string("Debian's kernel package could not be fetched and unpacked") +
                (made.exitCode == 124 ? " within 5 minutes: " : ": ") + made.output;
    return g;
  }
  std::vector<std::string> lines;
  std::istringstream madeLines(made.output);
  for (std::string l; std::getline(madeLines, l);)
    if (!l.empty() && l[0] == '/') lines.push_back(l);
  if (lines.size() < 2) {
    g.missing = "make_guest.sh named no kernel and initramfs: " + made.output;
    return g;
  }
  g.kernel = lines[lines.size() - 2];
  g.initramfs = lines.back();
  g.modules = fs::path(g.kernel).parent_path().parent_path().string() + "/lib/modules";
  return g;
}

// The end of a long text, for a failure message.
std::string Tail(const std::string& text, size_t bytes) {
  return text.substr(text.size() > bytes ? text.size() - bytes : 0);
}

// The stick the list offers, or null.
Disk* ListedStick(DiskList* list) {
  for (int i = 0; i < list->GetCount(); ++i)
    if (list->GetDisk(i)->device && list->GetDisk(i)->size == kStickBytes) return list->GetDisk(i);
  return nullptr;
}

int CountTargets(DiskList* list) {
  int n = 0;
  for (int i = 0; i < list->GetCount(); ++i) n += list->GetDisk(i)->device != nullptr;
  return n;
}

// Node of the stick's partition that carries `type` as blkid names it; empty when none.
std::string PartitionWith(uint32_t diskNumber, const std::string& type) {
  for (const auto& v : platform::EnumerateBlockVolumes()) {
    if (v.diskNumber != diskNumber) continue;
    CommandResult r = testsupport::Run("blkid -o value -s TYPE " + ShellQuote(v.devicePath));
    if (r.exitCode == 0 && r.output.substr(0, r.output.find('\n')) == type) return v.devicePath;
  }
  return "";
}

}  // namespace

// ---- inside the guest ----

TEST(RealUsbGuest, ListOffersTheUnmountedPartitionedStick) {
  if (GuestWork().empty()) GTEST_SKIP() << "runs inside the guest that RealUsbStick.DebianKernelInQemu starts";
  // usb-storage finds the stick on its own time after the module is loaded.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  bool present = false;
  while (!present && Clock::now() < deadline) {
    for (const auto& v : platform::EnumerateBlockVolumes())
      for (const auto& d : platform::EnumerateBlockDisks())
        present |= d.usb.found && d.size == kStickBytes && v.diskNumber == d.number && v.partitionNumber == 1;
    if (!present) Pause();
  }
  ASSERT_TRUE(present) << "the stick's partition never appeared";

  DiskList::Rebuild();
  Disk* stick = ListedStick(DiskList::Instance());
  ASSERT_NE(stick, nullptr);
  EXPECT_EQ(stick->busType, platform::kBusUsb);
  EXPECT_EQ(stick->removableMedia, 1);
  EXPECT_EQ(Utf8Of(stick->vendor), "QEMU");
  EXPECT_EQ(Utf8Of(stick->product), "QEMU HARDDISK");
  EXPECT_TRUE(stick->device->props.isUsb);
  EXPECT_EQ(stick->device->props.vid, 0x46F4u);
  EXPECT_EQ(stick->device->props.pid, 0x0001u);
  EXPECT_EQ(Utf8Of(stick->device->label), kOldLabel);
  EXPECT_EQ(Utf8Of(stick->device->displayText), "QEMU QEMU HARDDISK USB Device|1 GB");
  ASSERT_EQ(stick->partitions.GetCount(), 1);
  EXPECT_TRUE(static_cast<Partition*>(stick->partitions.Get(0))->drivePath.IsEmpty());
}

TEST(RealUsbGuest, PluggingAndPullingAStickRefreshesTheList) {
  if (GuestWork().empty()) GTEST_SKIP() << "runs inside the guest that RealUsbStick.DebianKernelInQemu starts";
  std::mutex mutex;
  std::condition_variable refreshed;
  std::vector<int> targets;  // targets listed after each completed refresh
  platform::DeviceChangeMonitor monitor([&] {
    DiskList::Rebuild();
    const int n = CountTargets(DiskList::Instance());
    std::lock_guard<std::mutex> lock(mutex);
    targets.push_back(n);
    refreshed.notify_all();
  });
  ASSERT_TRUE(monitor.Start());
  auto waitFor = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return refreshed.wait_for(lock, std::chrono::seconds(120),
                              [&] { return !targets.empty() && targets.back() == count; });
  };
  WriteFileBytes(GuestWork() + "/plug.request", "");
  EXPECT_TRUE(waitFor(2)) << "no refresh listed the plugged stick";
  WriteFileBytes(GuestWork() + "/unplug.request", "");
  EXPECT_TRUE(waitFor(1)) << "no refresh let the pulled stick go";
}

TEST(RealUsbGuest, JobWritesTheStick) {
  if (GuestWork().empty()) GTEST_SKIP() << "runs inside the guest that RealUsbStick.DebianKernelInQemu starts";
  const std::string work = GuestWork();
  const std::string iso = work + "/efigrub-localised.iso";  // built on the host
  const std::string extracted = "/tmp/xorriso";
  ASSERT_EQ(
      testsupport::Run("LC_ALL=C.UTF-8 xorriso -osirrox on -indev " + ShellQuote(iso) + " -extract / " + extracted)
          .exitCode,
      0);
  platform::SetStateFolderHostPath("/tmp/state");
  const struct {
    const char* what;
    uint8_t fileSystem;
    uint8_t style;
    bool wholeDevice;  // the stick carries FAT32 over the whole device, mounted by the kernel's vfat
  } cases[] = {
      {"MBR FAT32 over a stick formatted whole", kFileSystemFat32, kPartitionStyleMbr, true},
      {"MBR FAT32", kFileSystemFat32, kPartitionStyleMbr, false},
      {"GPT NTFS", kFileSystemNtfs, kPartitionStyleGpt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    DiskList::Rebuild();
    Disk* stick = ListedStick(DiskList::Instance());
    ASSERT_NE(stick, nullptr);
    if (c.wholeDevice) {
      platform::BlockDiskInfo info;
      ASSERT_TRUE(platform::FindBlockDisk(stick->number, &info));
      // The kernel reads the device afresh, as when the stick comes back after it was formatted.
      CommandResult made = testsupport::Run("mkfs.fat -F 32 -I -n CAMERA " + ShellQuote(info.devicePath) +
                                            " && blockdev --rereadpt " + ShellQuote(info.devicePath));
      ASSERT_EQ(made.exitCode, 0) << made.output;
      DiskList::Rebuild();
      stick = ListedStick(DiskList::Instance());
      ASSERT_NE(stick, nullptr) << "the list does not offer the stick formatted whole";
      char16_t* name = GetLogicalVolumeName(stick->number, 0, true);
      ASSERT_NE(name, nullptr);
      const char16_t letter = MountAtLastFreeLetter(name);
      std::free(name);
      ASSERT_NE(letter, 0) << "error " << platform::GetLastError();
      const auto mounts = platform::MountsOfDevice(info.devicePath);
      ASSERT_FALSE(mounts.empty());
      EXPECT_EQ(mounts[0].fsType, "vfat");
    }
    PEIsoWriterOptions options;
    options.disk = stick;
    options.fileSystem = c.fileSystem;
    options.partitionStyle = c.style;
    options.targetType = kBootTargetUefi;
    options.label = u"\u6f9c\u5cb3\u88c5\u673a";  // the default label
    std::u16string isoPath;
    ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(iso, &isoPath));
    FinishSink sink;
    PEIsoWriter writer;
    ASSERT_TRUE(writer.Start(&options, isoPath.c_str(), nullptr, &sink));
    int result = -1;
    ASSERT_TRUE(sink.Wait(&result, 240)) << "the job did not end";
    while (PEIsoWriterBusy.load()) Pause();  // cleared right after Finish
    ResetPEIsoWriterSteps();
    if (result != 0)
      for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s", line.c_str());
    ASSERT_EQ(result, 0);

    const bool fat = c.fileSystem == kFileSystemFat32;
    const std::string node = PartitionWith(stick->number, fat ? "vfat" : "ntfs");
    ASSERT_FALSE(node.empty());
    if (fat) {
      // The job's own mount is the kernel's vfat, which keeps every name only with utf8.
      const std::string mounts = ReadFileBytes("/proc/self/mounts");
      std::istringstream lines(mounts);
      std::string line, seen;
      while (std::getline(lines, line))
        if (line.rfind(node + " ", 0) == 0) seen = line;
      EXPECT_NE(seen.find(" vfat "), std::string::npos) << seen;
      EXPECT_NE(seen.find("utf8"), std::string::npos) << seen;
    }
    for (const auto& v : platform::EnumerateBlockVolumes())
      if (v.diskNumber == stick->number) platform::UnmountDevice(v.devicePath);
    CommandResult check = testsupport::Run((fat ? "fsck.fat -n " : "ntfsfix -n ") + ShellQuote(node));
    if (fat) {
      EXPECT_EQ(FatCheckFindings(check.output), "") << check.output;
    } else {
      EXPECT_EQ(check.exitCode, 0) << check.output;
    }

    const std::string copy = "/tmp/copy";
    fs::create_directories(copy);
    {
      MountGuard mount(fat ? "mount -t vfat -o ro,utf8 " + node + " " + copy : "ntfs-3g -o ro " + node + " " + copy,
                       copy);
      ASSERT_TRUE(mount.ok()) << mount.output();
      CommandResult diff = testsupport::Run("diff -r -x GRLDR " + extracted + " " + copy);
      EXPECT_EQ(diff.exitCode, 0) << diff.output.substr(0, 2000);
    }
  }
  DiskList::Destroy();
}

// ---- on the host ----

TEST(RealUsbStick, KvmIsTakenOnlyWhereItRunsTheGuest) {
  if (!GuestWork().empty()) GTEST_SKIP() << "the host's half";
  if (!HaveTool("qemu-system-x86_64")) GTEST_SKIP() << "needs qemu-system-x86_64";
  const GuestKernel g = FetchGuestKernel();
  if (!g.missing.empty()) GTEST_SKIP() << g.missing;
  TempDir work;
  std::string why;
  const std::string absent = work / "kvm";
  EXPECT_FALSE(KvmRunsTheGuest(g.kernel, absent, &why));
  EXPECT_EQ(why, absent + " cannot be opened for reading and writing");
  {
    // The test's setting answers "no" before anything is tried, whatever the device.
    const char* given = std::getenv("ZZ_TEST_NO_KVM");
    const std::string kept = given ? given : "";
    setenv("ZZ_TEST_NO_KVM", "1", 1);
    EXPECT_FALSE(KvmRunsTheGuest(g.kernel, "/dev/null", &why));
    if (given)
      setenv("ZZ_TEST_NO_KVM", kept.c_str(), 1);
    else
      unsetenv("ZZ_TEST_NO_KVM");
    EXPECT_EQ(why, "ZZ_TEST_NO_KVM=1");
  }
  // A kernel that writes nothing to its serial console, as a stock kernel does under a nested host's
  // KVM that takes it and never runs it: given up at the probe's bound, not taken. Its console is the
  // screen and it is not told to reboot on panic, so it neither speaks nor ends.
  const auto before = Clock::now();
  EXPECT_EQ(FirstConsoleLine(g.kernel, "q35,accel=tcg", "console=tty0", kKvmProbeSeconds),
            "the guest printed nothing on its console in " + std::to_string(kKvmProbeSeconds) + " s");
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(kKvmProbeSeconds + 30));
  const bool kvm = KvmRunsTheGuest(g.kernel, "/dev/kvm", &why);
  std::fprintf(stderr, "[real-usb] here KVM %s (%s)\n", kvm ? "runs the guest" : "is not used", why.c_str());
}

TEST(RealUsbStick, DebianKernelInQemu) {
  if (!GuestWork().empty()) GTEST_SKIP() << "the host's half";
  // The test runner allows 15 minutes: the fetch, the guest and the boot each get a share of them, so
  // a stage that hangs fails here with what the guest said instead of being killed silently.
  const auto start = Clock::now();
  std::string missing;
  if (!HaveUsbJobTools(&missing)) GTEST_SKIP() << "needs " << missing;
  for (const char* tool : {"qemu-system-x86_64", "apt-get", "apt-cache", "dpkg-deb", "busybox", "blkid", "nsenter"})
    if (!HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
  Say(start, "Debian's kernel package (fetched unless the guest cache has it)");
  const GuestKernel g = FetchGuestKernel();
  if (!g.missing.empty()) GTEST_SKIP() << g.missing;
  Say(start, "kernel and initramfs ready");
  const std::string &kernel = g.kernel, &initramfs = g.initramfs, &modules = g.modules;
  std::string why;
  const bool kvm = KvmRunsTheGuest(kernel, "/dev/kvm", &why);
  const std::string accelerator = kvm ? "KVM" : "TCG";
  Say(start, "accelerator " + accelerator + " (" + why + ")");
  RecordProperty("accelerator", accelerator);

  TempDir work;
  std::string iso, tree, error;
  ASSERT_TRUE(BuildTestIso(work.path(), TestIsoKind::EfiGrubLocalised, &iso, &tree, &error)) << error;
  // As sold and as left by a job: an MBR, a FAT32 partition at 1 MiB, nothing mounted.
  const std::string stick = work / "stick.img", plug = work / "plug.img";
  ASSERT_TRUE(MakeSparseFile(stick, kStickBytes));
  ASSERT_EQ(testsupport::Run("printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + ShellQuote(stick)).exitCode,
            0);
  ASSERT_EQ(testsupport::Run("mkfs.fat -F 32 -h 2048 --offset 2048 -n " + std::string(kOldLabel) + " " +
                             ShellQuote(stick) + " " + std::to_string((kStickBytes >> 10) - 1024))
                .exitCode,
            0);
  ASSERT_TRUE(MakeSparseFile(plug, 256ull << 20));
  ASSERT_EQ(testsupport::Run("printf 'label: gpt\\nstart=2048, type=L\\n' | sfdisk -q " + ShellQuote(plug)).exitCode,
            0);
  // The guest sees this folder at /zzwork (below /tmp a test process would drop it as another's mount).
  WriteFileBytes(work / "guest_run.sh", "exec env ZZ_GUEST_WORK=/zzwork " +
                                            ShellQuote(fs::read_symlink("/proc/self/exe").string()) +
                                            " --gtest_filter='RealUsbGuest.*'\n");
  // The guest mounts a fresh /tmp; the checkout, the build folder and this program may lie below it.
  WriteFileBytes(work / "keep.list", fs::canonical(ZZ_SOURCE_DIR).string() + "\n" +
                                         fs::canonical(ZZ_BINARY_DIR).string() + "\n" +
                                         fs::read_symlink("/proc/self/exe").parent_path().string() + "\n");

  QemuMachine guest(work.path(),
                    {"qemu-system-x86_64",
                     "-nodefaults",
                     "-machine",
                     kvm ? "q35,accel=kvm" : "q35,accel=tcg",
                     "-m",
                     "1536",
                     "-smp",
                     "2",
                     "-display",
                     "none",
                     "-no-reboot",
                     "-kernel",
                     kernel,
                     "-initrd",
                     initramfs,
                     "-append",
                     "console=ttyS0 panic=-1 sysrq_always_enabled zz.modules=" + modules,
                     "-virtfs",
                     "local,path=/,mount_tag=hostroot,security_model=none,readonly=on",
                     "-virtfs",
                     "local,path=" + work.path() + ",mount_tag=work,security_model=none",
                     "-device",
                     "qemu-xhci,id=xhci",
                     "-drive",
                     "if=none,id=stick,format=raw,file=" + stick,
                     "-device",
                     "usb-storage,bus=xhci.0,drive=stick,removable=on,serial=" + std::string(kStickSerial)});
  ASSERT_TRUE(guest.ok());
  Say(start, "guest started");
  // The guest asks for the second stick through files in the shared folder.
  bool plugged = false, pulled = false, spoke = false, silent = false;
  const auto started = Clock::now(), deadline = start + std::chrono::seconds(660);
  while (guest.IsRunning() && Clock::now() < deadline) {
    if (!spoke) {
      spoke = guest.Serial().find('\n') != std::string::npos;
      if (spoke) Say(start, "the guest's kernel speaks on its console");
      silent = !spoke && Clock::now() - started > std::chrono::seconds(kSilentGuestSeconds);
      if (silent) break;
    }
    if (!plugged && fs::exists(work / "plug.request")) {
      EXPECT_TRUE(guest.MonitorCommand("drive_add 0 if=none,id=plug,format=raw,file=" + plug));
      EXPECT_TRUE(guest.MonitorCommand("device_add usb-storage,bus=xhci.0,drive=plug,id=plugged,removable=on,serial=" +
                                       std::string(kPlugSerial)));
      plugged = true;
    }
    if (plugged && !pulled && fs::exists(work / "unplug.request")) {
      EXPECT_TRUE(guest.MonitorCommand("device_del plugged"));
      pulled = true;
    }
    Pause();
  }
  ASSERT_FALSE(silent) << "the guest printed nothing on its console in " << kSilentGuestSeconds << " s under "
                       << accelerator << "; stopped";
  const bool ended = !guest.IsRunning();
  std::string dump;
  if (!ended) {
    // Where it hangs: the guest's own tasks from its watcher, the kernel's blocked ones on the console.
    WriteFileBytes(work / "dump.request", "");
    guest.MonitorCommand("sendkey alt-sysrq-w");
    for (int i = 0; i < 300 && !fs::exists(work / "guest.dump"); ++i) Pause();
    dump = ReadFileBytes(work / "guest.dump");
  }
  Say(start, ended ? "guest ended" : "guest did not end in time");
  const std::string out = ReadFileBytes(work / "guest.out");
  const std::string serial = guest.Serial();
  ASSERT_TRUE(ended) << "the guest did not end in time\n"
                     << out << "\n--- the guest's tasks\n"
                     << dump << "\n--- its console\n"
                     << Tail(serial, 12000);
  EXPECT_TRUE(plugged && pulled);
  ASSERT_EQ(ReadFileBytes(work / "guest.rc"), "0\n") << out << Tail(serial, 4000);
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;

  std::string log;
  EXPECT_TRUE(BootsToMarker(stick, true, kUsbJobMarker, 180000, &log)) << log;
  Say(start, "the stick booted (or not) under OVMF");
}
