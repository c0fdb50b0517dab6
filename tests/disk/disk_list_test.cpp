// The disk list's choices of a volume by free space, over a list of hand-made disks, and the list's
// part in the exit-time teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/temp_paths.h"
#include "disk/device_entry.h"
#include "disk/disk_model.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

namespace {

// Disk numbers no machine has, so the records stay empty.
constexpr uint32_t kFirstFakeDisk = 4000000;

struct FakePartition {
  char16_t letter;  // 0: no letter
  uint64_t freeBytes;
  bool system = false;
};

struct FakeDisk {
  bool target;  // a boot-media target (has `device`)
  std::vector<FakePartition> partitions;
};

// The process-wide list, emptied of the machine's disks and filled with the given ones.
class DiskListTest : public ::testing::Test {
 protected:
  void TearDown() override { DiskList::Destroy(); }

  DiskList* Make(const std::vector<FakeDisk>& disks) {
    DiskList::Destroy();
    DiskList* list = DiskList::Instance();
    list->DeleteDisks();
    uint32_t number = kFirstFakeDisk;
    for (const FakeDisk& d : disks) {
      auto* disk = new Disk(number++);
      if (d.target) disk->device = new DeviceEntry;
      for (const FakePartition& p : d.partitions) {
        auto* partition = new Partition(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}",
                                        disk->partitions.GetCount() + 1, disk);
        if (p.letter) {
          const char16_t path[3] = {p.letter, u':', 0};
          partition->drivePath = path;
          partition->freeBytes = p.freeBytes;
        }
        partition->isSystem = p.system;
        disk->partitions.Add(partition);
      }
      list->disks.Add(disk);
    }
    return list;
  }

  Partition* PartitionAt(DiskList* list, int disk, int index) {
    return static_cast<Partition*>(list->GetDisk(disk)->partitions.Get(index));
  }
};

TEST_F(DiskListTest, MostFreeSpaceSkipsTheSystemTargetsAndVolumesWithoutLetters) {
  struct Case {
    const char* what;
    std::vector<FakeDisk> disks;
    char16_t expected;
  };
  const std::vector<Case> cases = {
      {"only the system volume and a stick", {{false, {{u'C', 900, true}}}, {true, {{u'E', 5000}}}}, u'C'},
      {"nothing at all", {}, u'C'},
      {"the largest of two disks", {{false, {{u'C', 900, true}, {u'D', 100}}}, {false, {{u'F', 300}}}}, u'F'},
      {"a tie keeps the earlier", {{false, {{u'D', 300}}}, {false, {{u'F', 300}}}}, u'D'},
      {"a volume without a letter never wins", {{false, {{0, 0}, {u'G', 1}}}}, u'G'},
      {"full volumes leave C", {{false, {{u'D', 0}}}}, u'C'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Make(c.disks)->GetDriveWithMostFreeSpace(), c.expected);
  }
}

TEST_F(DiskListTest, OtherDriveWithSpaceComesFromTheLastDiskWithRoom) {
  testsupport::VolumeSandbox volume(u'T');
  testsupport::WriteFileBytes(volume.Host("image.wim"), std::string(1000, 'w'));
  const std::u16string file = volume.Path(u"image.wim");

  // Two disks with room: the second one's letter; on each disk its first partition with room.
  DiskList* list = Make({{false, {{u'D', 999}, {u'E', 1001}, {u'F', 5000}}}, {false, {{u'G', 2000}, {u'H', 9000}}}});
  EXPECT_EQ(list->FindOtherDriveWithSpaceFor(file.c_str(), nullptr), u'G');
  // The partition the file must leave is never chosen, and targets never are.
  EXPECT_EQ(list->FindOtherDriveWithSpaceFor(file.c_str(), PartitionAt(list, 1, 0)), u'H');
  list = Make({{false, {{u'D', 5000}}}, {true, {{u'E', 5000}}}, {false, {{u'F', 1000}}}});
  EXPECT_EQ(list->FindOtherDriveWithSpaceFor(file.c_str(), nullptr), u'D');
  EXPECT_EQ(list->FindOtherDriveWithSpaceFor(file.c_str(), PartitionAt(list, 0, 0)), 0);
  // A file that is not there has no size to make room for.
  EXPECT_EQ(list->FindOtherDriveWithSpaceFor(volume.Path(u"missing.wim").c_str(), nullptr), 0);
}

// The exit-time teardown frees the list: the next use builds a new one.
TEST_F(DiskListTest, ExitTeardownFreesTheList) {
  DiskList* list = Make({{false, {{u'D', 1}}}});
  ASSERT_NE(list->FindDisk(kFirstFakeDisk), nullptr);
  CleanupAtExit();
  EXPECT_EQ(DiskList::Instance()->FindDisk(kFirstFakeDisk), nullptr);
}

}  // namespace
