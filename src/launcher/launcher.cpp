#include "launcher/launcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/debug_log.h"
#include "base/memory_zip.h"
#include "base/temp_paths.h"
#include "platform/child_process.h"
#include "platform/embedded_blob.h"
#include "platform/end_request.h"
#include "platform/files.h"
#include "platform/process_kind.h"
#include "platform/volume_namespace.h"

namespace {

constexpr const char16_t* kCarriedSuffix = u"_Win64.exe";

// Where the carried build was written, and how to clean up after it.
struct WrittenBuild {
  WideString file;
  WideString privateFolder;  // set when the file went to a private temporary folder
};

bool WriteBeside(const WideString& launcherPath, const void* data, size_t size, WrittenBuild* written) {
  WideString side = SidePathOf(launcherPath);
  if (side.IsEmpty() || !WriteBufferToFile(side, data, size)) return false;
  written->file = side;
  return true;
}

// The fallback: a folder of this user's own below the temporary folder, so no one else can put a
// file or a link where the build is written.
bool WriteToTemporaryFolder(const void* data, size_t size, WrittenBuild* written) {
  WideString folder;
  if (!CreateTempFolder(&folder)) return false;
  WideString file = folder;
  file.Append(u"TQN1");
  file.Append(kCarriedSuffix);
  if (!WriteBufferToFile(file, data, size)) {
    platform::RemoveFolder(folder);
    return false;
  }
  written->file = file;
  written->privateFolder = folder;
  return true;
}

// The child while the launcher waits for it. A request to end the launcher is passed on to it, and
// the launcher ends once the child has (it would otherwise take the child with it at once).
std::mutex g_childLock;
std::condition_variable g_childEnded;
platform::ChildProcess* g_child = nullptr;

void PassEndRequestToChild() {
  std::unique_lock<std::mutex> hold(g_childLock);
  if (g_child == nullptr) return;
  g_child->RequestEnd();
  g_childEnded.wait_for(hold, std::chrono::seconds(60), [] { return g_child == nullptr; });
}

void RemoveWritten(const WrittenBuild& written) {
  if (!platform::RemoveFile(written.file)) DebugLog("launcher: the carried build could not be deleted\n");
  if (!written.privateFolder.IsEmpty()) platform::RemoveFolder(written.privateFolder);
}

}  // namespace

bool IsWow64() { return platform::IsCompatibilityProcess(); }

void* ExtractEmbeddedX64Build(size_t* size) {
  platform::EmbeddedBlob blob = platform::FindEmbeddedBlob("WIN64");
  if (blob.data == nullptr) return nullptr;
  MemoryZip zip;
  if (!zip.Open(blob.data, blob.size)) return nullptr;
  uint32_t entrySize = 0;
  void* block = zip.ReadEntryUtf8("Zizorozav.exe", &entrySize);
  zip.Close();
  if (block != nullptr && size != nullptr) *size = entrySize;
  return block;
}

bool WriteBufferToFile(const char16_t* path, const void* data, size_t size) {
  std::unique_ptr<platform::File> file =
      platform::File::Open(path, platform::kAccessWrite, 0, platform::CreateDisposition::CreateNew);
  if (!file) return false;
  size_t done = 0;
  bool ok = file->Write(data, size, &done) && done == size && file->Flush();
  file.reset();
  if (ok) ok = platform::MakeProgramRunnable(path);
  if (!ok) platform::RemoveFile(path);
  return ok;
}

WideString SidePathOf(const WideString& launcherPath) {
  std::u16string path = launcherPath.GetText();
  size_t nameStart = path.find_last_of(u"\\/");
  nameStart = nameStart == std::u16string::npos ? 0 : nameStart + 1;
  size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || dot <= nameStart) return WideString();
  return WideString((path.substr(0, dot) + kCarriedSuffix).c_str());
}

bool HandOverToX64Build(const std::vector<std::string>& args, int* exitCode) {
  if (!IsWow64()) return false;
  size_t size = 0;
  void* block = ExtractEmbeddedX64Build(&size);
  if (block == nullptr) return false;
  std::u16string own = platform::GetExecutablePath();
  bool ran = RunCarriedBuild(WideString(own.c_str()), block, size, args, exitCode);
  std::free(block);
  return ran;
}

bool RunCarriedBuild(const WideString& launcherPath, const void* data, size_t size,
                     const std::vector<std::string>& args, int* exitCode) {
  WrittenBuild written;
  if (!WriteBeside(launcherPath, data, size, &written) && !WriteToTemporaryFolder(data, size, &written)) return false;
  std::string host;
  std::unique_ptr<platform::ChildProcess> child;
  if (!launcherPath.IsEmpty()) platform::SetInheritedVariable(platform::kLauncherPathVariable, launcherPath.GetText());
  if (platform::VolumeNamespace::ToHostPath(written.file, &host)) child = platform::ChildProcess::Start(host, args);
  if (!child) {
    RemoveWritten(written);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(g_childLock);
    g_child = child.get();
  }
  platform::WatchEndRequests(&PassEndRequestToChild);
  *exitCode = child->Wait();
  RemoveWritten(written);
  {
    std::lock_guard<std::mutex> hold(g_childLock);
    g_child = nullptr;
  }
  g_childEnded.notify_all();
  return true;
}
