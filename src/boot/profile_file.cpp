/*
 * Edits one key of an INI-style file while keeping every untouched line's bytes. SetProfileString
 * splits the raw bytes into lines that keep their own line ends, decodes each only to compare it,
 * and re-encodes just the lines it adds or changes, in ANSI or, after an FF FE mark, in UTF-16LE.
 * WriteProfileString reads the file, applies that change and hands the result to ReplaceFileWhole.
 * ReplaceFileWhole writes beside the file, renames the copy over it and checks the result with
 * HoldsExactly. WriteNewFileWhole is the delete-then-create path with the same read-back.
 */
#include "boot/profile_file.h"

#include <memory>
#include <vector>

#include "base/wide_string.h"
#include "platform/file_beside.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/text_encoding.h"

namespace {

// The file's encoding; Decode and Encode turn line bytes into UTF-16 text and back.
struct Text {
  bool utf16 = false;

  std::u16string Decode(const std::string& bytes) const {
    std::u16string out;
    if (utf16) {
      // Bytes are paired little-endian; an odd trailing byte is dropped.
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    } else {
      platform::MultiByteToUtf16(platform::kCodePageAnsi, bytes.data(), bytes.size(), &out);
    }
    return out;
  }
  std::string Encode(const std::u16string& text) const {
    std::string out;
    if (utf16) {
      for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
      }
    } else {
      platform::Utf16ToMultiByte(platform::kCodePageAnsi, text.data(), text.size(), &out);
    }
    return out;
  }
};

std::u16string Trim(const std::u16string& s) {
  // Only blanks and tabs count as whitespace; an all-blank string becomes empty.
  size_t a = s.find_first_not_of(u" \t");
  if (a == std::u16string::npos) return u"";
  size_t b = s.find_last_not_of(u" \t");
  return s.substr(a, b - a + 1);
}

bool SameNoCase(const std::u16string& a, const std::u16string& b) {
  return WideCompareNoCase(a.c_str(), b.c_str()) == 0;
}

// The section a header line names, or false when the line is no header.
bool SectionOf(const std::u16string& line, std::u16string* name) {
  std::u16string t = Trim(line);
  if (t.empty() || t[0] != u'[') return false;
  size_t close = t.find(u']');
  *name = Trim(t.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
  return true;
}

}  // namespace

std::string SetProfileString(const std::string& bytes, const std::u16string& section, const std::u16string& key,
                             const char16_t* value) {
  Text text;
  std::string body = bytes;
  std::string bom;
  // The FF FE byte-order mark selects UTF-16LE and is kept apart, so it is written back unchanged
  // ahead of the lines.
  if (body.size() >= 2 && static_cast<uint8_t>(body[0]) == 0xFF && static_cast<uint8_t>(body[1]) == 0xFE) {
    text.utf16 = true;
    bom = body.substr(0, 2);
    body = body.substr(2);
  }
  const std::string newline = text.Encode(u"\r\n");
  const std::string lf = text.Encode(u"\n");

  // Lines as bytes, each with its own line end.
  std::vector<std::string> lines;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find(lf, at);
    while (text.utf16 && end != std::string::npos && end % 2) end = body.find(lf, end + 1);
    if (end == std::string::npos) {
      lines.push_back(body.substr(at));
      break;
    }
    // Each line keeps its LF (and any CR before it), so joining the lines gives back the body
    // exactly; the last line may have no line end.
    lines.push_back(body.substr(at, end + lf.size() - at));
    at = end + lf.size();
  }
  // Decodes a line without its line end; used only for comparisons.
  auto content = [&](const std::string& line) {
    std::u16string s = text.Decode(line);
    while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r')) s.pop_back();
    return s;
  };
  const std::string entry = value ? text.Encode(key + u"=" + value) + newline : std::string();

  size_t header = lines.size();
  std::u16string name;
  // Only the first header that matches the section, ignoring letter case, is used.
  for (size_t i = 0; i < lines.size() && header == lines.size(); ++i)
    if (SectionOf(content(lines[i]), &name) && SameNoCase(name, section)) header = i;

  if (header == lines.size()) {
    // Removing a key from a missing section changes nothing, and the input bytes are returned as
    // they were.
    if (!value) return bytes;
    // A last line without a line end decodes the same with and without stripping; it gets one so
    // that the new header starts on its own line.
    if (!lines.empty() && content(lines.back()) == text.Decode(lines.back())) lines.back() += newline;
    lines.push_back(text.Encode(u"[" + section + u"]") + newline);
    lines.push_back(entry);
  } else {
    size_t lastEntry = header;
    size_t found = lines.size();
    for (size_t i = header + 1; i < lines.size(); ++i) {
      const std::u16string line = content(lines[i]);
      if (SectionOf(line, &name)) break;
      // Blank lines are skipped, so a new entry goes after the section's last non-blank line
      // rather than after trailing blank lines; with none, it goes right after the header.
      if (Trim(line).empty()) continue;
      lastEntry = i;
      size_t eq = line.find(u'=');
      // Keys are compared trimmed and ignoring letter case; a line without "=" only moves
      // lastEntry.
      if (eq != std::u16string::npos && SameNoCase(Trim(line.substr(0, eq)), Trim(key))) {
        found = i;
        break;
      }
    }
    if (found != lines.size()) {
      // The line keeps the key as the file spells it.
      const std::u16string line = content(lines[found]);
      // The new line loses the blanks around "=" and ends in a CRLF in the file's encoding; for
      // example, "  Timeout = 30" set to "5" becomes "Timeout=5".
      if (value)
        lines[found] = text.Encode(Trim(line.substr(0, line.find(u'='))) + u"=" + value) + newline;
      else
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
    } else if (value) {
      // The same line-end repair as above, for when lastEntry is the last line, so the inserted
      // entry does not join onto it.
      if (content(lines[lastEntry]) == text.Decode(lines[lastEntry])) lines[lastEntry] += newline;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastEntry) + 1, entry);
    }
  }
  std::string out = bom;
  for (const auto& l : lines) out += l;
  return out;
}

bool WriteProfileString(const char16_t* section, const char16_t* key, const char16_t* value, const char16_t* path) {
  if (!section || !key || !path) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string bytes;
  const uint32_t attributes = platform::GetPathAttributes(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                     platform::CreateDisposition::OpenExisting);
    if (!file) return false;
    // The file is read in 4 KiB pieces until a read returns 0 bytes.
    char buffer[4096];
    size_t done = 0;
    do {
      if (!file->Read(buffer, sizeof buffer, &done)) return false;
      bytes.append(buffer, done);
    } while (done > 0);
  }
  const std::string updated = SetProfileString(bytes, section, key, value);
  // An existing file whose text would not change is left untouched; a missing file is always
  // written.
  if (updated == bytes && attributes != INVALID_FILE_ATTRIBUTES) return true;
  return ReplaceFileWhole(path, updated, attributes);
}

bool ReplaceFileWhole(const char16_t* path, const std::string& bytes, uint32_t attributes) {
  // The new text is written whole beside the file and renamed over it: a full volume or a power cut
  // leaves the old boot.ini, never a cut one. Its lock, held until the rename, tells the next writer
  // that it is no copy left by a kill (those go first).
  platform::RemoveLeftoverFreshNames(path);
  std::u16string written;
  auto file = platform::CreateFileBeside(path, &written);
  if (!file) return false;
  // Only these four attributes carry over to the new file; with none of them it gets
  // FILE_ATTRIBUTE_NORMAL, which is valid only on its own.
  constexpr uint32_t kKept =
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  // A file system without locks still takes the file.
  static_cast<void>(file->TryLock());
  size_t done = 0;
  // The attributes are set on the written copy before the rename, so the replaced file never
  // exists without them; a file that was missing keeps the defaults.
  if (file->Write(bytes.data(), bytes.size(), &done) && file->Flush() &&
      (attributes == INVALID_FILE_ATTRIBUTES ||
       platform::SetPathAttributes(written.c_str(),
                                   (attributes & kKept) ? attributes & kKept : FILE_ATTRIBUTE_NORMAL)) &&
      platform::MovePath(written.c_str(), path, platform::kMoveReplaceExisting)) {
    // The temporary name stops being tracked once the rename has made it the real file.
    platform::FreshNameGone(written);
    if (!file->Close()) return false;
    // Reading back after closing catches a volume that took the write but kept other bytes; the
    // error in that case is ERROR_FILE_CORRUPT.
    if (HoldsExactly(path, bytes)) return true;
    platform::SetLastError(ERROR_FILE_CORRUPT);
    return false;
  }
  // The error is saved first because the cleanup calls below can overwrite it.
  const uint32_t error = platform::GetLastError();
  file.reset();
  platform::RemoveFile(written.c_str());
  platform::FreshNameGone(written);
  platform::SetLastError(error);
  return false;
}

bool HoldsExactly(const char16_t* path, const std::string& bytes) {
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  if (!file) return false;
  // One byte more than expected, so a longer file fills the buffer and fails the length test; for
  // 10 expected bytes, a 12-byte file stops after 11 are read.
  std::string back(bytes.size() + 1, '\0');
  size_t have = 0;
  // done starts at 1 so that the loop runs at least once; it ends on a 0-byte read or a full
  // buffer.
  for (size_t done = 1; done != 0 && have < back.size(); have += done)
    if (!file->Read(&back[have], back.size() - have, &done)) return false;
  return have == bytes.size() && back.compare(0, have, bytes) == 0;
}

bool WriteNewFileWhole(const char16_t* path, const std::string& bytes) {
  if (platform::GetPathAttributes(path) != INVALID_FILE_ATTRIBUTES) {
    // Attributes are cleared first so that a read-only file can be deleted.
    platform::SetPathAttributes(path, FILE_ATTRIBUTE_NORMAL);
    if (!platform::RemoveFile(path)) return false;
  }
  // CreateNew fails if something has reappeared at the path after the delete.
  auto file = platform::File::Open(path, platform::kAccessWrite, 0, platform::CreateDisposition::CreateNew);
  if (!file) return false;
  size_t done = 0;
  if (!file->Write(bytes.data(), bytes.size(), &done) || done != bytes.size()) return false;
  // The handle is closed before the read-back, so the check sees what the volume returns.
  file.reset();
  if (HoldsExactly(path, bytes)) return true;
  platform::SetLastError(ERROR_FILE_CORRUPT);
  return false;
}
