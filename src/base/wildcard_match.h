#pragma once
// Pattern match of 8-bit paths for the ISO filters: "*", "?", "\" escapes and "[...]" classes.

// 1 match, 0 no match; -1 when the pattern ends after "\", -2 when it ends inside a class or
// range, -3 when a range's upper end is "]". Case-sensitive, bytes compared as unsigned values.
int WildcardMatch(const char* pattern, const char* text);

// Matches the pattern from *pattern up to the next "*" or its end against the text at *text.
// 1: both positions advanced past the matched part; 0: no match (positions unchanged);
// negative: malformed pattern. Fails as soon as the text ends, before looking at further elements.
int WildcardMatchSegment(const char** pattern, const char** text);
