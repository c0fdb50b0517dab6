#pragma once
// Writing "key=value" into a section of an INI file the way the Windows profile functions do
// (boot.ini). Lines the write does not touch keep their bytes.
#include <cstdint>
#include <string>

// Sets `key` in `section` of the file at `path` (program path) to `value`: a line of that key
// (letter case ignored, blanks around it too) is replaced, else a new line goes after the section's
// last entry, else the section is added at the end. A null value removes the key's line. The file is
// made when missing. ANSI code page text, or UTF-16LE when the file begins with its byte-order mark.
// false, with the last error set, when the file cannot be read or written.
bool WriteProfileString(const char16_t* section, const char16_t* key, const char16_t* value, const char16_t* path);

// The same change on the file's bytes.
std::string SetProfileString(const std::string& bytes, const std::u16string& section, const std::u16string& key,
                             const char16_t* value);

// Puts `bytes` in place of the file at `path` in one step (written beside it, renamed over it), with
// `attributes` (its old ones; INVALID_FILE_ATTRIBUTES for none). False, the old file whole, on failure.
bool ReplaceFileWhole(const char16_t* path, const std::string& bytes, uint32_t attributes);

// Whether the file at `path` holds exactly `bytes`, read back from its volume: the user-space FAT
// driver can take a write and keep less of it.
bool HoldsExactly(const char16_t* path, const std::string& bytes);

// Writes `bytes` whole into a file made anew at `path` (one there is deleted first) and reads it
// back. False, with the last error set, when it cannot or the volume holds something else.
bool WriteNewFileWhole(const char16_t* path, const std::string& bytes);
