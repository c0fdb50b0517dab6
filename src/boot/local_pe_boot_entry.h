#pragma once
// The local PE boot entry: whether the machine is handled through the BCD store or boot.ini, whether
// the entry is installed, and its GUID; and everything written into the boot configuration for it
// and for the recovery entry. Records live under HKLM "Software\YRV" in the settings store.
#include <cstdint>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/wide_string.h"

class CacheOps;
class Disk;
class ImageReport;
class Partition;
class Progress;
struct LocalPEInstallContext;

inline constexpr const char16_t* kBootEntryKey = u"Software\\YRV";

// G+1: G with Data1 one higher, modulo 2^32.
Guid NextGuid(const Guid& g);
// Picks G so that neither G nor G+1 is taken in the BCD tool's store GUIDs (new G and text when one
// is), then records both as taken.
void ApplyGuidPairRule(Guid* g, WideString* text);

// Which entry a BCD sequence or the boot.ini step makes.
enum class BootEntryKind { BootMenu, Recovery };

struct BcdEntryPlan {
  BootEntryKind kind = BootEntryKind::BootMenu;
  bool ramdisk = true;       // the ramdisk sequence (GPT, and always for recovery), else bootsector
  char16_t imageLetter = 0;  // L: the drive holding the PE image folder
  const char16_t* title = u"";
  uint32_t timeout = 0;  // boot-menu entry only
  bool uefi = true;      // recovery only: winload.efi, else winload.exe
};

// Writes `valueName` = G (16 bytes) under the key, then runs the plan's sequence with G and G+1.
// On a failing step that must succeed, logs the command and code, deletes the objects this run
// created and returns false; the record goes once the store holds none of them. A failed record,
// or a title with a double quote or a control character, is refused before the store changes.
bool RunBcdEntrySequence(const Guid& g, const BcdEntryPlan& plan, const char16_t* valueName);

// Deletes G+1 and then G from the store (each unless told to leave it; one that is not there is no
// failure) and lists the store: true once it holds none of those asked for.
bool DeleteBcdPair(const Guid& g, bool withG = true, bool withG1 = true);

// Writes `saved` as the whole of boot.ini at `path` (found in any letter case) with `attributes`,
// else with the file's own: under a fresh name renamed over the file, as a volume that cannot
// rewrite a file in place (a FAT volume through fusefat keeps the old length and tail) needs too.
bool WriteBootIniBack(const char16_t* path, const std::vector<uint8_t>& saved, uint32_t attributes = 0xFFFFFFFFu);

// Records the boot-menu entry's boot.ini step before it changes anything at `bootVolume`: G, the
// user's boot.ini with its attributes (an earlier install's kept copy stays) and what the NT loader
// files will change. A kill after it leaves the entry installed for its removal. False when the
// file cannot be read or the record written.
bool RecordBootIniEntry(const char16_t* bootVolume, const Guid& g);

// The boot.ini step for either entry: `bootVolume` is the path of the disk's boot volume (no
// trailing backslash), `systemPartition` the partition that gets the loader files.
bool InstallBootIniEntry(const char16_t* bootVolume, Partition* systemPartition, const char16_t* title,
                         uint32_t timeout, BootEntryKind kind, const Guid& g);

// The path of the disk's boot volume (its drive path, else its volume name); empty when none.
WideString BootVolumeOf(Disk* disk);

class LocalPEBootEntry {
 public:
  static LocalPEBootEntry* Instance();
  // Deletes the instance (exit teardown; tests).
  static void DestroyInstance();

  bool CreateBCDEntry(Disk* disk, Partition* imagePartition, const char16_t* title, uint32_t timeout);
  bool RemoveBCDEntry();
  bool InstallBootIni(Disk* disk, Partition* systemPartition, const char16_t* title, uint32_t timeout);
  bool RestoreBootIni();
  // The same with the boot volume given (RestoreBootIni finds it on the system disk).
  bool RestoreBootIniAt(const char16_t* bootVolume);
  // Takes the loader and the files the install made away and puts the user's files back; false when
  // any of them stays (recorded, for a removal run again).
  bool RemoveLoaderFiles();

  // The install from a downloaded PE ISO (pe install): queued on a pool thread, one at a time;
  // false when one runs or queueing failed (the sink is then not called).
  bool StartInstall(const char16_t* title, uint32_t timeout, const char16_t* isoPath, CacheOps* cache,
                    Progress* progress);
  static uint32_t InstallWorker(void* context);
  bool InstallWithBCD(ImageReport* report, LocalPEInstallContext* context);
  bool InstallWithBootIni(ImageReport* report, LocalPEInstallContext* context);
  bool LogicDrive(ImageReport* report, Disk* disk, Partition** partition, Progress* progress);
  bool CopyIsoToDrive(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress);
  bool ExtractPeTool(ImageReport* report, Disk* disk, Progress* progress);
  bool AppendGrubMenu(const char16_t* loaderPath);

  WideString guidText;
  Guid guid;
  uint8_t bcdMode = 0;
  uint8_t installed = 0;

 private:
  LocalPEBootEntry();
};

// What StartInstall hands its worker (InstallWorker frees it).
struct LocalPEInstallContext {
  uint32_t timeout = 0;
  WideString title;
  WideString isoPath;
  LocalPEBootEntry* entry = nullptr;
  CacheOps* cache = nullptr;
  Progress* progress = nullptr;
};

// Records in the settings a file or folder ("\"-ended) that the install is about to make at `relative`
// below the root of the system disk's partition `partitionNumber`; RemoveLoaderFiles deletes it.
void RecordPeFileMade(uint32_t partitionNumber, const std::u16string& relative);

// What RemoveLoaderFiles left recorded for an armed recovery task goes once no task is armed and
// the PE entry is neither installed nor being installed.
void ReleasePeFilesKeptForTask();
// After a failed install: the user's files it wrote over go back, and what it made goes unless its
// entry stays recorded for the removal or an armed task starts from it.
void TakeBackFailedInstall();

// Deletes "VGLDR.mbr" and "VGLDR" at the root of a partition that has a drive letter, where they
// hold the program's loader.
void RemoveLoaderFilesFromPartition(Partition* partition);
// Sets the file's attributes to `attributes` with FILE_ATTRIBUTE_NORMAL added; true on success.
bool SetFileAttributesNt(const char16_t* path, uint32_t attributes);
