#pragma once
// Where the program lives and keeps its state, as host paths.
#include <string>

namespace platform {

// The program's state folder (settings store and the like). ZZ_STATE_DIR when set, else
// $XDG_STATE_HOME/zizorozav, else $HOME/.local/state/zizorozav. Not created here.
std::string GetStateFolderHostPath();
// Redirects the state folder (tests); an empty path restores the default.
void SetStateFolderHostPath(const std::string& hostPath);

// Makes sure a folder that holds the program's private files (settings, mount points) is one only this
// program's user can change: a folder owned by the effective user that no one else may write, below
// folders that belong to that user or to the administrator and that no one else may write (a folder
// whose entries only their owners may remove or rename excepted). `create` makes it (and missing
// folders above it) for this user alone when it is missing. On success `canonical` gets its path with
// every link resolved, which is the path to use. False, with the last error set, otherwise:
// ERROR_ACCESS_DENIED for a folder that is not private.
bool CheckPrivateFolder(const std::string& hostPath, bool create, std::string* canonical);

// A folder below the state folder (`relative`, parts separated by "/"), created when missing, on a
// checked state folder; every part must be a real folder of this user. Its path goes to `hostPath`.
bool MakeStateSubfolder(const std::string& relative, std::string* hostPath);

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
