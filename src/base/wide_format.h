#pragma once
// printf-style formatting into UTF-16 text.
//
// Conversions follow the wide functions of the Windows C runtime: %s and %ls take a char16_t text,
// %S and %hs an 8-bit text in the ANSI code page; %c takes a char16_t, %C and %hc an 8-bit character.
// Integer sizes follow the host's C rules (h, hh, l, ll, j, z, t), and I64, I32 and I are accepted.
// Floating point (f, e, g, a) is supported. %n writes nothing (its argument is skipped).
#include <cstdarg>
#include <cstddef>

// Formats into `buffer` of `capacity` units (at least 1), always NUL-terminated and never past the
// end. Returns the length the complete output has, which is capacity - 1 or more when it was cut.
size_t FormatWideV(char16_t* buffer, size_t capacity, const char16_t* format, va_list args);
