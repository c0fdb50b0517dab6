#pragma once
// A drive letter given for a short while to a volume that has none (the ESP, a hidden system
// partition), so that tools that take "X:" paths can reach it, and taken away again afterwards.
#include <string>

namespace platform {

// Makes `letter` name the volume of `deviceName` (as QueryDosDevice gives it for
// "HarddiskNPartitionM"). A volume that is not mounted is mounted in a folder private to the program
// first. False, with the last error set, when the letter is taken (ERROR_ALREADY_EXISTS), the device
// is no volume (ERROR_FILE_NOT_FOUND) or it cannot be mounted.
bool DefineTemporaryDriveLetter(char16_t letter, const std::u16string& deviceName);
// Takes the letter away again and unmounts what the definition mounted; false when the letter was
// not defined here or the volume stays mounted.
bool RemoveTemporaryDriveLetter(char16_t letter);

}  // namespace platform
