#pragma once
// The payload: the ZIP archive linked into the program (blob "DADA") with the tools, boot files
// and configuration files, read in place. Requests from any thread are serialised.
#include <cstdint>

#include "base/wide_string.h"
#include "base/zip_memory_reader.h"

class PayloadArchive {
 public:
  // The single archive, opened on first use. When the program carries no payload (or it does
  // not open) the object exists and every request fails.
  static PayloadArchive* Instance();
  // Closes the archive and deletes the instance; a later Instance() opens it again.
  static void ReleaseInstance();

  bool IsOpen() const;
  // The whole entry (exact, case-sensitive name) in a new malloc block that the caller frees,
  // and its size; null when the archive is closed, the entry is missing or cannot be read whole
  // and intact (short read, CRC error).
  void* ReadFile(const char* name, uint32_t* size = nullptr);
  // Writes the entry to the file at `path` (created anew); true when the whole entry was written.
  bool ExtractFile(const char* name, const char16_t* path);
  // Writes every file entry whose name begins with `prefix` below `folder`, making sub-folders on
  // the way. true only when at least one file matched and every matching file was written; an
  // entry whose name could leave the folder (a ".." component, a drive part, a leading slash) is
  // refused and makes the result false.
  bool ExtractFolder(const char* prefix, const char16_t* folder);

 private:
  PayloadArchive();
  ~PayloadArchive() = default;

  ZipMemoryReader zip_;
};

// Creates every missing folder of `path` up to its last "\" (the first component, such as "C:",
// is never created); false at the first folder that neither exists nor can be made.
bool CreateParentFolders(WideString path);

// true when a payload entry name (below its prefix) is a relative path that stays inside the
// folder it is extracted to.
bool IsSafeEntryPath(const char* name);
