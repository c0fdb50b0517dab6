#pragma once
// Windows setup information files (txtsetup.sif): the value of a token in a line, the OsLoadOptions
// value, and inserting a line after the [SetupData] section header.
#include <cstddef>
#include <string>

enum class SetupFileEncoding { Ansi, Utf8, Utf16Le };

// The encoding told by the file's first bytes: EF BB (BF) UTF-8, FF FE UTF-16LE, anything else ANSI.
SetupFileEncoding DetectSetupFileEncoding(const std::string& bytes);

// Decodes a whole setup file to UTF-16 (the byte-order mark dropped).
std::u16string DecodeSetupFile(const std::string& bytes);

// Value of token in one line of the form "key = value" or "<key>value<", cut in place; null when the
// line holds no non-empty value for that token.
char16_t* ParseTokenLine(const char16_t* token, char16_t* line);

// The first OsLoadOptions value of a txtsetup.sif given as its bytes, as new UTF-8 text (free()), or null.
char* ReadTxtsetupOsLoadOptions(const std::string& fileBytes);

// Inserts lineUtf8 after every "[SetupData]" line of the file (program path), keeping the file's
// encoding. The file is rewritten through a work file beside it that then replaces it, so a failure
// never leaves it half written. Returns lineUtf8 on success, null otherwise (file unchanged).
const char* InsertLineAfterSection(const char16_t* path, const char* lineUtf8);

// The same insertion on the file's bytes; false when no [SetupData] line was found.
bool InsertLineAfterSectionInBytes(std::string& bytes, const char* lineUtf8);
