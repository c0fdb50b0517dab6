#pragma once
// Windows compares file names without regard to letter case; some volume drivers of other hosts do
// not (ntfs-3g). A path spelled as Windows programs spell it ("\WINDOWS\system32") is found here as
// the volume spells it.
#include <string>

namespace platform {

// The existing file or folder that `path` names when its names are compared without regard to case
// (an exact match first). False when there is none.
bool FindPathIgnoringCase(const char16_t* path, std::u16string* found);
// The path with every leading part that exists spelled as the volume spells it, the rest as given
// (where a new file goes); `whole` (may be null) tells whether all of it exists.
std::u16string SpellAsOnVolume(const char16_t* path, bool* whole = nullptr);
// Makes the folder `path` and every missing folder above it below its root; a folder that exists in
// another letter case is used as it stands, never doubled. `spelled` (may be null) gets the path as
// the volume spells it. False when a part exists as a file or a folder cannot be made.
bool CreateFoldersAsOnVolume(const char16_t* path, std::u16string* spelled = nullptr);

}  // namespace platform
