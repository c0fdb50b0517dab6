#pragma once
// The 32-bit build's entry: on a 64-bit system it writes out the 64-bit build it carries, runs it
// with the same arguments, waits for it, deletes it and passes its exit code on; otherwise, or when
// any of that fails, the 32-bit build runs the program itself.
#include <cstddef>
#include <string>
#include <vector>

#include "base/wide_string.h"

// True when this is a 32-bit process on a 64-bit system.
bool IsWow64();

// The entry "Zizorozav.exe" of the ZIP in the blob "WIN64" in a new malloc block (the caller frees
// it) and its size; null when the blob, the archive or the whole entry cannot be had.
void* ExtractEmbeddedX64Build(size_t* size);

// Writes the block as a new file, created exclusively and never through a link, runnable by its
// owner; false when the file exists or cannot be written whole (nothing is left behind then).
bool WriteBufferToFile(const char16_t* path, const void* data, size_t size);

// The carried build's path beside the launcher: the launcher's path up to the last "." of its file
// name, followed by "_Win64.exe"; empty when the file name has no "." after its first character.
WideString SidePathOf(const WideString& launcherPath);

// Hands over to the carried build when this is a 32-bit process on a 64-bit system: true, with the
// child's exit code, when the child ran; false when this process should run the program itself.
bool HandOverToX64Build(const std::vector<std::string>& args, int* exitCode);

// The hand-over itself with a given build: written beside `launcherPath` (else in a private
// temporary folder), started with `args` and the launcher's path in its environment, waited for and
// deleted. true with the child's exit code when it ran.
bool RunCarriedBuild(const WideString& launcherPath, const void* data, size_t size,
                     const std::vector<std::string>& args, int* exitCode);
