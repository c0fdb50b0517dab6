#pragma once
// Removal of what an earlier run of the program left behind when it was killed: only what this
// user made, by name, never through a link.
#include <string>
#include <vector>

namespace platform {

// Removes a folder of the program's own that an earlier run left: a real folder (not a link) owned by
// this process's user and open to that user alone, holding nothing but entries with the given (ASCII)
// names. Its entries and then the folder go by name, never through a link. False, and nothing
// removed, when it is not such a folder; false also when something could not be removed.
bool RemoveOwnPrivateFolder(const char16_t* path, const std::vector<std::u16string>& names);

// Removes a regular file owned by this process's user; a link, a folder or another user's file is
// left alone (false).
bool RemoveOwnFile(const char16_t* path);

}  // namespace platform
