#pragma once
// Versions of Windows program files (PE images) read from their version resource by our own reader,
// and the Windows generation that boot repair derives from kernel32.dll's product version.
#include <cstdint>
#include <vector>

// Size of the version buffer the boot repair reads with.
inline constexpr uint32_t kVersionBufferSize = 0x800;

// The file's version resource (the data of the first RT_VERSION entry), at most `maxBytes` of it.
// False when the file is no PE image or carries none.
bool ReadPeVersionResource(const char16_t* path, uint32_t maxBytes, std::vector<uint8_t>* resource);

// The product version's high part (major << 16 | minor) of a PE file, or 0 when the file is no PE
// image of a known kind, has no version resource or none that fits `bufferSize`. `kind` (may be null)
// becomes 0 for a 32-bit and 1 for a 64-bit image.
uint32_t GetPeFileVersion(const char16_t* path, int* kind, uint32_t bufferSize);

// The generation of a kernel32.dll product version: 1 XP, 2 Server 2003, 3 Vista, 4 Windows 7,
// 5 Windows 8, 6 Windows 8.1, 7 Windows 10 and later; 0 for anything else.
int WindowsVersionOf(uint32_t productVersion);
