#pragma once
// GHO images through the imaging tool that the payload carries ("ghost/Ghost.exe"), started as a
// child with the tool's command line; its progress is read from the title it shows.
#include <cstdint>

#include "base/wide_string.h"
#include "images/image_ops.h"

class GhostImageOps : public ImageOps {
 public:
  // The instance, made on first use (the tool is extracted then) and kept for the run.
  static GhostImageOps* Instance();
  ~GhostImageOps() override = default;

  bool Apply(DiskImageFile* image, RestoreParams* request, Progress* progress) override;
  bool Capture(BackupParams* request, Progress* progress) override;
  // Runs the tool with the argument text (which begins with a blank); true when it exits with 0.
  // With a sink, the stage is reported with each percent the tool shows, and at 100 at the end.
  bool RunGhost(uint32_t stageTextId, const char16_t* arguments, Progress* progress);

  // The percent in a title of the tool: the digits after the first " - " (blanks after it skipped),
  // 1 to 4 of them, at most 100. False for any other title.
  static bool ParseTitlePercent(const char16_t* title, int* percent);

  // Tests: the tool's full path (the extracted one by default).
  const WideString& ToolPath() const { return toolPath_; }

 private:
  GhostImageOps();
  WideString toolPath_;  // empty when the extraction failed
};
