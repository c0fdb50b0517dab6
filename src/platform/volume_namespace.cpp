/*
 * Maps each of the 26 drive letters to a host folder in one process-wide table guarded by a mutex,
 * and converts paths both ways. Program paths go through ToVolumeAndPath: verbatim and UNC
 * prefixes are checked, the drive is picked, the parts are normalised, and the part below the
 * drive is joined as UTF-8. FromHostPath goes the other way, picking the letter whose folder is
 * the deepest prefix of the path. SetMountPoint and Reset change the table, and every reader takes
 * the lock or copies the table under it.
 */
#include "platform/volume_namespace.h"

#include <array>
#include <mutex>
#include <vector>

#include "platform/last_error.h"
#include "platform/program_folders.h"
#include "platform/text_encoding.h"

namespace platform {

namespace {

// Only C is mapped, to "/"; an empty string means the letter has no mapping.
std::array<std::string, 26> DefaultTable() {
  std::array<std::string, 26> t;
  t['C' - 'A'].assign(1, '/');
  return t;
}

// The table outlives every static object (never destroyed): the exit-time clean-up still maps paths.
struct Table {
  std::mutex mutex;
  std::array<std::string, 26> letters = DefaultTable();
};

Table& Shared() {
  // The first call creates the table, and C++ makes that static initialisation thread-safe.
  static Table* table = new Table;
  return *table;
}

// Either case gives 0 to 25; any other character gives -1, which callers treat as an invalid
// drive.
int LetterIndex(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') return letter - u'a';
  if (letter >= u'A' && letter <= u'Z') return letter - u'A';
  return -1;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Separators are not rejected here because SplitParts has already split on them.
bool ValidNameChar(char16_t c) {
  if (c < 32) return false;
  switch (c) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'|':
    case u'?':
    case u'*':
      return false;
    default:
      return true;
  }
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  Utf16ToMultiByte(kCodePageUtf8, s.data(), s.size(), &out);
  return out;
}

// Splits `rest` into name parts. Absolute paths drop ".." at the root; Win32-form names lose their
// trailing dots and blanks as Windows strips them.
bool SplitParts(const std::u16string& rest, bool absolute, bool verbatim, std::vector<std::u16string>* parts) {
  size_t i = 0;
  // Letting i reach rest.size() handles the last part after the final separator: "a\b" yields "a"
  // and "b". A trailing separator yields an empty part, which is skipped.
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    std::u16string part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == u".") continue;
    // ".." removes the previous name. When there is none, a relative path keeps it ("..\..\x"
    // stays as is), while an absolute path drops it ("\..\x" becomes "x").
    if (part == u"..") {
      if (!parts->empty() && parts->back() != u"..")
        parts->pop_back();
      else if (!absolute)
        parts->push_back(part);
      continue;
    }
    // Outside "\\?\" paths, "name. " becomes "name", and a part made only of dots and blanks, such
    // as "...", becomes empty and is skipped.
    if (!verbatim) {
      while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
      if (part.empty()) continue;
    }
    for (char16_t c : part) {
      if (!ValidNameChar(c)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
      }
    }
    parts->push_back(part);
  }
  return true;
}

// A lone "/" is kept, so the root folder is never trimmed to an empty string (which would mean
// unmapped).
std::string TrimFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

bool VolumeNamespace::SetMountPoint(char16_t letter, const std::string& hostFolder) {
  int i = LetterIndex(letter);
  if (i < 0) {
    SetLastError(ERROR_INVALID_DRIVE);
    return false;
  }
  std::lock_guard<std::mutex> lock(Shared().mutex);
  // An empty host folder clears the letter's mapping.
  Shared().letters[static_cast<size_t>(i)] = hostFolder.empty() ? std::string() : TrimFolder(hostFolder);
  return true;
}

std::string VolumeNamespace::GetMountPoint(char16_t letter) {
  int i = LetterIndex(letter);
  if (i < 0) return std::string();
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().letters[static_cast<size_t>(i)];
}

// Bit i stands for letter 'A'+i, so the default table gives 1 << 2 = 4.
uint32_t VolumeNamespace::GetLetterMask() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  uint32_t mask = 0;
  for (size_t i = 0; i < Shared().letters.size(); ++i)
    if (!Shared().letters[i].empty()) mask |= 1u << i;
  return mask;
}

void VolumeNamespace::Reset() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  Shared().letters = DefaultTable();
}

bool VolumeNamespace::ToHostPath(const char16_t* programPath, std::string* hostPath) {
  std::string root, below;
  if (!ToVolumeAndPath(programPath, &root, &below)) return false;
  // An empty root means a relative path, which stays relative to the current host folder; an empty
  // relative path becomes ".". Root "/" plus "x" gives "/x" without a doubled slash.
  if (root.empty())
    *hostPath = below.empty() ? "." : below;
  else if (below.empty())
    *hostPath = root;
  else
    *hostPath = root + (root.back() == '/' ? "" : "/") + below;
  return true;
}

bool VolumeNamespace::ToVolumeAndPath(const char16_t* programPath, std::string* volumeFolder, std::string* pathBelow) {
  std::u16string p = programPath ? programPath : u"";
  if (p.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  bool verbatim = false;
  // Either slash kind is accepted. "\\.\" device paths are refused, "\\?\" is stripped and turns
  // off trailing-dot trimming, and any other leading pair is a network path.
  if (p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && (p[2] == u'?' || p[2] == u'.') && IsSeparator(p[3])) {
    if (p[2] == u'.') {  // devices are not files
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    p = p.substr(4);
    verbatim = true;
  } else if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }

  char16_t letter = 0;
  std::u16string rest;
  bool absolute = true;
  // "X:foo" is treated like "X:\foo". A leading separator means the root of C, and anything else
  // is relative with no drive.
  if (p.size() >= 2 && p[1] == u':' && LetterIndex(p[0]) >= 0) {
    letter = p[0];
    rest = p.substr(2);
  } else if (IsSeparator(p[0])) {
    letter = u'C';
    rest = p;
  } else {
    absolute = false;
    rest = p;
  }

  std::vector<std::u16string> parts;
  if (!SplitParts(rest, absolute, verbatim, &parts)) return false;

  std::string root;
  if (absolute) {
    // An unmapped letter fails here with ERROR_INVALID_DRIVE, after the parts were already
    // validated.
    root = GetMountPoint(letter);
    if (root.empty()) {
      SetLastError(ERROR_INVALID_DRIVE);
      return false;
    }
  }
  std::string below;
  for (const auto& part : parts) {
    if (!below.empty()) below += '/';
    below += Utf8(part);
  }
  *volumeFolder = root;
  *pathBelow = below;
  return true;
}

bool VolumeNamespace::FromHostPath(const std::string& hostPath, std::u16string* programPath) {
  std::string path = hostPath;
  // A relative host path is joined to the current folder before normalising; ".." at the root is
  // dropped.
  if (path.empty() || path[0] != '/') {
    std::string cwd = GetCurrentFolderHostPath();
    if (cwd.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    path = cwd + "/" + path;
  }
  // Normalise "//", "." and "..".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::array<std::string, 26> table;
  {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    // The table is copied under the lock so the matching below runs without holding it.
    table = Shared().letters;
  }
  int best = -1;
  size_t bestDepth = 0;
  // Root "/" splits into no parts and so matches every path. The deepest match wins, and on equal
  // depth the lower letter stays: with C="/" and D="/mnt/d", "/mnt/d/x" gives "D:\x".
  for (size_t l = 0; l < table.size(); ++l) {
    if (table[l].empty()) continue;
    std::vector<std::string> rootParts;
    size_t a = 0;
    const std::string& root = table[l];
    while (a <= root.size()) {
      size_t b = root.find('/', a);
      if (b == std::string::npos) b = root.size();
      if (b > a) rootParts.push_back(root.substr(a, b - a));
      a = b + 1;
    }
    if (rootParts.size() > parts.size()) continue;
    bool match = true;
    for (size_t k = 0; k < rootParts.size(); ++k) {
      if (rootParts[k] != parts[k]) {
        match = false;
        break;
      }
    }
    if (match && (best < 0 || rootParts.size() > bestDepth)) {
      best = static_cast<int>(l);
      bestDepth = rootParts.size();
    }
  }
  if (best < 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::u16string out;
  out += static_cast<char16_t>(u'A' + best);
  out += u":\\";
  // A path equal to the root gives just "D:\"; deeper parts are converted from UTF-8 and joined
  // with backslashes.
  for (size_t k = bestDepth; k < parts.size(); ++k) {
    std::u16string w;
    MultiByteToUtf16(kCodePageUtf8, parts[k].data(), parts[k].size(), &w);
    if (k > bestDepth) out += u'\\';
    out += w;
  }
  *programPath = out;
  return true;
}

}  // namespace platform
