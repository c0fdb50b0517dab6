#pragma once
// A user's backup or restore request as it goes from the window to the job that carries it out.
// Plain records: copying copies the texts and shares the partition and provider pointers.
#include <cstdint>

#include "base/wide_string.h"

class Partition;

// BackupParams::fileType.
enum BackupFileType : int32_t {
  BACKUP_FILE_NONE = -1,  // not chosen
  BACKUP_FILE_GHO = 0,
  BACKUP_FILE_WIM = 1,
  BACKUP_FILE_ESD = 2,
};

// Where the request runs; only written to config.json.
enum ExecutionMode : int32_t {
  EXECUTION_MODE_LOCAL = 0,
  EXECUTION_MODE_NETWORK = 1,
};

// Bits of RestoreParams::flags.
enum RestoreFlags : uint32_t {
  RESTORE_INSTALL_OS = 1,
  RESTORE_BACKUP_DESKTOP = 2,
  RESTORE_BACKUP_DOCUMENTS = 4,
  RESTORE_BACKUP_FAVORITES = 8,
  RESTORE_LOAD_DRIVER = 16,
};
// The user-folder backups a restore may ask for.
inline constexpr uint32_t kRestoreFolderBackups =
    RESTORE_BACKUP_DESKTOP | RESTORE_BACKUP_DOCUMENTS | RESTORE_BACKUP_FAVORITES;

// Writes the run-once tool into a restored Windows.
class RunOnceToolProvider {
 public:
  // `bitness` 1 for 32-bit, 2 for 64-bit, 0 unknown. True when the file was written.
  virtual bool WriteTool(const char16_t* targetPath, const void* additionJson, uint32_t additionSize, int bitness) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~RunOnceToolProvider() = default;
};

struct BackupParams {
  WideString vol;        // image name and description of a capture
  WideString password;   // only for config.json
  WideString imagePath;  // the image file to write
  int32_t fileType = BACKUP_FILE_NONE;
  int32_t em = EXECUTION_MODE_LOCAL;
  int32_t compressionRate = 0;           // 0 fast, 1 high, 2 maximum
  Partition* sourcePartition = nullptr;  // not owned
};

struct RestoreParams {
  uint32_t flags = 0;  // RestoreFlags
  int32_t em = EXECUTION_MODE_LOCAL;
  WideString imagePath;                  // WIM, ESD, SWM or GHO
  Partition* targetPartition = nullptr;  // not owned
  // Owned by the request once set, but released by the direct restore, never by the destructor.
  RunOnceToolProvider* runOnceProvider = nullptr;
  WideString driverPath;
  WideString backupDir;
};
