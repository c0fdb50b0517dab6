// New layouts for boot-media drives, written to loop devices over sparse images and read back by
// sfdisk and sgdisk; layouts made by those tools read back by Disk::GetPartitionData.
#include "disk/partition_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "platform/block_devices.h"
#include "platform/device_names.h"
#include "platform/windows_errors.h"
#include "support/disk_image_support.h"
#include "support/test_support.h"

using namespace testsupport;

namespace {

// One layout request and its outcome: the disk size and sector size, the arguments
// CreatePartitionLayout gets, the image size the UEFI:NTFS source returns (none means it reports
// failure), whether the call must succeed, the expected partitions and, for GPT, the usable range
// sgdisk must print.
struct LayoutCase {
  const char* what;
  uint64_t diskSize;
  uint32_t sectorSize;
  int style;  // 0 MBR, 1 GPT
  uint32_t fileSystem;
  bool marker;
  uint32_t extra;
  bool oldBios;
  std::optional<size_t> imageSize;  // UEFI:NTFS image in the payload
  bool ok;
  // Expected partitions: start and length in bytes, MBR type or GPT name.
  struct Part {
    uint64_t start, length;
    const char* type;
    const char* name;
  };
  std::vector<Part> parts;
  uint64_t firstUsableLba = 0, lastUsableLba = 0;
};

// Makes an image of `size` bytes in a pattern under which shifted copies differ, with the text
// UEFI_NTFS at offset 43 once the image is longer than 52 bytes.
std::vector<uint8_t> TestImage(size_t size) {
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>(i * 13 + 1);
  if (size > 52) std::memcpy(&img[43], "UEFI_NTFS", 9);
  return img;
}

// Reads up to `length` bytes at `offset`. Near the end of the file it returns fewer bytes, and if
// the read fails entirely the string comes back empty.
std::string ReadRange(const std::string& path, uint64_t offset, size_t length) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::string data(length, '\0');
  f.read(data.data(), static_cast<std::streamsize>(length));
  data.resize(static_cast<size_t>(f.gcount()));
  return data;
}

// True when the first `bytes` of the file are zero. A shorter file is judged on what it has, so an
// empty read counts as all zero.
bool AllZero(const std::string& path, uint64_t bytes) {
  std::string data = ReadRange(path, 0, bytes);
  return data.find_first_not_of('\0') == std::string::npos;
}

}  // namespace

// Each row gets a fresh sparse image behind a loop device with the row's sector size and is laid
// out through CreatePartitionLayout. It is then read back by sfdisk for offsets, sizes, types and
// label, and by sgdisk for names, verification and the usable range.
TEST(PartitionLayout, RequestsAgreeWithSfdiskAndSgdisk) {
  if (!IsRoot() || !HaveTool("sgdisk") || !HaveTool("sfdisk")) GTEST_SKIP() << "needs root, sfdisk and sgdisk";
  // This is 16 GB in decimal, which is 31250000 sectors of 512 bytes.
  const uint64_t k16G = 16000000000ull;
  // In the first row, the main partition runs from sector 2048 for 31245858 sectors to sector
  // 31247906, where the 1024-sector image partition begins. Old BIOS on MBR starts at 32256 bytes,
  // one 63-sector track, with lengths in whole tracks: 2097088 / 63 = 33287, less one, gives 33286
  // tracks or 2097018 sectors. An image of 524289 bytes rounds up to 1025 sectors, 524800 bytes.
  // GPT rows end the usable range 34 sectors before the disk's end, so 4096-byte sectors give
  // 262144 − 34 = 262110.
  const std::vector<LayoutCase> cases = {
      {"MBR NTFS with UEFI:NTFS",
       k16G,
       512,
       0,
       2,
       false,
       4,
       false,
       524288,
       true,
       {{1048576, 31245858ull * 512, "7", ""}, {15998927872ull, 524288, "ef", ""}}},
      {"GPT NTFS with UEFI:NTFS",
       k16G,
       512,
       1,
       2,
       false,
       4,
       false,
       524288,
       true,
       {{1048576, 31245795ull * 512, "", "Main Data Partition"},
        {1048576 + 31245795ull * 512, 524288, "", "UEFI:NTFS"}},
       34,
       34 + 15999965696ull / 512 - 1},
      {"MBR FAT32 old BIOS fixes with BIOS compatibility",
       1ull << 30,
       512,
       0,
       1,
       false,
       8,
       true,
       std::nullopt,
       true,
       {{32256, (2097088ull / 63 - 1) * 63 * 512, "c", ""},
        {32256 + (2097088ull / 63 - 1) * 63 * 512, 32256, "ea", ""}}},
      {"GPT keeps 1 MiB with old BIOS fixes",
       1ull << 30,
       512,
       1,
       1,
       false,
       0,
       true,
       std::nullopt,
       true,
       {{1048576, ((1ull << 30) - 1048576) / 512 * 512 - 33 * 512, "", "Main Data Partition"}},
       34,
       2097118},
      {"MBR FAT16 with the UEFI marker",
       256ull << 20,
       512,
       0,
       0,
       true,
       0,
       false,
       std::nullopt,
       true,
       {{1048576, (256ull << 20) - 1048576, "e", ""}}},
      {"UEFI:NTFS length rounded to whole sectors",
       1ull << 30,
       512,
       0,
       4,
       false,
       4 | 8,
       false,
       524289,
       true,
       {{1048576, (2095104ull / 63 - 33) * 63 * 512, "7", ""},
        {1048576 + (2095104ull / 63 - 33) * 63 * 512, 524800, "ef", ""}}},
      {"GPT exFAT on 4096-byte sectors with UEFI:NTFS",
       1ull << 30,
       4096,
       1,
       4,
       false,
       4,
       false,
       524288,
       true,
       {{1048576, (261888ull - 33) / 63 * 63 * 4096 - 5 * 63 * 4096, "", "Main Data Partition"},
        {1048576 + ((261888ull - 33) / 63 * 63 - 5 * 63) * 4096, 524288, "", "UEFI:NTFS"}},
       34,
       34 + ((1ull << 30) - 67 * 4096) / 4096 - 1},
      {"GPT does not look at the file system",
       256ull << 20,
       512,
       1,
       6,
       false,
       0,
       false,
       std::nullopt,
       true,
       {{1048576, (256ull << 20) - 1048576 - 33 * 512, "", "Main Data Partition"}},
       34,
       524254},
      {"MBR refused above 32-bit sector numbers", 3ull << 40, 512, 0, 2, false, 0, false, std::nullopt, false, {}},
      {"MBR refused for an unknown file system", 1ull << 30, 512, 0, 6, false, 0, false, std::nullopt, false, {}},
      {"UEFI:NTFS refused without its image", 1ull << 30, 512, 1, 2, false, 4, false, std::nullopt, false, {}},
      {"Disk too small for its main partition", 1ull << 20, 512, 0, 1, false, 0, false, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "disk.img";
    // The image is sparse, so it starts all zero, which the failure branch relies on.
    ASSERT_TRUE(MakeSparseFile(image, c.diskSize));
    // The loop device presents the row's logical sector size, for example 4096.
    LoopDevice loop(image, 0, 0, c.sectorSize);
    ASSERT_TRUE(loop.ok());
    std::vector<uint8_t> uefiImage = c.imageSize ? TestImage(*c.imageSize) : std::vector<uint8_t>{};
    // The source reports no image for rows without one. It captures the row and its image by
    // reference and is cleared right after the call, before either of them goes out of scope.
    SetUefiNtfsImageSource([&](std::vector<uint8_t>* out) {
      if (!c.imageSize) return false;
      *out = uefiImage;
      return true;
    });
    // The 63 sectors a track set here is the 63 that the expected lengths are built from.
    Disk disk(63);
    disk.diskSize = c.diskSize;
    disk.sectorSize = c.sectorSize;
    disk.sectorsPerTrack = 63;
    auto h = platform::OpenDrive(loop.device(), true, true);
    ASSERT_TRUE(platform::IsValidDrive(h));
    bool ok = CreatePartitionLayout(&disk, h, c.style, c.fileSystem, c.marker, c.extra, c.oldBios);
    // The drive is closed and the source cleared before the first assertion, so a failing row
    // leaves neither behind.
    platform::CloseDrive(h);
    SetUefiNtfsImageSource(nullptr);
    ASSERT_EQ(ok, c.ok);
    // A refused request must leave the first 4 MiB zero and no table that sfdisk can dump.
    if (!ok) {
      // Nothing on the disk changed.
      EXPECT_TRUE(AllZero(image, 4 << 20));
      EXPECT_NE(testsupport::Run("sfdisk -d " + loop.device()).exitCode, 0);
      continue;
    }
    DumpedTable dump;
    ASSERT_TRUE(DumpTable(loop.device(), &dump));
    EXPECT_EQ(dump.sectorSize, c.sectorSize);
    ASSERT_EQ(dump.partitions.size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const auto& p = dump.partitions[i];
      // The tools report sectors, while the rows are in bytes.
      EXPECT_EQ(p.start * c.sectorSize, c.parts[i].start) << i;
      EXPECT_EQ(p.size * c.sectorSize, c.parts[i].length) << i;
      // The Disk passed in must come back holding the same offsets and sizes.
      EXPECT_EQ(disk.partitionOffset[i], c.parts[i].start);
      EXPECT_EQ(disk.partitionSize[i], c.parts[i].length);
      if (c.style == 0) {
        EXPECT_EQ(p.type, c.parts[i].type) << i;
        // On MBR only the first entry is marked bootable.
        EXPECT_EQ(p.bootable, i == 0) << i;
      } else {
        // Every GPT partition, the image one included, carries the basic data type GUID. The name
        // tells them apart and is checked again through sgdisk -i.
        EXPECT_EQ(p.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        EXPECT_EQ(p.name, c.parts[i].name);
        CommandResult info = testsupport::Run("sgdisk -i " + std::to_string(i + 1) + " " + loop.device());
        EXPECT_NE(info.output.find("Partition name: '" + std::string(c.parts[i].name) + "'"), std::string::npos)
            << info.output;
      }
    }
    EXPECT_EQ(disk.mainPartitionOffset, c.parts[0].start);
    if (c.style == 0) {
      EXPECT_EQ(dump.label, "dos");
      // With the marker, the label id is the fixed value expected here; without it, any non-zero
      // signature will do.
      if (c.marker)
        EXPECT_EQ(dump.labelId, "0x49464555");
      else
        EXPECT_NE(dump.labelId, "0x00000000");
    } else {
      EXPECT_EQ(dump.label, "gpt");
      // sgdisk -v must find no problems, and -p must show the row's usable range and the 128-entry
      // array.
      CommandResult v = testsupport::Run("sgdisk -v " + loop.device());
      EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
      CommandResult pr = testsupport::Run("sgdisk -p " + loop.device());
      EXPECT_NE(pr.output.find("First usable sector is " + std::to_string(c.firstUsableLba) +
                               ", last usable sector is " + std::to_string(c.lastUsableLba)),
                std::string::npos)
          << pr.output;
      EXPECT_NE(pr.output.find("holds up to 128 entries"), std::string::npos) << pr.output;
    }
    if (c.imageSize) {
      // The image is in place at the start of the second partition.
      std::string bytes = ReadRange(image, c.parts[1].start, *c.imageSize);
      EXPECT_EQ(0, std::memcmp(bytes.data(), uefiImage.data(), *c.imageSize));
    }
  }
}

namespace {

// A 64 MiB image file given a new MBR FAT32 layout; its disk signature as sfdisk shows it.
bool NewMbrSignatureOnImage(const std::string& image, std::string* id) {
  // Makes a 64 MiB sparse image laid out as MBR with file system kind 1 and no extras, opened
  // directly rather than through a loop device.
  if (!MakeSparseFile(image, 64 << 20)) return false;
  auto h = platform::OpenDrive(image, true, true);
  Disk disk(63);
  disk.diskSize = 64 << 20;
  disk.sectorSize = 512;
  disk.sectorsPerTrack = 63;
  const bool made = CreatePartitionLayout(&disk, h, 0, 1, false, 0, false);
  platform::CloseDrive(h);
  DumpedTable dump;
  // Returns false if either the layout or the dump fails; id is written only when both succeed.
  if (!made || !DumpTable(image, &dump)) return false;
  *id = dump.labelId;
  return true;
}

}  // namespace

// Three fresh layouts must give three different non-zero signatures.
TEST(PartitionLayout, SignaturesAreRandomAndNonZero) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::string id;
    ASSERT_TRUE(NewMbrSignatureOnImage(dir / ("d" + std::to_string(i)), &id));
    EXPECT_NE(id, "0x00000000");
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

// Draws of 0, of the UEFI marker and of a signature another present disk carries are drawn again.
TEST(PartitionLayout, SignatureSkipsZeroTheMarkerAndSignaturesInUse) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  // inUse is planted on a listed disk, and fresh is the first draw that is none of the rejected
  // values.
  const uint32_t inUse = 0x1CEB00DA, fresh = 0x2468ACE0;
  // The planted disk is added to a freshly rebuilt disk list, so the in-use check can find its
  // signature.
  DiskList::Rebuild();
  auto* other = new Disk(200);
  other->layout.style = formats::LayoutStyle::Mbr;
  other->layout.mbrSignature = inUse;
  ASSERT_TRUE(DiskList::Instance()->disks.Add(other));
  // Draws come in this order: zero, the marker, the in-use signature, then fresh. After them the
  // draw returns a different value, so taking a fifth draw would change the id.
  std::vector<uint32_t> draws = {0, kUefiMarkerSignature, inUse, fresh};
  size_t next = 0;
  SetDiskSignatureDraw([&] { return next < draws.size() ? draws[next++] : 0x0BADBAD0u; });
  TempDir dir;
  std::string id;
  const bool ok = NewMbrSignatureOnImage(dir / "d", &id);
  // Both are restored before any assertion, so a failure leaves the draw and the list as other
  // tests expect them.
  SetDiskSignatureDraw(nullptr);
  DiskList::Destroy();
  ASSERT_TRUE(ok);
  // All four draws were taken and the last one became the signature, which sfdisk prints in lower
  // case.
  EXPECT_EQ(next, draws.size());
  EXPECT_EQ(id, "0x2468ace0");
}

// Layouts made by sfdisk and sgdisk, read back by GetPartitionData.
TEST(PartitionData, ReadsToolMadeLayouts) {
  if (!IsRoot() || !HaveTool("sgdisk") || !HaveTool("sfdisk")) GTEST_SKIP() << "needs root, sfdisk and sgdisk";
  // A table made by a shell command, and what GetPartitionData must report for it: the result,
  // style, partition count, and the marker and protective flags.
  struct Case {
    const char* what;
    std::string make;  // shell command on the image, $I
    bool result;
    int style;
    int count;
    bool uefiMarker, protective;
  };
  // The MBR row's label id is the value the layout test expects with the marker. The result is
  // false both for a GPT holding only a Linux partition and for a lone protective entry.
  const std::vector<Case> cases = {
      {"MBR active plus logical",
       "printf 'label: dos\\nlabel-id: 0x49464555\\n,8M,c,*\\n,8M,ea\\n,,5\\n,4M,83\\n' | sfdisk -q $I", true, 0, 3,
       true, false},
      {"GPT ESP, MSR and basic data",
       "sgdisk -n 1:0:+8M -t 1:ef00 -n 2:0:+8M -t 2:0c01 -n 3:0:+8M -t 3:0700 -c 3:data $I", true, 1, 1, false, false},
      {"GPT without data", "sgdisk -n 1:0:+8M -t 1:8300 $I", false, 1, 1, false, false},
      {"UEFI:NTFS by name",
       "printf 'label: gpt\\nsize=8M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
       "size=1M, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"UEFI:NTFS\"\\n' | sfdisk -q $I",
       true, 1, 1, false, false},
      {"protective only", "printf 'label: dos\\n,,ee\\n' | sfdisk -q $I", false, 0, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "d.img";
    ASSERT_TRUE(MakeSparseFile(image, 64 << 20));
    std::string cmd = c.make;
    cmd.replace(cmd.find("$I"), 2, ShellQuote(image));
    ASSERT_EQ(testsupport::Run(cmd).exitCode, 0) << cmd;
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    uint32_t number = 0, part = 0;
    // The disk is found by the loop device's number, as a real drive would be.
    ASSERT_TRUE(platform::GetDeviceNumberOfPath(loop.device(), &number, &part));
    Disk disk(number);
    char16_t fs[64];
    EXPECT_EQ(disk.GetPartitionData(fs, 64), c.result);
    EXPECT_EQ(disk.partitionStyle, c.style);
    EXPECT_EQ(disk.partitionCount, c.count);
    EXPECT_EQ(disk.hasUefiMarker, c.uefiMarker);
    EXPECT_EQ(disk.hasProtectiveMbr, c.protective);
    // The 64 MiB image is seen through the loop device with 512-byte sectors.
    EXPECT_EQ(disk.diskSize, 64u << 20);
    EXPECT_EQ(disk.sectorSize, 512u);
    DumpedTable dump;
    ASSERT_TRUE(DumpTable(loop.device(), &dump));
    uint64_t lowest = UINT64_MAX;
    size_t slot = 0;
    for (const auto& p : dump.partitions) {
      lowest = std::min(lowest, p.start);
      // For GPT, every entry in the dump must sit in the Disk's slots in table order.
      if (c.style == 1) {
        EXPECT_EQ(disk.partitionOffset[slot], p.start * 512);
        EXPECT_EQ(disk.partitionSize[slot], p.size * 512);
        ++slot;
      }
    }
    // firstDataSector is the lowest start among all dumped entries, in sectors.
    EXPECT_EQ(disk.firstDataSector, lowest);
    // For MBR only the first entry is compared.
    if (c.style == 0) {
      EXPECT_EQ(disk.partitionOffset[0], dump.partitions[0].start * 512);
      EXPECT_EQ(disk.partitionSize[0], dump.partitions[0].size * 512);
    }
  }
}

// The table is read again at once, or, while another user holds the disk, a code that asks for
// another try; a disk that is no target or whose device is gone is refused.
TEST(CycleDevice, RereadsTheTableOrSaysWhyNot) {
  if (!IsRoot() || !HaveTool("losetup")) GTEST_SKIP() << "needs root and losetup";
  TempDir dir;
  const std::string image = dir / "stick.img";
  ASSERT_TRUE(MakeSparseFile(image, 64 << 20));
  ASSERT_EQ(testsupport::Run("printf 'label: dos\\n,,c\\n' | sfdisk -q " + ShellQuote(image)).exitCode, 0);
  // A loop device that reads partition tables, as a stick's disk does.
  CommandResult attach = testsupport::Run("losetup -f --show -P " + ShellQuote(image));
  ASSERT_EQ(attach.exitCode, 0) << attach.output;
  const std::string device = attach.output.substr(0, attach.output.find('\n'));
  // Detaches the loop device when the test leaves, including after a failed assertion.
  struct Detach {
    std::string device;
    ~Detach() { testsupport::Run("losetup -d " + ShellQuote(device)); }
  } detach{device};
  uint32_t number = 0, partition = 0;
  ASSERT_TRUE(platform::GetDeviceNumberOfPath(device, &number, &partition));

  Disk disk(number);
  // A Disk without a device entry is refused as a bad parameter.
  EXPECT_EQ(CycleDevice(&disk), ERROR_INVALID_PARAMETER);
  disk.device = new DeviceEntry;
  EXPECT_EQ(CycleDevice(&disk), 0u);
  {
    // An exclusive open holds the disk as another user would, so the reread must fail with the
    // code that asks for another try.
    const int holder = ::open(device.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(CycleDevice(&disk), ERROR_DEVICE_REINITIALIZATION_NEEDED);
    ::close(holder);
  }
  // Once the hold is released, the reread works again.
  EXPECT_EQ(CycleDevice(&disk), 0u);

  // A disk number that no device carries gives ERROR_DEV_NOT_EXIST.
  Disk gone(4000000);
  gone.device = new DeviceEntry;
  EXPECT_EQ(CycleDevice(&gone), ERROR_DEV_NOT_EXIST);
}

// The boot partition is the active MBR entry or the EFI system partition, wherever it stands in the
// table; a disk without one has none.
TEST(PartitionData, BootPartitionIsTheActiveEntryOrTheEsp) {
  if (!IsRoot() || !HaveTool("sgdisk") || !HaveTool("sfdisk")) GTEST_SKIP() << "needs root, sfdisk and sgdisk";
  struct Case {
    const char* what;
    std::string make;     // shell command on the image, $I
    uint64_t bootOffset;  // 0: none
  };
  // 9 << 20 is where the second 8 MiB entry starts: 1 MiB of alignment plus the 8 MiB of the first
  // entry.
  const std::vector<Case> cases = {
      {"MBR, the second entry active", "printf 'label: dos\\n,8M,c\\n,8M,7,*\\n' | sfdisk -q $I", 9 << 20},
      {"MBR, none active", "printf 'label: dos\\n,8M,c\\n,8M,7\\n' | sfdisk -q $I", 0},
      {"GPT, the ESP second", "sgdisk -n 1:0:+8M -t 1:0700 -n 2:0:+8M -t 2:ef00 $I", 9 << 20},
      {"GPT without an ESP", "sgdisk -n 1:0:+8M -t 1:0700 $I", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string image = dir / "d.img";
    ASSERT_TRUE(MakeSparseFile(image, 64 << 20));
    std::string cmd = c.make;
    cmd.replace(cmd.find("$I"), 2, ShellQuote(image));
    ASSERT_EQ(testsupport::Run(cmd).exitCode, 0) << cmd;
    LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    // The system reads the table, as after a job's layout.
    DriveHandle h = platform::OpenDrive(loop.device(), false, true);
    ASSERT_TRUE(platform::IsValidDrive(h));
    EXPECT_TRUE(platform::UpdateDriveProperties(h));
    platform::CloseDrive(h);
    uint32_t number = 0, part = 0;
    ASSERT_TRUE(platform::GetDeviceNumberOfPath(loop.device(), &number, &part));
    Disk disk(number);
    char16_t fs[64];
    disk.GetPartitionData(fs, 64);
    Partition* partition = nullptr;
    // Returns the boot volume's name and fills partition, or returns null when no entry boots.
    char16_t* name = disk.FindBootPartition(&partition);
    if (!c.bootOffset) {
      EXPECT_EQ(name, nullptr);
      continue;
    }
    ASSERT_NE(name, nullptr);
    // The volume's device lies where the boot entry starts.
    std::u16string device;
    const std::u16string volume = name;
    // The returned name belongs to the caller, who must free it, so it is copied first.
    std::free(name);
    // The name, minus its first four characters, maps to a device path. That device must be a loop
    // device whose offset, as losetup reports it, equals the boot entry's start.
    ASSERT_TRUE(platform::QueryDosDevice(volume.substr(4), &device)) << Utf8Of(volume.c_str());
    CommandResult offset = testsupport::Run("losetup -n -O OFFSET " + ShellQuote(Utf8Of(device.c_str())));
    EXPECT_EQ(std::stoull(offset.output), c.bootOffset) << Utf8Of(device.c_str()) << " " << offset.output;
  }
}
