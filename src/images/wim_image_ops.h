#pragma once
// WIM and ESD images through the image library that the payload carries ("wimlib/"), loaded at run
// time with its entry points found by name. One process-wide instance; one image job at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/wide_string.h"
#include "images/image_ops.h"

class Partition;
struct WIMStruct;

namespace platform {
class SharedLibrary;
}

// User data of the library's progress function: the stage text and the sink.
struct WimProgressContext {
  uint32_t stageTextId = 0;
  Progress* progress = nullptr;
};

class WimImageOps : public ImageOps {
 public:
  // The instance, made and loaded on first use; null when the library cannot be extracted, loaded
  // or completed (the next call tries again).
  static WimImageOps* Instance();
  ~WimImageOps() override;

  // Checks the image whole before the target is formatted as NTFS (CheckImage), then applies it.
  // Reports the stage at 0 and, in every case, at 100 percent.
  bool Apply(DiskImageFile* image, RestoreParams* request, Progress* progress) override;
  // Appends to an existing image file, or writes a new one. Reports text 201 at 100 percent.
  bool Capture(BackupParams* request, Progress* progress) override;

  // Applies the image named `imageName` (the only image when empty) of the file onto the target's
  // volume: an NTFS volume through its device, any other on its mounted root.
  bool ExtractImage(uint32_t stageTextId, Partition* target, const char16_t* imageName, DiskImageFile* image,
                    Progress* progress);
  // What Apply checks before it formats: one image, every split part present, every resource read
  // and its hash matched, and room for the files on the target partition. The reason of a failure
  // goes to the debug log; the reading is reported under text 204.
  bool CheckImage(DiskImageFile* image, Partition* target, Progress* progress);
  bool CaptureImage(Partition* source, BackupParams* request, Progress* progress, bool append);
  // A folder into a new solid LZX image "SysBackup".
  bool CaptureSysBackup(uint32_t stageTextId, const char16_t* sourceFolder, const char16_t* destinationPath,
                        Progress* progress);

  // The library's progress function; `context` is a WimProgressContext. Always 0 (go on).
  static int ProgressCallback(int message, void* info, void* context);

 private:
  WimImageOps() = default;
  bool LoadEntryPoints();
  bool Load();
  // Opens the image and finds the image to apply: one named image, or the only one. Split parts are
  // referenced and must all be there. `*wim` is null on failure.
  bool OpenForApply(const char16_t* path, const char16_t* imageName, WimProgressContext* context, WIMStruct** wim,
                    int* imageNumber);
  bool ExtractOpened(WIMStruct* wim, int imageNumber, Partition* target);
  bool CheckOpened(WIMStruct* wim, int imageNumber, Partition* target);

  std::unique_ptr<platform::SharedLibrary> library_;
};

// Applies "name=value" texts (UTF-8) to an image's properties where they differ; 0 or the first
// failing library result.
int SetWimImageProperties(const std::vector<std::string>& properties, WIMStruct* wim, int imageNumber);
