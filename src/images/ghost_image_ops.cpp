#include "images/ghost_image_ops.h"

#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/payload_archive.h"
#include "base/progress.h"
#include "base/temp_paths.h"
#include "disk/disk_model.h"
#include "disk/disk_text.h"
#include "images/backup_restore_params.h"
#include "images/disk_image_file.h"
#include "images/image_volumes.h"
#include "platform/child_process.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/offline_volume.h"

namespace {

GhostImageOps* g_instance = nullptr;

void Report(Progress* progress, uint32_t textId, int percent) {
  if (progress) progress->SetProgress(progress->GetText(textId), percent);
}

// The image path for a quoted argument, which cannot hold a quote (no Windows path does).
bool ToolImagePath(const char16_t* programPath, std::u16string* out) {
  if (!programPath || !programPath[0]) return false;
  *out = programPath;
  return out->find(u'"') == std::u16string::npos;
}

std::u16string Number(uint32_t n) {
  const std::string text = std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

GhostImageOps* GhostImageOps::Instance() {
  if (!g_instance) g_instance = new GhostImageOps();
  return g_instance;
}

GhostImageOps::GhostImageOps() {
  WideString folder;
  if (!CreateTempFolder(&folder)) return;
  // The folder goes at exit with whatever was extracted into it, also when the tool is not there.
  RegisterTempPath(folder);
  if (!PayloadArchive::Instance()->ExtractFolder("ghost/", folder)) {
    DebugLog("Could not extract the imaging tool\n");
    return;
  }
  toolPath_ = folder + u"Ghost.exe";
  if (platform::GetPathAttributes(toolPath_) != INVALID_FILE_ATTRIBUTES) platform::MakeProgramRunnable(toolPath_);
}

bool GhostImageOps::ParseTitlePercent(const char16_t* title, int* percent) {
  if (!title) return false;
  const char16_t* at = nullptr;
  for (const char16_t* p = title; p[0] && p[1] && p[2]; ++p)
    if (p[0] == u' ' && p[1] == u'-' && p[2] == u' ') {
      at = p + 3;
      break;
    }
  if (!at) return false;
  while (*at == u' ') ++at;
  int digits = 0, value = 0;
  for (; *at >= u'0' && *at <= u'9'; ++at) {
    if (++digits > 4) return false;
    value = value * 10 + (*at - u'0');
  }
  if (digits == 0 || value > 100) return false;
  *percent = value;
  return true;
}

bool GhostImageOps::RunGhost(uint32_t stageTextId, const char16_t* arguments, Progress* progress) {
  int exitCode = -1;
  std::string program;
  std::vector<std::string> args;
  const auto words = platform::SplitCommandLine(arguments ? arguments : u"");
  for (size_t i = 1; i < words.size(); ++i) args.push_back(Utf8Of(words[i].c_str()));
  std::unique_ptr<platform::ChildProcess> child;
  if (HostPathOf(toolPath_, &program)) child = platform::ChildProcess::StartWithOutput(program, args);
  if (!child) {
    exitCode = static_cast<int>(platform::GetLastError());
    DebugLog("Could not start the imaging tool\n");
  } else {
    std::string pending;
    int shown = -1;
    for (;;) {
      const bool more = child->ReadOutput(&pending, 300);
      // Each line the tool writes is its title at that moment, or a message for the log.
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        int percent = 0;
        if (!ParseTitlePercent(WideOfUtf8(line), &percent))
          DebugLog("%s\n", line.c_str());
        else if (progress && percent != shown)
          Report(progress, stageTextId, shown = percent);
      }
      if (!more) break;
    }
    exitCode = child->Wait();
  }
  Report(progress, stageTextId, 100);
  if (exitCode != 0) DebugLog("The imaging tool ended with %d\n", exitCode);
  return exitCode == 0;
}

bool GhostImageOps::Apply(DiskImageFile* image, RestoreParams* request, Progress* progress) {
  Partition* target = request ? request->targetPartition : nullptr;
  if (!image || !PartitionUsable(target)) return false;
  const uint32_t stage = (request->flags & RESTORE_INSTALL_OS) ? kTextInstallingSystem : kTextRestoringPartition;
  std::u16string path;
  if (!ToolImagePath(image->GetPath(), &path)) {
    Report(progress, stage, 100);
    return false;
  }
  // The image path in quotes, as in the capture: a path with blanks is one argument.
  const std::u16string arguments = u" -clone,mode=pload,src=\"" + path + u"\":1,dst=" +
                                   Number(target->disk->number + 1) + u":" + Number(target->partitionNumber) +
                                   u" -crcignore -fro -sure -fx";
  // The tool writes the device itself: no file system may have it meanwhile.
  auto offline = platform::OfflineVolume::Take(VolumePathOf(target));
  const bool ok = offline && RunGhost(stage, arguments.c_str(), progress);
  if (!offline) Report(progress, stage, 100);
  if (offline && !offline->BringOnline()) DebugLog("The volume did not come back after the image was applied\n");
  return ok;
}

bool GhostImageOps::Capture(BackupParams* request, Progress* progress) {
  Partition* source = request ? request->sourcePartition : nullptr;
  if (!PartitionUsable(source)) return false;
  std::u16string path;
  if (!ToolImagePath(request->imagePath, &path)) {
    Report(progress, kTextBackingUpPartition, 100);
    return false;
  }
  const std::u16string arguments = u" -clone,mode=pdump,src=" + Number(source->disk->number + 1) + u":" +
                                   Number(source->partitionNumber) + u",dst=\"" + path + u"\" -sure -fx -z3 -split=0";
  // The tool reads the device itself: the image cannot go onto the partition it copies, and the
  // partition is taken from its file system first, so nothing changes it while it is read.
  if (DiskList::Instance()->FindPartitionOfPath(request->imagePath, nullptr) == source) {
    DebugLog("The image cannot be written onto the partition it is taken from\n");
    Report(progress, kTextBackingUpPartition, 100);
    return false;
  }
  auto offline = platform::OfflineVolume::Take(VolumePathOf(source));
  if (!offline) {
    DebugLog("The partition stays in use: it is not captured\n");
    Report(progress, kTextBackingUpPartition, 100);
    return false;
  }
  const bool ok = RunGhost(kTextBackingUpPartition, arguments.c_str(), progress);
  if (!offline->BringOnline()) DebugLog("The volume did not come back after the capture\n");
  return ok;
}
