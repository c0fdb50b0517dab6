#pragma once
// Where the program lives and keeps its state, as host paths.
#include <string>

namespace platform {

// The program's state folder (settings store and the like). ZZ_STATE_DIR when set, else
// $XDG_STATE_HOME/zizorozav, else $HOME/.local/state/zizorozav. Not created here.
std::string GetStateFolderHostPath();
// Redirects the state folder (tests); an empty path restores the default.
void SetStateFolderHostPath(const std::string& hostPath);

// Full host path of the running executable; empty when it cannot be found.
std::string GetExecutableHostPath();

// The process's current folder; empty when it cannot be read.
std::string GetCurrentFolderHostPath();

// The host's folder for temporary files ($TMPDIR, else /tmp).
std::string GetTempFolderHostPath();

}  // namespace platform
