/*
 * Splits a UTF-16 command line into words: the program name by its own rule, without escapes, then
 * each further word by a loop over backslash runs and quoted parts.
 */
#include "platform/command_line.h"

namespace platform {

namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> SplitCommandLine(const std::u16string& line) {
  std::vector<std::u16string> words;
  size_t i = 0;
  const size_t n = line.size();

  std::u16string program;
  // An unclosed quote makes the rest of the line the program name.
  if (i < n && line[i] == u'"') {
    ++i;
    while (i < n && line[i] != u'"') program += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(line[i])) program += line[i++];
  }
  words.push_back(program);

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string word;
    bool quoted = false;
    while (i < n) {
      if (line[i] == u'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          word.append(slashes / 2, u'\\');
          // Example: three backslashes then a quote give one backslash and a literal quote, and
          // the word goes on.
          if (slashes % 2) {
            word += u'"';
            ++i;
          }
        } else {
          word.append(slashes, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          word += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && IsBlank(line[i])) break;
      word += line[i++];
    }
    // Pushed even when empty: a lone "" gives an empty word.
    words.push_back(word);
  }
  return words;
}

}  // namespace platform
