// The request records: their starting values, and copies that share (never free) what they point to.
#include "images/backup_restore_params.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A stub provider that counts Release calls, so the test can see whether destroying a request
// releases the provider it points to.
class CountingProvider : public RunOnceToolProvider {
 public:
  bool WriteTool(const char16_t*, const void*, uint32_t, int) override { return true; }
  void Release() override { ++releases; }
  int releases = 0;
};

}  // namespace

TEST(BackupRestoreParams, NewRequests) {
  BackupParams backup;
  // fileType starts at -1 while the other numbers start at 0, so an unset type can be told apart
  // from type 0.
  EXPECT_EQ(backup.fileType, -1);
  EXPECT_EQ(backup.em, 0);
  EXPECT_EQ(backup.compressionRate, 0);
  EXPECT_EQ(backup.sourcePartition, nullptr);
  EXPECT_TRUE(backup.vol.IsEmpty() && backup.password.IsEmpty() && backup.imagePath.IsEmpty());

  RestoreParams restore;
  EXPECT_EQ(restore.flags, 0u);
  EXPECT_EQ(restore.em, 0);
  EXPECT_EQ(restore.targetPartition, nullptr);
  EXPECT_EQ(restore.runOnceProvider, nullptr);
  EXPECT_TRUE(restore.imagePath.IsEmpty() && restore.driverPath.IsEmpty() && restore.backupDir.IsEmpty());
}

TEST(BackupRestoreParams, FlagValues) {
  // Together the five flags cover exactly the low five bits, 31.
  EXPECT_EQ(RESTORE_INSTALL_OS | RESTORE_BACKUP_DESKTOP | RESTORE_BACKUP_DOCUMENTS | RESTORE_BACKUP_FAVORITES |
                RESTORE_LOAD_DRIVER,
            31u);
  EXPECT_EQ(RESTORE_BACKUP_FAVORITES, 8u);
}

TEST(BackupRestoreParams, CopiesShareThePointersAndOwnTheTexts) {
  // A pointer value that is only compared, never dereferenced.
  auto* partition = reinterpret_cast<Partition*>(static_cast<uintptr_t>(0x1000));
  CountingProvider provider;
  auto restore = std::make_unique<RestoreParams>();
  restore->imagePath = u"D:\\镜像\\系统.wim";
  restore->targetPartition = partition;
  restore->runOnceProvider = &provider;
  restore->flags = RESTORE_INSTALL_OS | RESTORE_LOAD_DRIVER;
  // The copy is taken from a heap object that is destroyed next, so any text the copy merely
  // borrowed would be gone.
  RestoreParams copy = *restore;
  restore.reset();  // the source goes first; the copy keeps its own texts
  EXPECT_TRUE(copy.imagePath == u"D:\\镜像\\系统.wim");
  EXPECT_EQ(copy.targetPartition, partition);
  EXPECT_EQ(copy.runOnceProvider, &provider);
  // The two flags set above combine to 17.
  EXPECT_EQ(copy.flags, 17u);
  EXPECT_EQ(provider.releases, 0);  // destroying a request leaves its provider alive

  BackupParams backup;
  backup.vol = u"澜岳装机";
  backup.sourcePartition = partition;
  backup.compressionRate = 2;
  BackupParams backupCopy = backup;
  // Changing the source after copying must leave the copy's text as it was.
  backup.vol = u"other";
  EXPECT_TRUE(backupCopy.vol == u"澜岳装机");
  EXPECT_EQ(backupCopy.sourcePartition, partition);
  EXPECT_EQ(backupCopy.compressionRate, 2);
}
