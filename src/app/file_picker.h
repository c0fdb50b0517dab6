#pragma once
// The program's own file and folder chooser over the volume namespace (drive letters and their
// folders), in the place of the system's open, save and folder dialogs.
#include <string>
#include <vector>

#include "ui/ui_types.h"

struct PickerFilter {
  std::u16string text;      // "GHO File(*.GHO)"
  std::u16string patterns;  // "*.gho;*.wim", letter case ignored
};

// Each chooser starts in the folder of `path` (a folder, or a file in it) and puts the choice there.
// Folder chooser ("D:\images").
bool PickFolder(ui::WindowId owner, std::u16string* path);
// An existing file; `filterIndex` is 1-based.
bool PickOpenFile(ui::WindowId owner, const std::vector<PickerFilter>& filters, int filterIndex, std::u16string* path);
// A file name to write (the file may exist); the folder must exist. The name in `path` is offered.
bool PickSaveFile(ui::WindowId owner, const std::vector<PickerFilter>& filters, int filterIndex, std::u16string* path);

// Whether a file name matches a pattern list such as "*.gho;*.wim" (letter case ignored).
bool MatchesPatterns(const std::u16string& name, const std::u16string& patterns);
