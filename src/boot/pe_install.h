#pragma once
// What the local PE installer and the recovery PE installer share: the system disk, the KEXOPE
// folder, the ISO's move or copy, the BootImage WIM's partition, the RAM-disk SDI file and the menu
// appended to the VGLDR loader.
#include <atomic>
#include <cstdint>
#include <string>

#include "base/wide_string.h"

class CacheOps;
class Disk;
class ImageReport;
class Partition;
class Progress;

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

// The folder "KEXOPE" at a path (a file of that name is replaced by the folder).
bool MakeKexoFolder(const WideString& folder);

// Puts the ISO into "KEXOPE" as `isoName`: moved within its own drive when it lies on the system
// disk (then the cache learns the new path of `resourceId`), else copied to the first partition of
// the disk with a letter and more free bytes than the ISO.
bool CopyIsoToKexoFolder(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress, const char16_t* isoName,
                         int resourceId);
// Writes the Addition files and the BootImage WIM (as "KEXOPE\<wimName>") to the first partition of
// the disk with a letter and more free bytes than the ISO; `logFormat` logs its number and free bytes.
bool WriteBootImageToDisk(ImageReport* report, Disk* disk, Partition** chosen, Progress* progress,
                          const char16_t* wimName, const char* logFormat);
