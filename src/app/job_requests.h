#pragma once
// The backup and restore requests the window fills from its pages and hands to the image jobs.
// Partitions are the disk list's and only referenced: whoever holds a request also holds an
// OperationCounter token.
#include <cstdint>

#include "base/wide_string.h"

class Partition;

enum RestoreFlags : uint32_t {
  RESTORE_INSTALL_OS = 1,
  RESTORE_BACKUP_DESKTOP = 2,
  RESTORE_BACKUP_DOCUMENTS = 4,
  RESTORE_BACKUP_FAVORITES = 8,
  RESTORE_LOAD_DRIVER = 16,
};

// Writes the run-once tool into a restored Windows. No request the window builds carries one.
class RunOnceToolProvider {
 public:
  virtual bool WriteTool(const char16_t* targetPath, const char* additionJson, int bitness) = 0;
  virtual void Release() = 0;

 protected:
  ~RunOnceToolProvider() = default;
};

struct BackupParams {
  WideString vol;
  WideString password;
  WideString imagePath;
  int32_t fileType = -1;  // 0 GHO, 1 WIM, 2 ESD, -1 not chosen
  int32_t em = 0;         // 0 local, 1 network
  int32_t compressionRate = 0;
  Partition* sourcePartition = nullptr;
};

struct RestoreParams {
  uint32_t flags = 0;  // RestoreFlags
  int32_t em = 0;
  WideString imagePath;
  Partition* targetPartition = nullptr;
  RunOnceToolProvider* runOnceProvider = nullptr;
  WideString driverPath;
  WideString backupDir;
};
