#pragma once
// Turning names read from an image (ISO 9660, Rock Ridge, Joliet, UDF, FAT long names) into names that
// stay inside the extraction target.
#include <cstddef>
#include <string>

// Makes one UTF-8 name from an image safe to use as a single path part on the target: separators,
// control characters, characters Windows refuses in names and invalid UTF-8 become "_", trailing dots
// and blanks become "_", and reserved device names (CON, NUL, COM1, ...) get a "_" in front.
// false when the name cannot be used at all (empty, "." or "..").
bool SanitizeImageName(std::string& name);

// The largest length <= maxBytes that does not end inside a UTF-8 sequence.
size_t Utf8CutLength(const char* text, size_t length, size_t maxBytes);

// Length of UTF-8 text in UTF-16 units, as Windows counts a path (a byte that starts no valid
// sequence counts as one unit).
size_t Utf16Units(const std::string& utf8);

// Longest local path, in UTF-16 units, that the extraction writes (260 with its terminating zero),
// and the most bytes one name may take on the host's file systems.
inline constexpr size_t kMaxLocalPathUnits = 259;
inline constexpr size_t kMaxHostNameBytes = 255;

// Whether path (UTF-8, "\" or "/" separators) is target followed by at least one part, with no part
// "." or "..".
bool PathLiesUnder(const std::string& target, const std::string& path);
