#pragma once
// Command lines in the Windows form: one text that the started program splits into its arguments.
#include <string>
#include <vector>

namespace platform {

// Splits a command line as a Windows program's C runtime does. The first word is the program name,
// ended by the first blank or tab, or in double quotes taken literally; it is always returned, even
// empty (a command line that begins with a blank names no program). The other words are separated
// by blanks and tabs outside quotes; 2n backslashes before a double quote give n backslashes and
// the quote opens or closes a quoted part, 2n+1 give n backslashes and a literal quote; inside a
// quoted part two double quotes give one; other backslashes are literal.
std::vector<std::u16string> SplitCommandLine(const std::u16string& commandLine);

}  // namespace platform
