/*
 * Reads and edits txtsetup.sif-style text in whichever of three encodings its first bytes
 * indicate. DecodeSetupFile turns the bytes into UTF-16 for reading, and ReadTxtsetupOsLoadOptions
 * splits that into lines and hands each to ParseTokenLine until one yields a value. Insertion
 * works in the file's own units instead: UTF-16LE bytes are unpacked and repacked, UTF-8 and ANSI
 * bodies are edited as bytes, and only the new line is converted. InsertLineAfterSection reads the
 * file, edits the bytes and writes them back through ReplaceProgramFile.
 */
#include "media/setup_file.h"

#include <cstdlib>
#include <cstring>

#include "base/wide_string.h"
#include "media/program_file.h"
#include "platform/text_encoding.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Whether the line starts, after blanks and tabs, with "[SetupData]" in any letter case.
template <typename Unit>
bool IsSetupDataLine(const Unit* line, size_t length) {
  // Only the header's length is compared, so "[SetupData] ; note" also matches.
  static const char kHeader[] = "[setupdata]";
  size_t i = 0;
  while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
  for (size_t k = 0; kHeader[k]; ++k, ++i) {
    if (i >= length) return false;
    const auto c = static_cast<uint32_t>(line[i]);
    // Only A to Z fold, so other UTF-16 units must match exactly.
    const uint32_t lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
    if (lower != static_cast<unsigned char>(kHeader[k])) return false;
  }
  return true;
}

// Inserts `insert` (already in the file's units, without a line end) after every [SetupData] line.
template <typename Unit>
bool InsertAfterHeaders(std::basic_string<Unit>& text, const std::basic_string<Unit>& insert) {
  std::basic_string<Unit> out;
  out.reserve(text.size() + 2 * insert.size());
  bool done = false;
  size_t start = 0;
  while (start < text.size()) {
    // Lines split at LF; each line, newline included, is copied before any insert follows it.
    size_t end = text.find(static_cast<Unit>('\n'), start);
    const bool hasNewline = end != std::basic_string<Unit>::npos;
    end = hasNewline ? end + 1 : text.size();
    out.append(text, start, end - start);
    if (IsSetupDataLine(text.data() + start, end - start)) {
      // Keep the file's own line ends: CR LF when the header line has them.
      const bool crlf = end - start >= 2 && hasNewline && text[end - 2] == static_cast<Unit>('\r');
      if (!hasNewline) out.push_back(static_cast<Unit>('\n'));
      out += insert;
      if (crlf) out.push_back(static_cast<Unit>('\r'));
      out.push_back(static_cast<Unit>('\n'));
      done = true;
    }
    start = end;
  }
  // Without any header the text is left unchanged.
  if (done) text = std::move(out);
  return done;
}

}  // namespace

SetupFileEncoding DetectSetupFileEncoding(const std::string& bytes) {
  // Only two bytes are checked; a third BF is skipped by the decoder when present.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xEF && static_cast<unsigned char>(bytes[1]) == 0xBB)
    return SetupFileEncoding::Utf8;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return SetupFileEncoding::Utf16Le;
  return SetupFileEncoding::Ansi;
}

std::u16string DecodeSetupFile(const std::string& bytes) {
  std::u16string out;
  switch (DetectSetupFileEncoding(bytes)) {
    case SetupFileEncoding::Utf16Le:
      // Starts past the two-byte mark; an odd trailing byte is dropped.
      for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
      break;
    case SetupFileEncoding::Utf8: {
      const size_t skip = bytes.size() >= 3 && static_cast<unsigned char>(bytes[2]) == 0xBF ? 3 : 2;
      platform::MultiByteToUtf16(platform::kCodePageUtf8, bytes.data() + skip, bytes.size() - skip, &out);
      break;
    }
    case SetupFileEncoding::Ansi:
      platform::MultiByteToUtf16(platform::kCodePageAnsi, bytes.data(), bytes.size(), &out);
      break;
  }
  return out;
}

// For "  OsLoadOptions = "/fastdetect"" the token matches in any case, form is '=', and the value
// is cut at the closing quote, giving /fastdetect; a "<key>value<" line stops at the next '<'. A
// line ending inside the token meets its zero, which mismatches and returns null.
char16_t* ParseTokenLine(const char16_t* token, char16_t* line) {
  if (!token || !line || !*line) return nullptr;
  char16_t* p = line;
  while (IsBlank(*p)) ++p;
  if (*p == u'<') ++p;
  while (IsBlank(*p)) ++p;
  for (const char16_t* t = token; *t; ++t, ++p)
    if (AsciiLower(*p) != AsciiLower(*t)) return nullptr;
  while (IsBlank(*p)) ++p;
  const char16_t form = *p;
  if (form != u'=' && form != u'>') return nullptr;
  ++p;
  while (IsBlank(*p)) ++p;
  const bool quoted = *p == u'"';
  if (quoted) ++p;
  char16_t* value = p;
  while (*p && !(quoted && *p == u'"') && !(form == u'>' && *p == u'<')) ++p;
  *p = 0;
  while (p > value && (p[-1] == u'\r' || p[-1] == u'\n')) *--p = 0;
  return *value ? value : nullptr;
}

char* ReadTxtsetupOsLoadOptions(const std::string& fileBytes) {
  const std::u16string text = DecodeSetupFile(fileBytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    // Copied because ParseTokenLine writes into the line.
    std::u16string line = text.substr(start, end - start);
    if (char16_t* value = ParseTokenLine(u"OsLoadOptions", line.data())) return WideToUtf8OrNull(value);
    // The CR of a CR LF line stays on the line and is dropped by ParseTokenLine.
    start = end + 1;
  }
  return nullptr;
}

bool InsertLineAfterSectionInBytes(std::string& bytes, const char* lineUtf8) {
  // An empty line is refused before any conversion.
  if (!lineUtf8 || !*lineUtf8) return false;
  std::u16string line16;
  if (!platform::MultiByteToUtf16(platform::kCodePageUtf8, lineUtf8, std::strlen(lineUtf8), &line16)) return false;
  switch (DetectSetupFileEncoding(bytes)) {
    case SetupFileEncoding::Utf16Le: {
      std::u16string units;
      for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
      if (!InsertAfterHeaders(units, line16)) return false;
      // The original byte-order mark is copied unchanged.
      std::string out = bytes.substr(0, 2);
      for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
      }
      // An odd trailing byte stays as it was.
      if (bytes.size() % 2) out.push_back(bytes.back());
      bytes = std::move(out);
      return true;
    }
    case SetupFileEncoding::Utf8: {
      const size_t bom = bytes.size() >= 3 && static_cast<unsigned char>(bytes[2]) == 0xBF ? 3 : 2;
      std::string body = bytes.substr(bom);
      if (!InsertAfterHeaders(body, std::string(lineUtf8))) return false;
      // The mark, two or three bytes, is put back in front of the edited body.
      bytes = bytes.substr(0, bom) + body;
      return true;
    }
    case SetupFileEncoding::Ansi: {
      // Only the new line is converted; the file's own bytes are kept as they are.
      std::string ansi;
      if (!platform::Utf16ToMultiByte(platform::kCodePageAnsi, line16.data(), line16.size(), &ansi)) return false;
      return InsertAfterHeaders(bytes, ansi);
    }
  }
  return false;
}

const char* InsertLineAfterSection(const char16_t* path, const char* lineUtf8) {
  if (!path || !lineUtf8 || !*lineUtf8) return nullptr;
  std::string bytes;
  // An empty file has no header to insert after.
  if (!ReadWholeProgramFile(path, &bytes) || bytes.empty()) return nullptr;
  if (!InsertLineAfterSectionInBytes(bytes, lineUtf8)) return nullptr;
  // On success the caller's own pointer is returned.
  return ReplaceProgramFile(path, bytes) ? lineUtf8 : nullptr;
}
