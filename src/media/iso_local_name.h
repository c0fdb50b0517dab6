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

// Whether path (UTF-8, "\" or "/" separators) is target followed by at least one part, with no part
// "." or "..".
bool PathLiesUnder(const std::string& target, const std::string& path);
