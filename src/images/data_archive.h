#pragma once
// The recovery data archive "~TqnData.dat": a ZIP file with config.json and addition.json under
// the ZIP format's traditional password encryption and a copy of the boot configuration. The
// password is drawn fresh for each archive and travels in the archive's 28-character comment,
// "Tqn " and the password block enciphered with ARIA-256 under the archive key, in Base64.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/wide_string.h"

inline constexpr size_t kArchiveKeySize = 32;
inline constexpr size_t kArchivePasswordLength = 15;
inline constexpr size_t kArchiveCommentLength = 28;

// Derives the process-wide archive key (once per run; the recovery wrapper's construction does it).
void DeriveArchiveKey();
// The process-wide archive key: all zero until DeriveArchiveKey.
const uint8_t* ArchiveKey();
// Replaces the derived key with one given as 64 hexadecimal digits (the "ArchiveKey" setting, for a
// recovery tool that uses its own key); false, and the key unchanged, for any other text.
bool SetArchiveKeyText(const char16_t* hex);

// 15 characters, each drawn independently and uniformly from the 93 printable ASCII characters
// other than the space and the grave accent, from the OS random source; then a zero byte.
bool DrawArchivePassword(char block[16]);
// The comment for a password block under the given key: Base64 of "Tqn " and the enciphered block.
bool MakeArchiveComment(const uint8_t key[kArchiveKeySize], const char block[16], std::string* comment);

// Where the boot configuration copy comes from: the entry name ("boot/BCD" or "boot/boot.ini")
// and its bytes; false when it cannot be had (the reader logs why).
using BootConfigReader = std::function<bool(std::string* name, std::vector<uint8_t>* bytes)>;

// Builds the archive in memory and writes it to `path` whole, as a new file open to its owner only
// (a file already there is replaced), or writes nothing and returns false.
bool WriteDataArchiveFile(const WideString& path, const uint8_t* config, uint32_t configSize,
                          const std::vector<uint8_t>& addition, const BootConfigReader& readBootConfig);
