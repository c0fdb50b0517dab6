/*
 * Wraps two UTF-8 path operations: folder creation converts the path to UTF-16 for the program
 * file layer, and the character scrub works byte by byte on a heap copy that the caller frees.
 */
#include "media/utf8_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "media/program_file.h"
#include "platform/last_error.h"
#include "platform/text_encoding.h"

int CreateDirectoryUtf8(const char* path) {
  std::u16string wide;
  // A U+FFFD in the result, whether it replaced bytes that did not convert or stood in the path
  // itself, refuses the path as an empty one is refused.
  if (!path || !*path || !platform::MultiByteToUtf16(platform::kCodePageUtf8, path, std::strlen(path), &wide) ||
      wide.find(u'\uFFFD') != std::u16string::npos) {
    platform::SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return CreateProgramFolder(wide.c_str()) ? 1 : 0;
}

char* ReplaceInvalidPathChars(const char* path, int* unchanged) {
  if (unchanged) *unchanged = 1;
  if (!path) return nullptr;
  char* copy = strdup(path);
  if (!copy) return nullptr;
  const size_t n = std::strlen(copy);
  for (size_t i = 2; i < n; ++i) {
    if (std::strchr("*?<>:|", copy[i])) {
      copy[i] = '_';
      if (unchanged) *unchanged = 0;
    }
  }
  return copy;
}
