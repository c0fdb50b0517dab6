#pragma once
// The NT loader's files at a volume's root (boot.ini road and boot repair).
#include <string>
#include <vector>

// Puts NTDETECT.COM, BOOTFONT.BIN and NTLDR (payload "windows/ntldr/") at `root` (a drive path or
// volume path without a trailing backslash) where they are missing in any letter case, and makes
// each read-only, hidden and system. A file that cannot be extracted stops the rest; false then.
// `changes` (may be null) gets one line per file it made or whose attributes it changed, for
// UndoNtldrFiles.
bool InstallNtldrFiles(const char16_t* root, std::vector<std::u16string>* changes = nullptr);
// The lines InstallNtldrFiles would give at `root` now, nothing changed: recorded before it runs.
std::vector<std::u16string> PlanNtldrFiles(const char16_t* root);
// Gives back what InstallNtldrFiles changed: the files it made are deleted, the others get their
// attributes back. False when one of them could not be.
bool UndoNtldrFiles(const char16_t* root, const std::vector<std::u16string>& changes);
