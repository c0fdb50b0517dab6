#pragma once
// The register of temporary files and folders deleted at process exit, the exit-time teardown of
// the long-lived singletons, and the maker of private temporary folders.
#include <vector>

#include "base/wide_string.h"

// Adds a copy of the path (file or folder) to the register. Nothing happens when the same path is
// already registered (letter case ignored) or when it does not exist.
void RegisterTempPath(const char16_t* path);

// Steps of the exit-time teardown that come before the registered paths are deleted, in the order
// they run.
enum class TeardownStep {
  DiskList = 0,          // the drive list with its disks
  UsbWriterJob = 1,      // the single instance of the USB-writing job
  LocalPEBootEntry = 2,  // the local PE boot entry
  RecoveryWrapper = 3,   // the recovery-PE wrapper
};
// Sets the routine of one step (a singleton registers its own teardown when it is made).
void SetTeardown(TeardownStep step, void (*teardown)());

// The exit-time teardown: runs the teardown steps in order, then deletes every registered path
// (a file directly; a folder with everything below it, sub-folders deepest first and the folder
// itself last) and empties the register. A symbolic link met on the way is removed itself and
// never followed. Runs when the register is destroyed at process exit; may also be called before.
void CleanupAtExit();

// The second half of the teardown alone: deletes every registered path as CleanupAtExit does and
// empties the register, leaving the singletons to the process's end (the orderly end on a request of
// the system, while other threads may still use them).
void DeleteRegisteredPaths();

// Deletes a file, or a folder with everything below it (sub-folders deepest first, the folder
// itself last); a symbolic link is removed itself and never followed. Failures are ignored.
void DeletePathTree(const char16_t* path);

// Deletes every file below `folder` and appends each sub-folder found to `folders`, every folder
// before the folders inside it. Symbolic links are deleted, not followed. Single failures are
// ignored.
void DeleteFolderTree(const char16_t* folder, std::vector<WideString>* folders);

// Number of registered paths.
int RegisteredTempPathCount();

// "%TEMP%\~" followed by ten characters from A-Z, 0-9 and a-z drawn from the system's random
// source, with a trailing backslash; nothing is created. Empty on failure.
WideString NewTempFolderName();
// Creates a fresh temporary folder of that form, only for this user, failing rather than reusing
// a folder that exists (a few fresh names are tried). The path ends with a backslash.
bool CreateTempFolder(WideString* folder);
