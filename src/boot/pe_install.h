#pragma once
// What the local PE installer and the recovery PE installer share: the system disk, the KEXOPE
// folder, the ISO's move or copy, the BootImage WIM's partition, the RAM-disk SDI file and the menu
// appended to the VGLDR loader.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/wide_string.h"
#include "boot/local_pe_boot_entry.h"

class CacheOps;
class Disk;
class ImageReport;
class Partition;
class Progress;
struct PeInstallRoad;

// One local PE install at a time: set by the starter, cleared by the worker as its last step.
extern std::atomic<bool> LocalPEInstallBusy;

// The first disk of the disk list with the running system's partition, and that partition.
Disk* FindSystemDiskAndPartition(Partition** systemPartition);
// The partition's drive path, a backslash, and `rest`.
WideString PathOnPartition(const Partition* partition, const char16_t* rest);

// "BOOT\boot.sdi" at the partition's root, extracted from the payload when missing. False when the
// partition has no letter, the folder cannot be made or the file is still missing.
bool EnsureBootSdi(Partition* partition);
// Whether both paths open to the same file.
bool IsSameFile(const char16_t* a, const char16_t* b);

// The loader menu for an ISO path; "--mem " when the memory is above 0x7FFFFFFF bytes.
std::string FormatGrubMenu(const char* isoPath, uint64_t totalPhysicalMemory);
// Appends the menu to the end of an existing, non-empty loader file.
bool AppendGrubMenuTo(const char16_t* loaderPath, const char* isoPath);

// The folder "KEXOPE" at a path (a file of that name is replaced by the folder); `made` (may be null)
// gets it as the volume spells it.
bool MakeKexoFolder(const WideString& folder, WideString* made = nullptr);

// Puts the ISO into "KEXOPE" as `isoName`: moved within its own drive when it lies on the system
// disk (then the cache learns the new path of `resourceId`), else copied to the first partition of
// the disk with a letter and more free bytes than the ISO. `road` (may be null) is told what it makes
// (a moved ISO stays the cache's).
bool CopyIsoToKexoFolder(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress, const char16_t* isoName,
                         int resourceId, const PeInstallRoad* road = nullptr);
// Writes the Addition files and the BootImage WIM (as "KEXOPE\<wimName>") to the first partition of
// the disk with a letter and more free bytes than the ISO; `logFormat` logs its number and free bytes.
// `road` (may be null) is told what the writing makes.
bool WriteBootImageToDisk(ImageReport* report, Disk* disk, Partition** chosen, Progress* progress,
                          const char16_t* wimName, const char* logFormat, const PeInstallRoad* road = nullptr);
// Writes the ISO's Addition files to the first partition of the disk with a letter and at least as
// many free bytes as the ISO; `road` (may be null) is told what the writing makes.
bool ExtractAdditionFiles(ImageReport* report, Disk* disk, Progress* progress, const PeInstallRoad* road = nullptr);

// What tells the boot-menu PE from the recovery PE; the install flow is one for both.
struct PeInstallRoad {
  BootEntryKind kind = BootEntryKind::BootMenu;
  const char16_t* wimName = u"";  // the RAM-disk road's WIM in KEXOPE
  const char16_t* isoName = u"";  // the loader roads' ISO in KEXOPE
  int cacheResourceId = 0;        // told to the cache when the ISO was moved
  const char* menuIsoPath = "";   // the ISO in the loader's menu
  const char* partitionLog = "";  // the WIM partition's number and free bytes
  CacheOps* cache = nullptr;
  Progress* progress = nullptr;
  // The BCD entry for the partition holding the WIM (RAM-disk road) or the system partition.
  std::function<bool(Disk*, Partition*)> createBcdEntry;
  std::function<void()> removeBcdEntry;  // undoes it when the loader files fail; may be empty
  // The boot.ini line; `bootVolume` is the boot volume's drive path, reachable for the while.
  std::function<bool(const WideString& bootVolume, Partition* system)> installBootIni;
  std::function<void(const WideString& bootVolume)> restoreBootIni;  // may be empty
  // Records the boot.ini step before the loader is written, so that a kill leaves what the removal
  // takes back; may be empty.
  std::function<bool(const WideString& bootVolume)> recordBootIni;
  // Told, before it is made, of each file and folder the RAM-disk road makes on a partition of the
  // system disk: its path below the root, a folder's ending in "\". May be empty.
  std::function<void(const Partition*, const std::u16string& relative)> recordMade;
};

// Tells the road of each part of `relative` (below the partition's root, "\"-separated, a folder
// ending in "\") that does not exist yet in any letter case.
void RecordMissing(const PeInstallRoad& road, const Partition* partition, const std::u16string& relative);

// Keeps the user's files of the loader's names at `root` (the partition's, reached for the while)
// before `kind`'s loader is written there, and records what it writes: the payload's loader files,
// and with `menuIsoPath` the loader with that menu. A loader there that the program wrote is its own.
bool KeepUsersLoader(Partition* partition, const WideString& root, BootEntryKind kind, const char* menuIsoPath);

// The install on a system with a BCD store: the RAM-disk road on GPT disks and always for the
// recovery PE, else the ISO with the loader on the disk's first partition and a bootsector entry.
bool InstallPeWithBcd(ImageReport* report, const PeInstallRoad& road);
// The install on a system that starts through boot.ini.
bool InstallPeWithBootIni(ImageReport* report, const PeInstallRoad& road);
