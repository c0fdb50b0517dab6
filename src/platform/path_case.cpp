/*
 * Finds and makes paths spelled as Windows spells them on volumes whose names are case-sensitive.
 * SpellAsOnVolume walks a backslash path one name at a time, trying the exact name first and
 * otherwise listing the folder for a match that ignores case. CreateFoldersAsOnVolume calls it
 * again for each level before making that level. FindPathIgnoringCase accepts only a path that
 * matched whole.
 */
#include "platform/path_case.h"

#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

// Only ASCII A to Z are folded; every other character must match exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

std::u16string SpellAsOnVolume(const char16_t* path, bool* whole) {
  if (whole) *whole = false;
  if (!path || !*path) return u"";
  const std::u16string given(path);
  if (GetPathAttributes(given.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (whole) *whole = true;
    return given;
  }
  // The root part ("X:") stays; each name below it is looked up in its folder.
  size_t start = given.find(u'\\');
  // A path with no backslash comes back unchanged, and whole stays false.
  if (start == std::u16string::npos) return given;
  std::u16string result = given.substr(0, start);
  while (start < given.size()) {
    size_t end = given.find(u'\\', start + 1);
    if (end == std::u16string::npos) end = given.size();
    const std::u16string name = given.substr(start + 1, end - start - 1);
    if (!name.empty()) {
      const std::u16string exact = result + u"\\" + name;
      bool matched = GetPathAttributes(exact.c_str()) != INVALID_FILE_ATTRIBUTES;
      if (matched) {
        result = exact;
      } else {
        std::vector<FolderEntry> entries;
        // When several entries differ only in case, the first one listed wins.
        if (ListFolder((result + u"\\").c_str(), &entries))
          for (const auto& e : entries)
            if (SameIgnoringCase(e.name, name)) {
              result += u"\\" + e.name;
              matched = true;
              break;
            }
      }
      // The first missing name ends the walk: for "C:\windows\new\a.txt" with "C:\WINDOWS"
      // present, the result is "C:\WINDOWS\new\a.txt".
      if (!matched) return result + given.substr(start);
    }
    start = end;
  }
  if (whole) *whole = true;
  return result;
}

bool CreateFoldersAsOnVolume(const char16_t* path, std::u16string* spelled) {
  if (!path || !*path) return false;
  std::u16string given(path);
  while (given.size() > 1 && given.back() == u'\\') given.pop_back();
  size_t at = given.find(u'\\');
  if (at == std::u16string::npos) return false;
  // Each level is spelled again after the one above it was made, so a name made here is found as made.
  for (;;) {
    at = given.find(u'\\', at + 1);
    const std::u16string part = SpellAsOnVolume(given.substr(0, at).c_str());
    const uint32_t attributes = GetPathAttributes(part.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // A failed create still counts when the folder exists now, for instance because another
      // process made it in between.
      if (!CreateFolder(part.c_str()) && !FolderExists(part.c_str())) return false;
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return false;
    }
    if (at == std::u16string::npos) {
      if (spelled) *spelled = part;
      return true;
    }
    // The rest of the path is joined onto the spelled prefix, and `at` moves to the prefix's end,
    // so the next level is searched below the volume's spelling.
    given = part + given.substr(at);
    at = part.size();
  }
}

bool FindPathIgnoringCase(const char16_t* path, std::u16string* found) {
  bool whole = false;
  std::u16string spelled = SpellAsOnVolume(path, &whole);
  if (whole) *found = spelled;
  return whole;
}

}  // namespace platform
