#pragma once
// What a finished download must be before anything uses it: a file that is there, as long as the
// server announced, and not an HTML page that a server sent in place of it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_placement.h"

namespace platform {
class File;
}

// Whether the first bytes of a file are an HTML page, as browsers sniff one: after white space (and
// a UTF-8 byte-order mark, and XML declarations as XHTML pages have) one of the usual opening tags in
// any letter case (a doctype, a comment, a refresh "<meta>" among them), ended by a blank or ">".
bool LooksLikeHtmlPage(const uint8_t* head, size_t size);

// Whether the first bytes of a file (its first 4 KiB) are text: no NUL and valid UTF-8, a sequence
// cut by the end of `head` allowed when `cut`. No image, archive or program is; a server's error,
// notice or JSON reply is.
bool LooksLikeText(const uint8_t* head, size_t size, bool cut);

// A downloaded file open to read, with the folder that holds it held open: whoever may change that
// folder's path afterwards, what is read and removed is what was opened there.
struct OpenDownload {
  std::unique_ptr<platform::HeldFolder> folder;
  std::u16string name;
  std::unique_ptr<platform::File> file;
};
// Opens the downloaded file at `path` (a program path): its folder is reached through no link another
// account may change, and the file is a regular one opened by its name there, never through a link and
// without waiting (a FIFO is not taken). False when there is none.
bool OpenDownloadedFile(const char16_t* path, OpenDownload* out);

// The length of the regular file at `path`, reached as OpenDownloadedFile does; false when there is
// none (nothing, a folder, a link).
bool DownloadedFileLength(const char16_t* path, uint64_t* length);

enum class DownloadedFileFault {
  kNone,
  kMissing,      // no regular file at the path (a detached volume, a removed file)
  kWrongLength,  // not the length the server announced
  kHtmlPage,     // an error or login page instead of the file
  kText,         // empty, or text (a notice, a JSON reply) instead of the file
};
DownloadedFileFault CheckDownloadedFile(const char16_t* path, uint64_t announcedLength);
// Whether an open file of `length` bytes (read from its current place) starts as an HTML page or is
// text: kHtmlPage, kText, kMissing when it cannot be read.
DownloadedFileFault CheckDownloadedHead(platform::File& file, uint64_t length);
const char* DownloadedFileFaultText(DownloadedFileFault fault);

// Deletes a downloaded file that is still there: a regular file of this process's user, by its name in
// its folder reached as OpenDownloadedFile does; anything else (a folder, a link, another's file, a
// folder reached through a link another account may change) stays.
void DeleteDownloadedFile(const char16_t* path);
