#pragma once
// Writing "key=value" into a section of an INI file the way the Windows profile functions do
// (boot.ini). Lines the write does not touch keep their bytes.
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
