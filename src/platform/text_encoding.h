#pragma once
// Conversions between UTF-16 and 8-bit code pages (the ANSI code page and UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Code page numbers as Windows numbers them. kCodePageAnsi stands for the configured ANSI code page.
inline constexpr uint32_t kCodePageAnsi = 0;
inline constexpr uint32_t kCodePageUtf8 = 65001;
inline constexpr uint32_t kDefaultAnsiCodePage = 936;

// The ANSI code page of the process (936, GBK, unless set otherwise).
uint32_t GetAnsiCodePage();
// false (ERROR_INVALID_PARAMETER) when the host cannot convert that code page.
bool SetAnsiCodePage(uint32_t codePage);

// Converts `length` bytes of `codePage` text to UTF-16. Bytes that are not valid in the code page
// become U+FFFD. false, with the last error set, when the code page is unknown.
bool MultiByteToUtf16(uint32_t codePage, const char* text, size_t length, std::u16string* out);
// Converts `length` UTF-16 units to `codePage`. Characters the code page lacks and unpaired
// surrogates become "?" (U+FFFD in UTF-8). false, with the last error set, when the code page is unknown.
bool Utf16ToMultiByte(uint32_t codePage, const char16_t* text, size_t length, std::string* out);

// One character in the configured ANSI code page: the encoder the FAT label field takes.
inline bool AnsiBytes(const char16_t* units, size_t count, std::string* bytes) {
  return Utf16ToMultiByte(kCodePageAnsi, units, count, bytes);
}

}  // namespace platform
