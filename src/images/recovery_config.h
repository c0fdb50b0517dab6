#pragma once
// The texts a recovery task hands to the recovery tool inside PE: config.json (what to back up or
// restore, and every disk involved) and addition.json (where the driver package and the user-folder
// backups lie). Compact JSON through jansson, appended to the caller's byte vector.
#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "base/environment.h"
#include "base/progress.h"
#include "images/backup_restore_params.h"

class Disk;
class Partition;
class TQNPEWrapper;

using ByteVector = std::vector<uint8_t>;

// A disk record: "id", the Base64 of the disk's 4096-byte drive-layout buffer (left out when the
// encoding fails), and "cap", its size in bytes as decimal text. A new reference, or null.
json_t* MakeDiskJson(const Disk* disk);
// The record of the partition's disk.
json_t* MakeDiskJsonOfPartition(const Partition* partition);

// Each returns true when the text was appended; false appends nothing.
bool BuildBackupConfigJson(const BackupParams& request, ByteVector* out);
bool BuildRestoreConfigJson(const RestoreParams& request, ByteVector* out);
// Whether the image path leads onto the partition (by the volume it resolves to, whatever letter,
// letter case or folder names it): a restore onto it would format the image away.
bool ImageLiesOnPartition(const char16_t* imagePath, const Partition* partition);
// The same from the device of the image's volume (DiskList::AskDeviceOfPath, asked beforehand off
// the window's thread): only the list is read.
bool ImageDeviceIsPartitions(const std::string& imageDevice, const Partition* partition);
// Either path may be empty; with neither found the text is "{}" (still true).
bool BuildAdditionJson(const char16_t* driverPath, const char16_t* backupDir, ByteVector* out);

// The step a recovery task runs before it writes its data archive; true to go on. What it appends
// to `addition` becomes addition.json.
using AdditionCallback = bool (*)(TQNPEWrapper* wrapper, uint32_t flags, ByteVector* addition, Environment* environment,
                                  CacheOps* cache, Progress* progress);
// Backups, and restores that ask neither for user-folder backups nor for drivers: nothing to add.
bool NoAdditionCallback(TQNPEWrapper* wrapper, uint32_t flags, ByteVector* addition, Environment* environment,
                        CacheOps* cache, Progress* progress);
// Restores whose flags ask for user-folder backups or drivers: makes the backups asked for, then
// describes them and, when drivers were asked for, the downloaded driver package.
bool RestoreAdditionCallback(TQNPEWrapper* wrapper, uint32_t flags, ByteVector* addition, Environment* environment,
                             CacheOps* cache, Progress* progress);

// Backs up the requested user folders (flags 2 desktop, 4 documents, 8 favorites) that lie on the
// system partition into "%c:\KEXOBackup" on the drive with the most free space, and stores that
// folder as "BackupDir". Never fails.
bool BackupUserFolders(uint32_t flags, Environment* environment, Progress* progress);
