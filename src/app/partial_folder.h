#pragma once
// The folder on the data folder's own volume that aria2c writes a download into, and the account it
// writes as, so that the finished file is renamed into place: no second copy, no room needed elsewhere.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_placement.h"

// The name of that folder inside the data folder.
inline constexpr char16_t kPartialFolderName[] = u".zizorozav-partial";

struct PartialFolder {
  // Both held open from the moment they were checked: everything done in them afterwards goes by
  // names the program chose, whatever the account that writes the download puts on their paths.
  std::shared_ptr<platform::HeldFolder> data;     // the data folder with its links followed
  std::shared_ptr<platform::HeldFolder> partial;  // the partial folder in it
  uint32_t uid = 0;                               // the account aria2c writes as
  uint32_t gid = 0;
};

// Readies the partial folder of `dataFolder` (a program path). Where nobody but root can change the
// data folder and the folders above it, aria2c writes as root; elsewhere, when this program runs as
// root, as the user who started it through sudo or else as nobody, so that a link planted there leads
// its writes nowhere that user could not write anyway. False, with the reason in `*reason`, when the
// data folder is reached through a link others may change, when there is no such user, or when its
// volume cannot give the folder to that user.
bool ReadyPartialFolder(const std::u16string& dataFolder, PartialFolder* out, std::string* reason);
