#pragma once
// Files only this user can read: a private folder below the temporary folder and files inside it.
#include <string>

namespace platform {

// Creates `name` below the temporary folder, accessible to this user alone; its host path, or empty
// when it exists already or cannot be made.
std::string CreatePrivateTempFolder(const std::string& name);
// Creates a new file readable and writable by this user alone and writes `bytes`; false when the
// file exists already or the write fails (a partly written file is removed).
bool WritePrivateFile(const std::string& hostPath, const std::string& bytes);
// Removes a folder with everything below it (links are removed, not followed).
void RemoveFolderTree(const std::string& hostPath);

}  // namespace platform
