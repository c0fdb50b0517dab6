#pragma once
// What one scan of an ISO or raw disk image found, and the extraction of an ISO onto a folder or volume.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/wide_string.h"
#include "disk/boot_image_facts.h"
#include "disk/disk_status.h"  // codes of the extraction and the scan

class IsoConfig;
class Progress;

// Per-file filter of a filtered extraction: true means the file or folder is not written.
using IsoExtractFilter = bool (*)(const char* isoPath, IsoConfig* config);

class ImageReport {
 public:
  explicit ImageReport(const char16_t* path);
  ~ImageReport();
  ImageReport(const ImageReport&) = delete;
  ImageReport& operator=(const ImageReport&) = delete;

  bool IsWinPE() const;
  bool HasBootmgr() const;
  bool HasWindows() const;
  // The facts the boot-code writers of the disk library choose by.
  BootImageFacts BootFacts() const;
  // Whether the image file lies on the disk that holds the running system.
  bool IsOnSystemDisk() const;
  void SetPath(const char16_t* path);

  // Without a sink this is the scan (nothing written); with one it extracts the whole image to target.
  bool ExtractISO(const char16_t* target, Progress* progress);
  bool ExtractFiltered(const char16_t* target, IsoExtractFilter filter, IsoConfig* filterConfig, Progress* progress);
  bool ExtractFile(const char* isoPath, const char16_t* target, Progress* progress);
  // The bytes of one file of the image, when it holds no more than `limit`.
  bool ReadImageFile(const char* isoPath, std::string* bytes, size_t limit);
  // Bytes copied in whole blocks (can exceed the file's size); 0 when nothing was copied.
  int64_t ExtractFileQuiet(const char* isoPath, const char* targetUtf8);
  // Copies the FAT tree of the image's efi*.img below target (UTF-8), from directory cluster (0 = root).
  bool ExtractEfiImgDir(const char* targetUtf8, uint32_t cluster);
  bool EfiImgHasBootLoader();
  void ParseGrubVersion(const uint8_t* data, size_t size);
  // The scan's rules for one file of the image; false: the file is not to be written (always in a scan).
  bool CheckFileEntry(const std::string& dirIsoPath, uint64_t size, const std::string& name,
                      const std::string& isoPath);

  IsoConfig* config = nullptr;
  char* imagePathUtf8 = nullptr;
  WideString imagePath;
  uint64_t imageSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t doneBlocks = 0;
  bool scanMode = false;
  uint8_t jolietLevel = 0;
  char* targetUtf8 = nullptr;
  bool isIso = false;
  bool bootable = false;
  char efiImgPath[128] = {};
  uint64_t projectedBytes = 0;
  uint16_t winPeBits = 0;
  uint8_t efiBits = 0;
  // The removable-media UEFI loaders the drive gets (the tree's \EFI\BOOT\BOOT*.EFI, or when it has
  // none those of efi*.img), each only when it is a PE image of the machine its name says; bits as
  // in efiBits.
  uint8_t uefiLoaderBits = 0;
  // ISO paths and sizes of the tree's removable-media loaders, by their bit's index.
  std::string efiLoaderPaths[6];
  uint64_t efiLoaderSizes[6] = {};
  // The first of those loaders (or of efi*.img's, with the image's path before its own) that is a PE
  // image of its machine but not a whole one, its headers, section table or a section's data lying
  // past the file's end: its path, its length and the length its image needs. Empty when none is.
  std::string cutUefiLoader;
  uint64_t cutUefiLoaderSize = 0;
  uint64_t cutUefiLoaderNeeds = 0;
  bool hasLargeFile = false;
  bool hasBootmgr = false;
  bool hasBootmgrEfi = false;
  bool hasGrldr = false;
  bool hasGrub2 = false;
  bool usesMinint = false;
  // The scan met a name the extraction refuses, or two names of one folder that land on one local
  // name (in another letter case, or once replaced characters became "_").
  bool unwritableNames = false;
  std::string unwritableName;  // ISO path of the first such name
  // ISO path of the first name longer than the host's file systems hold (kMaxHostNameBytes).
  std::string overlongName;
  // The entry whose path below the target is the longest, and that length in UTF-16 units.
  std::string longestPath;
  size_t longestPathUnits = 0;
  // The largest file and its size in bytes.
  std::string largestFilePath;
  uint64_t largestFileSize = 0;
  char grubVersion[64] = {};
  // How the scan ended (0, kStatusIsoScanFailed or kStatusNoImagePath); a scan keeps its codes here
  // rather than in the running disk job's ErrorStatus.
  uint32_t scanStatus = 0;

  struct Run;  // state of one walk (image_report_run.h)

 private:
  bool Scan();
  bool Walk(Run& run);
  bool ExtractRun(const char16_t* target, IsoExtractFilter filter, IsoConfig* filterConfig, Progress* progress,
                  bool whole);
  uint8_t TreeLoaderBits();
  uint8_t EfiImgLoaderBits();
  // Whether the loader of index `index` at `path` is a whole PE image of its name's machine; notes a
  // cut one in cutUefiLoader.
  bool CountsAsLoader(int index, const std::string& path, uint64_t size,
                      const std::function<bool(uint64_t, std::string*)>& readHead);
  void ProbeCompressed(int kind);
};

// Pause before each retry of a failed write (5000 ms; tests shorten it).
void SetIsoWriteRetryPause(int milliseconds);

// Makes an XP-style WinPE on the new volume (letter) start from a USB drive.
bool PatchXPSetupFiles(char16_t letter, ImageReport* report);
