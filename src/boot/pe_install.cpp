#include "boot/pe_install.h"

#include <cinttypes>
#include <cstdio>

#include "base/debug_log.h"
#include "base/environment.h"
#include "base/payload_archive.h"
#include "disk/disk_model.h"
#include "media/image_report.h"
#include "media/iso_config.h"
#include "media/pe_iso_writer.h"
#include "platform/files.h"
#include "platform/memory_status.h"
#include "platform/seek_origin.h"

std::atomic<bool> LocalPEInstallBusy{false};

Disk* FindSystemDiskAndPartition(Partition** systemPartition) {
  *systemPartition = nullptr;
  DiskList* list = DiskList::Instance();
  if (list == nullptr) return nullptr;
  int index = -1;
  Disk* disk = list->FindSystemDisk(&index);
  if (disk != nullptr && index >= 0) *systemPartition = static_cast<Partition*>(disk->partitions.Get(index));
  return *systemPartition != nullptr ? disk : nullptr;
}

WideString PathOnPartition(const Partition* partition, const char16_t* rest) {
  WideString path = partition->drivePath;
  if (path.IsEmpty() || path.GetText()[path.GetLength() - 1] != u'\\') path += u"\\";
  path += rest;
  return path;
}

bool EnsureBootSdi(Partition* partition) {
  if (partition == nullptr || partition->drivePath.IsEmpty()) return false;
  const WideString folder = PathOnPartition(partition, u"BOOT\\");
  if (platform::GetPathAttributes(folder) == INVALID_FILE_ATTRIBUTES && !platform::CreateFolder(folder)) return false;
  const WideString sdi = folder + u"boot.sdi";
  if (platform::GetPathAttributes(sdi) == INVALID_FILE_ATTRIBUTES) {
    PayloadArchive::Instance()->ExtractFile("boot/boot.sdi", sdi);
  }
  // A RAM-disk entry without its SDI file cannot start: the file must be there now.
  const uint32_t attributes = platform::GetPathAttributes(sdi);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsSameFile(const char16_t* a, const char16_t* b) { return platform::IsSameFile(a, b); }

std::string FormatGrubMenu(const char* isoPath, uint64_t totalPhysicalMemory) {
  const char* map = totalPhysicalMemory > 0x7FFFFFFFull ? "--mem " : "";
  char text[1024];
  std::snprintf(text, sizeof text,
                "find --set-root --ignore-floppies %s\nmap %s%s (hd32)\nmap --hook\nchainloader (hd32)\nboot\n",
                isoPath, map, isoPath);
  return text;
}

bool AppendGrubMenuTo(const char16_t* loaderPath, const char* isoPath) {
  auto file = platform::File::Open(loaderPath, platform::kAccessRead | platform::kAccessWrite, 0,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) return false;
  uint64_t end = 0;
  if (!file->Seek(0, platform::SeekOrigin::End, &end) || end == 0) return false;
  const std::string menu = FormatGrubMenu(isoPath, platform::GetTotalPhysicalMemory());
  size_t done = 0;
  return file->Write(menu.data(), menu.size(), &done) && done == menu.size();
}

bool MakeKexoFolder(const WideString& folder) {
  const uint32_t attributes = platform::GetPathAttributes(folder);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  if (attributes != INVALID_FILE_ATTRIBUTES && !platform::RemoveFile(folder)) return false;
  return platform::CreateFolder(folder);
}

bool CopyIsoToKexoFolder(ImageReport* report, Disk* disk, CacheOps* cache, Progress* progress, const char16_t* isoName,
                         int resourceId) {
  if (report->IsOnSystemDisk()) {
    WideString folder;
    folder.Format(u"%c:\\KEXOPE", report->imagePath.GetText()[0]);
    if (!MakeKexoFolder(folder)) return false;
    const WideString target = folder + u"\\" + isoName;
    if (platform::GetPathAttributes(target) != INVALID_FILE_ATTRIBUTES) {
      if (IsSameFile(report->imagePath, target)) return true;
      platform::RemoveFile(target);
    }
    if (platform::MovePath(report->imagePath, target, platform::kMoveReplaceExisting)) {
      report->SetPath(target);
      if (cache != nullptr) cache->SetPath(resourceId, target);
      return true;
    }
    platform::RemoveFile(target);
    return false;
  }
  for (int i = 0; i < disk->partitions.GetCount(); ++i) {
    auto* partition = static_cast<Partition*>(disk->partitions.Get(i));
    if (partition->drivePath.IsEmpty() || partition->freeBytes <= report->imageSize) continue;
    const WideString folder = PathOnPartition(partition, u"KEXOPE");
    if (!MakeKexoFolder(folder)) return false;
    const WideString target = folder + u"\\" + isoName;
    platform::RemoveFile(target);
    if (CopyFileWithProgress(report->imagePath, target, &CopyProgressRoutine, progress)) return true;
    platform::RemoveFile(target);
  }
  return false;
}

bool WriteBootImageToDisk(ImageReport* report, Disk* disk, Partition** chosen, Progress* progress,
                          const char16_t* wimName, const char* logFormat) {
  if (report->config == nullptr) return false;
  Partition* partition = nullptr;
  for (int i = 0; i < disk->partitions.GetCount(); ++i) {
    auto* p = static_cast<Partition*>(disk->partitions.Get(i));
    if (!p->drivePath.IsEmpty() && p->freeBytes > report->imageSize) {
      partition = p;
      break;
    }
  }
  if (partition == nullptr) return false;
  DebugLog(logFormat, static_cast<int>(partition->partitionNumber), static_cast<int64_t>(partition->freeBytes));
  const WideString folder = PathOnPartition(partition, u"KEXOPE");
  if (!MakeKexoFolder(folder)) return false;
  char* drive = partition->drivePath.ToUtf8();
  DebugLog("Extract pe_tool to drive %s.\n", drive ? drive : "");
  bool ok = report->ExtractFiltered(partition->drivePath, &SkipUnlessAddition, report->config, progress);
  if (ok) {
    DebugLog("Extract wim image to drive %s.\n", drive ? drive : "");
    ok = report->ExtractFile(report->config->BootImage.c_str(), folder + u"\\" + wimName, progress);
  }
  std::free(drive);
  if (ok) *chosen = partition;
  return ok;
}
