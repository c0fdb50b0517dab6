// Boot-media target admission and the disk list over a device-tree fixture: sticks, USB hard disks,
// card readers, virtual disks, tiny media and the excluded label.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/drive_access.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "support/log_capture.h"
#include "support/sysfs_fixture.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

Disk* FindByVendor(DiskList* list, const char16_t* vendor) {
  for (int i = 0; i < list->GetCount(); ++i)
    if (list->GetDisk(i)->vendor == vendor) return list->GetDisk(i);
  return nullptr;
}

// Builds the list on a thread of its own and waits a bounded time for it: a build that asks for the
// list it is building waits for itself for ever.
bool RebuildWithin(std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> built = done->get_future();
  std::thread([done] {
    DiskList::Rebuild();
    done->set_value();
  }).detach();
  return built.wait_for(limit) == std::future_status::ready;
}

const FixtureUsb kStick{0x0781, 0x5567, "480", "2.00", "4C53", "usb-storage", "1-2"};

}  // namespace

// Sticks as they come out of the box and out of a job: partitioned, the first partition at 1 MiB,
// nothing mounted (no automount). The list is built, and the label comes from that partition.
TEST(DeviceTargets, UnmountedPartitionedSticks) {
  if (!HaveTool("mkfs.fat") || !HaveTool("mkntfs") || !HaveTool("sfdisk"))
    GTEST_SKIP() << "needs mkfs.fat, mkntfs, sfdisk";
  struct Case {
    const char* table;
    const char* type;
    bool ntfs;
    const char* label;
  };
  const Case cases[] = {
      {"dos", "c", false, "STICK"},
      {"gpt", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", true, "Windows USB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    SysfsFixture fx(dir);
    ASSERT_TRUE(fx.Add({"sda", 256ull << 30, false, "ATA", "Samsung SSD", "1.00", std::nullopt, "SYSTEM", true, true}));
    FixtureDisk stick{"sdb", 8000000000ull, true, "SanDisk", "Cruzer Blade", "1.00", kStick, c.label, false};
    stick.ntfs = c.ntfs;
    stick.table = c.table;
    stick.partitionType = c.type;
    ASSERT_TRUE(fx.Add(stick));
    fx.Install();

    ASSERT_TRUE(RebuildWithin(std::chrono::seconds(60))) << "the list build never ended";
    Disk* s = FindByVendor(DiskList::Instance(), u"SanDisk");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->partitions.GetCount(), 1);
    EXPECT_TRUE(static_cast<Partition*>(s->partitions.Get(0))->drivePath.IsEmpty());
    ASSERT_NE(s->device, nullptr);
    EXPECT_EQ(Utf8Of(s->device->label), c.label);
    EXPECT_EQ(Utf8Of(s->device->displayText), "SanDisk Cruzer Blade USB Device|7 GB");
    DiskList::Destroy();
  }
}

// Idle loop devices are no disks, and real disks are numbered before loop devices: 70 images that
// others attached (snap packages) leave a stick below 64, whether it was there first or comes later.
TEST(DeviceTargets, StickNumberedBeforeForeignLoopDevices) {
  if (!HaveTool("mkfs.fat") || !HaveTool("sfdisk")) GTEST_SKIP() << "needs mkfs.fat and sfdisk";
  for (bool pluggedLater : {false, true}) {
    SCOPED_TRACE(pluggedLater ? "stick plugged in later" : "stick there first");
    TempDir dir;
    SysfsFixture fx(dir);
    for (int i = 0; i < 8; ++i) fx.AddLoop(i, "", 0);
    for (int i = 8; i < 78; ++i) fx.AddLoop(i, "/var/lib/snapd/snaps/app" + std::to_string(i) + ".snap", 64ull << 20);
    FixtureDisk stick{"sdb", 8000000000ull, true, "SanDisk", "Cruzer Blade", "1.00", kStick, "STICK", false};
    stick.table = "dos";
    stick.partitionType = "c";
    if (!pluggedLater) {
      ASSERT_TRUE(fx.Add(stick));
    }
    fx.Install();
    std::map<std::string, uint32_t> before;
    if (pluggedLater) {
      for (const auto& d : platform::EnumerateBlockDisks()) before[d.name] = d.number;
      ASSERT_EQ(before.size(), 64u);
      ASSERT_TRUE(fx.Add(stick));
    }

    DiskList::Rebuild();
    Disk* s = FindByVendor(DiskList::Instance(), u"SanDisk");
    ASSERT_NE(s, nullptr);
    EXPECT_LT(s->number, 64u);
    EXPECT_NE(s->device, nullptr);
    const auto disks = platform::EnumerateBlockDisks();
    EXPECT_EQ(disks.size(), 64u);
    std::set<uint32_t> numbers;
    int moved = 0;
    for (const auto& d : disks) {
      numbers.insert(d.number);
      EXPECT_NE(d.name, "loop0");  // idle
      EXPECT_NE(d.name, "loop7");
      if (before.count(d.name) && before[d.name] != d.number) ++moved;
    }
    EXPECT_EQ(numbers.size(), 64u);
    EXPECT_EQ(moved, 0);  // a loop device gave its number up or kept it
    DiskList::Destroy();
  }
}

TEST(DeviceTargets, AdmissionOverFixtures) {
  if (!HaveTool("mkfs.fat") || !HaveTool("mkntfs")) GTEST_SKIP() << "mkfs.fat or mkntfs missing";
  TempDir dir;
  SysfsFixture fx(dir);
  const uint64_t k1T = 1000204886016ull;
  FixtureUsb stick{0x0781, 0x5567, "480", "2.00", "4C53", "usb-storage", "1-2"};
  FixtureUsb hdd{0x1234, 0x5678, "5000", "3.00", "57", "uas", "2-1"};
  FixtureUsb reader{0x0BDA, 0x0159, "480", "2.00", "20", "ums-realtek", "1-3"};
  FixtureUsb slow{0x090C, 0x1000, "480", "3.10", "99", "usb-storage", "1-4.2"};
  FixtureUsb tiny{0x1111, 0x2222, "12", "1.10", "1", "usb-storage", "1-5"};
  FixtureUsb other{0x1111, 0x2223, "480", "2.00", "2", "usb-storage", "1-6"};
  FixtureUsb vhd{0x1111, 0x2224, "480", "2.00", "3", "usb-storage", "1-7"};
  ASSERT_TRUE(fx.Add({"sda", 256ull << 30, false, "ATA", "Samsung SSD", "1.00", std::nullopt, "SYSTEM", true, true}));
  ASSERT_TRUE(fx.Add({"sdb", 8000000000ull, true, "SanDisk", "Cruzer Blade", "1.00", stick, "MYSTICK"}));
  ASSERT_TRUE(fx.Add({"sdc", k1T, false, "WDC", "WD10EZEX-00BN5A0", "1.00", hdd, "BACKUP"}));
  ASSERT_TRUE(fx.Add({"sdd", k1T, false, "Generic", "SD/MMC", "1.00", reader, "CARD"}));
  ASSERT_TRUE(fx.Add({"sde", 4ull << 20, true, "Tiny", "Stick", "1.00", tiny, "TINY"}));
  ASSERT_TRUE(
      fx.Add({"sdf", 8000000000ull, true, "Other", "Stick", "1.00", other, "DeviveraDoriVevud", true, false, true}));
  ASSERT_TRUE(fx.Add({"sdg", 16000000000ull, true, "Kingston", "DataTraveler", "1.00", slow, std::nullopt}));
  ASSERT_TRUE(fx.Add({"sdh", k1T, false, "Msft", "Virtual Disk", "1.0", vhd, "VHD"}));
  fx.Install();

  for (bool allowHdd : {false, true}) {
    SCOPED_TRACE(allowHdd ? "hard disks allowed" : "hard disks refused");
    AllowHardDiskTargets = allowHdd;
    DiskList::Rebuild();
    DiskList* list = DiskList::Instance();
    ASSERT_EQ(list->GetCount(), 8);

    Disk* sata = FindByVendor(list, u"ATA");
    ASSERT_NE(sata, nullptr);
    EXPECT_EQ(sata->device, nullptr);
    ASSERT_EQ(sata->partitions.GetCount(), 1);
    auto* sys = static_cast<Partition*>(sata->partitions.Get(0));
    EXPECT_EQ(sys->isSystem, 1);
    EXPECT_TRUE(sys->drivePath == u"C:");
    int index = -1;
    EXPECT_EQ(list->FindSystemDisk(&index), sata);
    EXPECT_EQ(index, 0);

    Disk* s = FindByVendor(list, u"SanDisk");
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->device, nullptr);
    EXPECT_EQ(s->device->disk, s);
    EXPECT_EQ(Utf8Of(s->device->displayText), "SanDisk Cruzer Blade USB Device|MYSTICK (D:)|7 GB");
    EXPECT_TRUE(s->device->label == u"MYSTICK");
    EXPECT_EQ(s->device->props.vid, 0x0781u);
    EXPECT_EQ(s->device->props.pid, 0x5567u);
    EXPECT_EQ(s->device->props.speed, 3u);
    EXPECT_EQ(s->device->props.port, 2u);
    EXPECT_TRUE(s->device->props.isUsb);
    EXPECT_FALSE(s->device->props.isCardReader);
    EXPECT_TRUE(s->device->deviceInstanceId == u"USBSTOR\\DISK&VEN_SanDisk&PROD_Cruzer_Blade&REV_1.00\\sdb");
    EXPECT_EQ(s->busType, 7);
    EXPECT_EQ(s->removableMedia, 1);

    Disk* wd = FindByVendor(list, u"WDC");
    ASSERT_NE(wd, nullptr);
    EXPECT_EQ(HddScore(wd->number, 0x1234, 0x5678, u"WDC WD10EZEX-00BN5A0 USB Device"), 3 + 10 + 10);
    if (allowHdd) {
      ASSERT_NE(wd->device, nullptr);
      EXPECT_TRUE(wd->device->props.isUasp);
      EXPECT_EQ(wd->device->props.speed, 4u);
    } else {
      EXPECT_EQ(wd->device, nullptr);
    }

    Disk* card = FindByVendor(list, u"Generic");
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->device, nullptr);  // card readers skip the hard-disk test
    EXPECT_TRUE(card->device->props.isUsb);
    EXPECT_TRUE(card->device->props.isCardReader);

    Disk* vd = FindByVendor(list, u"Msft");
    ASSERT_NE(vd, nullptr);
    ASSERT_NE(vd->device, nullptr);
    EXPECT_TRUE(vd->device->props.isVirtualDisk);
    EXPECT_EQ(vd->device->props.vid, 0u);  // a virtual disk's USB device is not looked at

    EXPECT_EQ(FindByVendor(list, u"Tiny")->device, nullptr);
    EXPECT_EQ(FindByVendor(list, u"Other")->device, nullptr);

    Disk* bare = FindByVendor(list, u"Kingston");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->partitions.GetCount(), 0);
    ASSERT_NE(bare->device, nullptr);
    EXPECT_EQ(Utf8Of(bare->device->displayText), "Kingston DataTraveler USB Device|14 GB");
    EXPECT_EQ(bare->device->props.speed, 3u);
    EXPECT_EQ(bare->device->props.speedUpgrade, 2u);
    EXPECT_EQ(bare->device->props.port, 2u);

    // Internal partitions: neither targets nor removable.
    int seen = 0;
    list->ForEachInternalPartition([](Partition*, void* n) { ++*static_cast<int*>(n); }, &seen);
    EXPECT_EQ(seen, allowHdd ? 1 : 2);  // the system disk, and the refused USB hard disk
  }
  AllowHardDiskTargets = false;
  DiskList::Destroy();
}

TEST(HddScore, NameAndIdTables) {
  // Disk 63 is absent: no letters (0) and no size (-10).
  struct Case {
    const char16_t* name;
    uint32_t vid, pid;
    int score;
  };
  const Case cases[] = {
      {u"IC35L060AVV207", 0, 0, -10 + 10},  // "IC#": its fourth character is a digit
      {u"IC", 0, 0, -10},                   // the entry is longer than the name
      {u"ICX", 0, 0, -10},
      {u"wdc wd5000", 0, 0, -10 + 10},   // letters compare without case
      {u"PNY USB 2.0", 0, 0, -10 - 15},  // found though longer entries come before it
      {u"PNY 2GB", 0, 0, -10 - 15},      // ... and though "EXCELSTOR", before it, is longer than the name
      {u"Generic Flash Disk", 0, 0, -10 - 10},
      {u"Gadget Flash", 0, 0, -10 - 10 - 10},
      {u"generic flash", 0, 0, -10},            // the substrings compare with case
      {nullptr, 0x05E3, 0x0731, -10 - 5 + 10},  // the first of two entries wins
      {nullptr, 0x067B, 0x2517, -10 + 7 - 20},
      {u"SAMSUNG HD", 0x04E8, 0x0100, -10 + 5 + 5 - 20},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HddScore(63, c.vid, c.pid, c.name), c.score) << (c.name ? "named" : "unnamed") << " " << c.vid;
}

// Volume 1 is not volume 10: device names match whole.
TEST(DeviceNames, MatchWholeNotByPrefix) {
  if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
  TempDir dir;
  SysfsFixture fx(dir);
  FixtureDisk d{"sdb", 8000000000ull, true, "Some", "Stick", "1.00", FixtureUsb{0x1111, 0x3333}, "ONE"};
  d.morePartitions = {2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(fx.Add(d));
  fx.Install();
  const std::string one = fx.devRoot() + "/sdb1", ten = fx.devRoot() + "/sdb10";
  char16_t* nameOne = GetVolumeNameOfDevicePath(WideOfUtf8(one), false);
  char16_t* nameTen = GetVolumeNameOfDevicePath(WideOfUtf8(ten), false);
  char16_t* nameNone = GetVolumeNameOfDevicePath(WideOfUtf8(fx.devRoot() + "/sdb"), false);
  ASSERT_NE(nameOne, nullptr);
  ASSERT_NE(nameTen, nullptr);
  EXPECT_EQ(nameNone, nullptr);
  EXPECT_NE(Utf8Of(nameOne), Utf8Of(nameTen));
  std::string node;
  ASSERT_TRUE(platform::ResolveDrivePath(U16Of(nameOne), &node));
  EXPECT_EQ(node, one);
  ASSERT_TRUE(platform::ResolveDrivePath(U16Of(nameTen), &node));
  EXPECT_EQ(node, ten);
  free(nameOne);
  free(nameTen);

  DiskList::Rebuild();
  Disk* disk = DiskList::Instance()->GetDisk(0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->partitions.GetCount(), 10);
  // The partition behind a path on volume 1 is volume 1's, not 10's.
  const std::u16string path = std::u16string(static_cast<Partition*>(disk->partitions.Get(0))->drivePath) + u"\\x";
  Partition* p = DiskList::Instance()->FindPartitionOfPath(path.c_str(), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->partitionNumber, 1u);
  EXPECT_EQ(Utf8Of(p->devicePath), one);
  DiskList::Destroy();
}

namespace {

// How often `what` occurs in everything logged.
int Occurrences(LogCapture& log, const std::string& what) {
  int n = 0;
  for (const std::string& text : log.lines())
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A rebuild logs the disks when they differ from the last build's, and one line when they do not:
// a machine whose devices come and go rebuilds the list often.
TEST(DiskListLog, RebuildLogsTheDisksOnlyWhenTheyChanged) {
  if (!HaveTool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat missing";
  TempDir dir;
  auto fx = std::make_unique<SysfsFixture>(dir);
  ASSERT_TRUE(fx->Add({"sdb", 8000000000ull, true, "Some", "Stick", "1.00", FixtureUsb{0x1111, 0x3333}, "ONE"}));
  fx->Install();
  DiskList::Rebuild();
  {
    LogCapture log;
    DiskList::Rebuild();
    DiskList::Rebuild();
    EXPECT_EQ(Occurrences(log, " hd("), 0);
    EXPECT_EQ(Occurrences(log, "Disk list rebuilt: 1 disks, no change\n"), 2);
  }
  fx.reset();
  TempDir otherDir;
  SysfsFixture two(otherDir);
  // Another stick in its place, with two partitions.
  FixtureDisk other{"sdb", 16000000000ull, true, "Other", "Stick", "1.00", FixtureUsb{0x1111, 0x4444}, "TWO"};
  other.morePartitions = {2};
  ASSERT_TRUE(two.Add(other));
  two.Install();
  {
    LogCapture log;
    DiskList::Rebuild();
    std::string all;
    for (const std::string& text : log.lines()) all += text;
    EXPECT_EQ(Occurrences(log, " hd("), 1) << all;
    EXPECT_EQ(Occurrences(log, "no change"), 0) << all;
  }
  DiskList::Destroy();
}

}  // namespace
