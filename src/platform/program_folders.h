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

// The user's own folders whose contents a restore can save first.
enum class UserFolder { Desktop, Documents, Favorites };
// Host path of one of them: the XDG user-dirs entry ($XDG_CONFIG_HOME/user-dirs.dirs, else
// $HOME/.config/user-dirs.dirs), else the XDG default below $HOME ("Desktop", "Documents"). The
// browser favorites have no such folder here: empty. Empty as well when $HOME is not set.
std::string GetUserFolderHostPath(UserFolder folder);

}  // namespace platform
