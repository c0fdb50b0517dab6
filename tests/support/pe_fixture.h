#pragma once
// PE images with a version resource for the tests, made by binutils-mingw-w64's windres and linker.
#include <cstdint>
#include <string>

namespace testsupport {

// A small whole PE image for `machine` (0x8664 x64, 0x014C IA32, 0xAA64 ARM64...): the DOS header, the
// PE headers at `headerAt` (its optional header PE32+ for 64-bit machines, else PE32), a section table
// of one section and that section's bytes (zeros) at the file's end. No code that runs.
std::string MinimalPe(uint16_t machine, uint32_t headerAt = 0x40);

// Whether windres and the linkers of both kinds are installed.
bool HavePeTools();
// Writes a resource-only DLL to `path` with the product and file version major.minor.build.0; 32-bit
// (pe-i386) or 64-bit (pe-x86-64). `withVersion` false leaves the version resource out (a string
// table stays, so the image still has resources). False with `error` set when a tool failed.
bool MakePeWithVersion(const std::string& path, bool is64, int major, int minor, int build, bool withVersion,
                       std::string* error);

}  // namespace testsupport
