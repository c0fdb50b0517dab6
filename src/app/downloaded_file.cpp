/*
 * Checks a finished download through a held folder. HoldFolderOf splits a path into its folder,
 * resolved and held open, and its last name, and the file is opened by that name inside the
 * folder, so reading and deleting act on what was opened there. CheckDownloadedFile tests
 * presence, then the announced length, then sniffs the first 4 KiB, first as an HTML page and then
 * as text. The first test that fails gives the fault.
 */
#include "app/downloaded_file.h"

#include <cstring>

#include "platform/file_placement.h"
#include "platform/files.h"

namespace {

// Tab, LF, FF, CR and space; 0x0B is not among them.
bool IsWhiteSpace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// ASCII-only upper-casing, so no byte of a multi-byte character ever equals a tag letter.
uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c; }

// The folder of `path` held open, reached through no link another account may change, and the last
// name of `path`. The data folder's owner may put a link in its place or on its way at any time.
std::unique_ptr<platform::HeldFolder> HoldFolderOf(const char16_t* path, std::u16string* name) {
  if (!path) return nullptr;
  const std::u16string text = path;
  const size_t slash = text.find_last_of(u"\\/");
  // A path with no separator, or ending in one, gives no name and holds nothing: "D:\dl\" fails,
  // while "D:\dl\a.iso" gives the name "a.iso" and the folder text "D:\dl\".
  if (slash == std::u16string::npos || slash + 1 >= text.size()) return nullptr;
  *name = text.substr(slash + 1);
  std::u16string resolved;
  bool onlyRoot = false;
  if (!platform::ResolveFolderWithoutForeignLinks(text.substr(0, slash + 1).c_str(), &resolved, &onlyRoot))
    return nullptr;
  return platform::HeldFolder::Open(resolved.c_str());
}

}  // namespace

bool LooksLikeHtmlPage(const uint8_t* head, size_t size) {
  static const char* const kTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--", "<META"};
  size_t at = 0;
  if (size >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) at = 3;
  while (at < size && IsWhiteSpace(head[at])) ++at;
  // An XHTML page opens with an XML declaration ("<?xml ...?>") before its doctype or first tag.
  while (size - at > 1 && head[at] == '<' && head[at + 1] == '?') {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(head + at + 2, '>', size - at - 2));
    if (!end || end[-1] != '?') return false;
    at = static_cast<size_t>(end - head) + 1;
    while (at < size && IsWhiteSpace(head[at])) ++at;
  }
  for (const char* tag : kTags) {
    const size_t n = std::strlen(tag);
    // With 5 bytes left, "<HTML" (5 bytes) is skipped, so a head ending in "<html" with no byte
    // after it is not a page.
    if (size - at <= n) continue;  // the tag and the byte that ends it
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = Upper(head[at + i]) == static_cast<uint8_t>(tag[i]);
    const uint8_t end = head[at + n];
    // "<Body>" matches "<BODY", but "<abbr>" does not match "<A", because 'b' is neither a blank
    // nor '>'.
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

bool LooksLikeText(const uint8_t* head, size_t size, bool cut) {
  size_t at = 0;
  while (at < size) {
    const uint8_t c = head[at];
    if (c == 0) return false;
    // Length from the lead byte's high bits (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4); a
    // continuation byte or 0xF8 and above as lead gives 0.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return false;
    if (at + n > size) {
      // The head ends inside the sequence: text when what is there continues it.
      for (size_t i = at + 1; i < size; ++i)
        if ((head[i] & 0xC0) != 0x80) return false;
      // A head of 4096 bytes ending in E2 82 is text when the file is longer, and not text when
      // the file is exactly that long.
      return cut;
    }
    for (size_t i = 1; i < n; ++i)
      if ((head[at + i] & 0xC0) != 0x80) return false;
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    if ((c == 0xE0 && head[at + 1] < 0xA0) || (c == 0xED && head[at + 1] >= 0xA0) ||
        (c == 0xF0 && head[at + 1] < 0x90) || (c == 0xF4 && head[at + 1] >= 0x90))
      return false;
    at += n;
  }
  // An empty head is text, which makes an empty file kText.
  return true;
}

bool OpenDownloadedFile(const char16_t* path, OpenDownload* out) {
  // The folder stays held in `out` after return, so later reads go through it; when either step
  // fails, out->file is null.
  out->folder = HoldFolderOf(path, &out->name);
  out->file = out->folder ? out->folder->OpenToRead(out->name.c_str()) : nullptr;
  return out->file != nullptr;
}

bool DownloadedFileLength(const char16_t* path, uint64_t* length) {
  OpenDownload download;
  return OpenDownloadedFile(path, &download) && download.file->GetSize(length);
}

DownloadedFileFault CheckDownloadedFile(const char16_t* path, uint64_t announcedLength) {
  OpenDownload download;
  uint64_t length = 0;
  // A file that cannot be opened or sized is kMissing before its length is compared.
  if (!OpenDownloadedFile(path, &download) || !download.file->GetSize(&length)) return DownloadedFileFault::kMissing;
  if (length != announcedLength) return DownloadedFileFault::kWrongLength;
  return CheckDownloadedHead(*download.file, length);
}

DownloadedFileFault CheckDownloadedHead(platform::File& file, uint64_t length) {
  uint8_t head[4096];
  size_t done = 0;
  // One Read of up to 4096 bytes from the current position, the start right after opening; a head
  // shorter than `length` is treated as cut.
  if (!file.Read(head, sizeof head, &done)) return DownloadedFileFault::kMissing;
  if (LooksLikeHtmlPage(head, done)) return DownloadedFileFault::kHtmlPage;
  return LooksLikeText(head, done, done < length) ? DownloadedFileFault::kText : DownloadedFileFault::kNone;
}

void DeleteDownloadedFile(const char16_t* path) {
  std::u16string name;
  // Nothing is removed when the folder cannot be held or the path has no name.
  if (const std::unique_ptr<platform::HeldFolder> folder = HoldFolderOf(path, &name))
    folder->RemoveOwnFile(name.c_str());
}

const char* DownloadedFileFaultText(DownloadedFileFault fault) {
  switch (fault) {
    case DownloadedFileFault::kNone:
      return "a sound file";
    case DownloadedFileFault::kMissing:
      return "no file at its path";
    case DownloadedFileFault::kWrongLength:
      return "not the length the server announced";
    case DownloadedFileFault::kHtmlPage:
      return "an HTML page instead of the file";
    case DownloadedFileFault::kText:
      return "empty or text instead of the file";
  }
  // Reached only by a value outside the enumerators.
  return "";
}
