/*
 * Runs direct backups, restores and boot repairs on pool workers. Backup, Restore and FixBootAsync
 * check their input on the caller's thread, copy it into a heap context and queue a worker that
 * owns and frees that context. The backup and restore workers pick the Ghost or WIM engine and end
 * a non-null Progress sink with one Finish. After a successful apply, the restore worker repairs
 * the boot, installs the run-once tool and runs the add-on. Windows is recognised by its SYSTEM
 * hive header, and its bitness is read from ntdll.dll.
 */
#include "images/native_wrapper.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "base/debug_log.h"
#include "base/progress.h"
#include "boot/boot_repair.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "disk/operation_counter.h"
#include "formats/little_endian.h"
#include "images/disk_image_file.h"
#include "images/ghost_image_ops.h"
#include "images/recovery_config.h"
#include "images/wim_image_ops.h"
#include "platform/files.h"
#include "platform/offline_hive.h"
#include "platform/path_case.h"
#include "platform/thread_pool.h"

namespace {

ImageOps* g_ghostEngine = nullptr;
ImageOps* g_wimEngine = nullptr;

ImageOps* GhostEngine() { return g_ghostEngine ? g_ghostEngine : GhostImageOps::Instance(); }
ImageOps* WimEngine() { return g_wimEngine ? g_wimEngine : WimImageOps::Instance(); }

// Heap copy of a backup request, handed to BackupWorker, which takes ownership. The request is
// held by value, so the caller's struct may go once Backup returns.
struct BackupWorkerContext {
  Progress* progress;
  NativeWrapper* wrapper;
  BackupParams request;
};

struct RestoreWorkerContext {
  DiskImageFile* image;
  Progress* progress;
  NativeWrapper* wrapper;
  RestoreParams request;
};

struct FixBootContext {
  NativeWrapper* wrapper;
  Partition* partition;
  std::function<void(bool)> done;
};

// The restore's messages go to the debug log and the debugger channel alike.
template <typename... Args>
void LogBoth(const char* format, Args... args) {
  DebugLog(format, args...);
  DebugPrint(format, args...);
}

uint32_t BackupWorker(void* raw) {
  // Owning the context here frees it on every return path of the worker.
  std::unique_ptr<BackupWorkerContext> context(static_cast<BackupWorkerContext*>(raw));
  ImageOps* engine = nullptr;
  switch (context->request.fileType) {
    case BACKUP_FILE_GHO:
      engine = GhostEngine();
      break;
    case BACKUP_FILE_WIM:
    case BACKUP_FILE_ESD:
      engine = WimEngine();
      break;
    default:
      break;
  }
  // An unknown file type leaves the engine null, so the job still ends, with
  // kDirectImageJobFailed.
  const bool ok = engine && engine->Capture(&context->request, context->progress);
  if (context->progress) context->progress->Finish(ok ? 0 : kDirectImageJobFailed);
  return 0;
}

uint32_t RestoreWorker(void* raw) {
  std::unique_ptr<RestoreWorkerContext> context(static_cast<RestoreWorkerContext*>(raw));
  RestoreParams& request = context->request;
  ImageOps* engine = nullptr;
  switch (context->image->GetType()) {
    case IMAGE_KIND_GHOST:
      engine = GhostEngine();
      break;
    case IMAGE_KIND_WIM:
      engine = WimEngine();
      break;
    default:
      break;
  }
  const bool ok = engine && engine->Apply(context->image, &request, context->progress);
  if (ok) {
    int bitness = 0;
    bool repaired = false;
    // Repair runs when the applied tree passes the Windows check, or when RESTORE_INSTALL_OS is
    // set even though the check found no Windows.
    if (GetWindowsArchitecture(request.targetPartition, &bitness) || (request.flags & RESTORE_INSTALL_OS)) {
      if (context->progress) context->progress->SetProgress(context->progress->GetText(kTextRepairingBoot), 100);
      const bool fixed = FixupWindowsBoot(request.targetPartition);
      DebugLog("FixupWindowsBoot ret = %d\n", fixed ? 1 : 0);
      repaired = true;
    }
    // Runs after every successful apply, repaired or not. Empty backup and driver paths go as
    // null, so BuildAdditionJson leaves them out.
    InstallRunOnceTool(request.targetPartition, request.runOnceProvider,
                       request.backupDir.IsEmpty() ? nullptr : request.backupDir.GetText(),
                       request.driverPath.IsEmpty() ? nullptr : request.driverPath.GetText(), bitness);
    // Runs only when a boot repair was attempted, whatever that repair returned.
    if (repaired) RunTQNAddon(request.targetPartition);
  }
  // The provider is released on success and failure alike, and cleared so that the copy in the
  // context holds no released pointer.
  if (request.runOnceProvider) {
    request.runOnceProvider->Release();
    request.runOnceProvider = nullptr;
  }
  if (context->progress) {
    DebugLog("ret = %d\n", ok ? 1 : 0);
    context->progress->Finish(ok ? 0 : kDirectImageJobFailed);
  }
  context->image->Release();
  return 0;
}

uint32_t FixBootWorker(void* raw) {
  std::unique_ptr<FixBootContext> context(static_cast<FixBootContext*>(raw));
  const bool repaired = FixupWindowsBoot(context->partition);
  DebugLog("FixupWindowsBoot ret = %d\n", repaired ? 1 : 0);
  if (context->done) context->done(repaired);
  // The context, and with it the callback, is freed before the operation-counter token taken in
  // FixBootAsync is given back.
  context.reset();
  OperationCounter::Release();
  return 0;
}

std::atomic<bool> g_hiveLoaded{false};

// A file or folder of a Windows tree as the volume spells it, whatever its letter case; `folder`
// says which of the two it must be.
bool FindInTree(const WideString& path, bool folder, WideString* found) {
  std::u16string spelled;
  // Resolves the path to the spelling it has on the volume, so WINDOWS and windows are both found.
  if (!platform::FindPathIgnoringCase(path, &spelled)) return false;
  const uint32_t a = platform::GetPathAttributes(spelled.c_str());
  // A hit of the wrong kind counts as not found, e.g. a file named Windows when a folder was asked
  // for.
  if (a == INVALID_FILE_ATTRIBUTES || ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return false;
  *found = spelled.c_str();
  return true;
}

// Reads exactly `size` bytes at `offset`.
bool ReadAt(platform::File& file, uint64_t offset, void* buffer, size_t size) {
  size_t done = 0;
  // A short read counts as failure, so callers never parse a partly filled buffer.
  return file.Seek(static_cast<int64_t>(offset), platform::SeekOrigin::Begin, nullptr) &&
         file.Read(buffer, size, &done) && done == size;
}

}  // namespace

NativeWrapper* NativeWrapper::Instance() {
  // Initialised once, so a failed nothrow allocation leaves the instance null for the rest of the
  // process.
  static NativeWrapper* instance = new (std::nothrow) NativeWrapper;
  return instance;
}

void NativeWrapper::SetEngines(ImageOps* ghost, ImageOps* wim) {
  g_ghostEngine = ghost;
  g_wimEngine = wim;
}

bool NativeWrapper::Backup(BackupParams* request, Progress* progress) {
  if (!request || !request->sourcePartition || request->sourcePartition->GetDrivePath().IsEmpty()) return false;
  const uint32_t attributes = platform::GetPathAttributes(request->imagePath);
  // An image path that does not exist yet is allowed; an existing folder or read-only file refuses
  // the backup.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
    return false;
  // Written into the caller's request too, before the copy is made: ESD output always uses rate 2,
  // whatever was asked.
  if (request->fileType == BACKUP_FILE_ESD) request->compressionRate = 2;
  auto* context = new (std::nothrow) BackupWorkerContext{progress, this, *request};
  if (!context) return false;
  // When queueing fails the worker never runs, so the context is deleted here and the sink gets no
  // Finish.
  if (platform::QueueWorkItem(&BackupWorker, context, platform::kWorkItemLongFunction)) return true;
  delete context;
  return false;
}

bool NativeWrapper::Restore(RestoreParams* request, Progress* progress) {
  if (!request || !request->targetPartition) {
    LogBoth("Invalid drive (empty)\n");
    return false;
  }
  if (request->targetPartition->GetDrivePath().IsEmpty()) {
    LogBoth("Invalid drive name (empty)\n");
    return false;
  }
  // Opened on the caller's thread, so an unreadable image is refused at once, before any worker is
  // queued.
  DiskImageFile* image = OpenDiskImageFile(request->imagePath);
  if (!image) {
    LogBoth("ImageFile %s invalid format\n", Utf8Of(request->imagePath.GetText()).c_str());
    return false;
  }
  auto* context = new (std::nothrow) RestoreWorkerContext{image, progress, this, *request};
  if (!context) {
    image->Release();
    return false;
  }
  DebugPrint("RestoreSystemWrapperThread =>\n");
  if (platform::QueueWorkItem(&RestoreWorker, context, platform::kWorkItemLongFunction)) return true;
  DebugPrint("RestoreOps failed =>\n");
  image->Release();
  delete context;
  return false;
}

void NativeWrapper::FixBootAsync(Partition* partition, std::function<void(bool repaired)> done) {
  // Without an operation counter nothing is queued and `done` is never called.
  if (!partition || !OperationCounter::Instance()) return;
  auto* context = new (std::nothrow) FixBootContext{this, partition, std::move(done)};
  if (!context) return;
  // The token is taken before queueing, so it is held for as long as the worker may run; a failed
  // queue gives it back below.
  OperationCounter::Acquire();
  if (platform::QueueWorkItem(&FixBootWorker, context, platform::kWorkItemLongFunction)) return;
  OperationCounter::Release();
  delete context;
}

bool IsWindowsInstallation(Partition* partition) {
  if (!partition || partition->GetDrivePath().IsEmpty()) return false;
  WideString spelled, folder, hive;
  spelled.Format(u"%c:\\Windows", partition->GetDrivePath().GetText()[0]);
  if (!FindInTree(spelled, true, &folder) || !FindInTree(folder + u"\\system32\\config\\SYSTEM", false, &hive))
    return false;
  platform::PathInfo info;
  if (!platform::GetPathInfo(hive, &info) || (info.attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      static_cast<uint32_t>(info.size) < 4097)
    return false;
  auto file = platform::File::Open(hive, platform::kAccessRead, 0, platform::CreateDisposition::OpenExisting);
  uint8_t header[4096];
  if (!file || !ReadAt(*file, 0, header, sizeof header)) return false;
  // Accepts only a regf header whose dwords at 4 and 8 match and whose dwords at 28, 32 and 44
  // hold 0, 1 and 1.
  return std::memcmp(header, "regf", 4) == 0 && formats::GetLe32(header + 4) == formats::GetLe32(header + 8) &&
         formats::GetLe32(header + 28) == 0 && formats::GetLe32(header + 32) == 1 && formats::GetLe32(header + 44) == 1;
}

bool GetWindowsArchitecture(Partition* partition, int* bitness) {
  if (bitness) *bitness = 0;
  if (!partition || partition->GetDrivePath().IsEmpty()) return false;
  const bool windows = IsWindowsInstallation(partition);
  // Without a bitness pointer this is IsWindowsInstallation. From here on, a failure to read
  // ntdll.dll still returns true, with bitness 0.
  if (!windows || !bitness) return windows;
  WideString spelled, path;
  spelled.Format(u"%c:\\Windows\\system32\\ntdll.dll", partition->GetDrivePath().GetText()[0]);
  if (!FindInTree(spelled, false, &path)) return windows;
  auto file = platform::File::Open(path, platform::kAccessRead, 0, platform::CreateDisposition::OpenExisting);
  uint8_t dos[64], nt[264];
  if (!file || !ReadAt(*file, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return windows;
  if (!ReadAt(*file, formats::GetLe32(dos + 60), nt, sizeof nt)) return windows;
  // In the PE layout the machine field follows the 4-byte signature, and the optional header's
  // magic follows the 20-byte file header at offset 24.
  const uint32_t machine = formats::GetLe16(nt + 4), magic = formats::GetLe16(nt + 24);
  if (std::memcmp(nt, "PE\0\0", 4) != 0 || (machine != 0x14C && machine != 0x8664)) return windows;
  if (magic == 0x10B) *bitness = 1;
  if (magic == 0x20B) *bitness = 2;
  return windows;
}

bool IsNativeRegistryLoaded() { return g_hiveLoaded.load(); }

void InstallRunOnceTool(Partition* target, RunOnceToolProvider* provider, const char16_t* backupDir,
                        const char16_t* driverPath, int bitness) {
  if (!target) return;
  WideString hivePath, windows;
  if (!FindInTree(target->MakePath(u"\\Windows\\system32\\config\\SOFTWARE"), false, &hivePath)) return;
  if (!FindInTree(target->MakePath(u"\\Windows"), true, &windows)) return;
  const WideString toolPath = windows + u"\\TQNRe.exe";
  if (!provider) return;
  ByteVector addition;
  // The addition JSON, with the driver package and backup folder locations, is the payload
  // WriteTool gets together with the tool path and bitness.
  if (!BuildAdditionJson(driverPath, backupDir, &addition)) return;
  if (!provider->WriteTool(toolPath, addition.data(), static_cast<uint32_t>(addition.size()), bitness)) return;

  // The hive counts as loaded while this process holds it open for writing; one at a time.
  bool registered = false;
  bool expected = false;
  // If another thread already holds the hive, no registration is attempted and the tool falls to
  // the removal below.
  if (g_hiveLoaded.compare_exchange_strong(expected, true)) {
    if (auto hive = platform::OfflineHive::Open(hivePath, true)) {
      registered =
          hive->WriteString(u"Microsoft\\Windows\\CurrentVersion\\RunOnce", u"TQNRe", u"TQNRe.exe") && hive->Commit();
    }
    g_hiveLoaded.store(false);
  }
  if (!registered) {
    DebugLog("The run-once tool could not be registered\n");
    // An unregistered tool file is not left behind in the Windows folder.
    platform::RemoveFile(toolPath);
  }
}
