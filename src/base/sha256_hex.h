#pragma once
// SHA-256 digests as 64 lower-case hex digits, the form update.xml, the configuration and the kept
// files' record write them.
#include <cstddef>
#include <string>

namespace platform {
class File;
}

// Of bytes in memory; empty on failure.
std::string Sha256Hex(const void* data, size_t size);
// Of a whole file, read in pieces; empty when it cannot be read to its end.
std::string FileSha256Hex(const char16_t* path);
// Of an open file from its current place to its end.
std::string FileSha256Hex(platform::File& file);
// A written digest: 64 hex digits in either case, blanks around them allowed, in lower case; empty
// for anything else.
std::string NormalisedSha256(const std::string& text);
