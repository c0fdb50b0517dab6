#pragma once
// Files of the user's that a PE install or a recovery task writes over (a boot manager, a font, a
// tool of the same name): a copy is kept on the same volume before the first write, recorded under
// the program's key, and put back with its attributes once no entry of the program needs the
// replacement any more. The user's BCD store is never written over at all: the entries go into it.
#include <cstdint>
#include <string>
#include <vector>

#include "boot/local_pe_boot_entry.h"

class Partition;

// The folder at a partition's root that holds the kept copies, below it the paths they came from.
inline constexpr const char16_t* kKeptFolder = u"KEXOKept";

// Whether `relative` (below the partition's root, "\"-separated, any letter case) names a BCD store
// the partition holds ("Boot\BCD" or "EFI\Microsoft\Boot\BCD") or one of its logs.
bool IsUsersBootStore(const Partition* partition, const std::u16string& relative);

// What an install is about to write at a path: its length and SHA-256.
struct WrittenContent {
  uint64_t length = 0;
  std::string sha256;
};
WrittenContent ContentOf(const std::string& bytes);

// Keeps the file at `relative` on `partition` (of the system disk) before `kind`'s install writes
// `next` (each a content it may leave there) over it, and records those contents first: only over
// a file that holds one of them does the removal put the copy back or take the file away. A file
// that a record of the program's names with what is there now (or that the program recorded it
// made, or its own loader) is the program's: `kind` joins the entries that need it. A file kept
// already stays kept as first copied, unless the file there changed since an install wrote it:
// then it is the user's and is kept in place of the older copy, for `kind` alone. With `recordNew`
// a file not there yet is recorded as made, to be taken away by the removal. True when the copy and
// its record are made or nothing needs keeping; false when the file must not be replaced.
bool KeepUserFile(const Partition* partition, const std::u16string& relative, BootEntryKind kind,
                  const std::vector<WrittenContent>& next, bool recordNew = false);

// Whether the file at `path` holds the program's loader file `name` ("VGLDR" with or without its
// menu, or "VGLDR.mbr"), or the start of one that a failed write cut.
bool HoldsProgramsLoader(const std::u16string& path, const char16_t* name, bool cutToo = false);

// Records the length and digest of the files at `relatives` (below the partition's root) that an
// install wrote over kept ones whose record could name none beforehand.
void RecordWrittenFiles(const Partition* partition, const std::vector<std::u16string>& relatives);

// `kind` needs none of the replacements any more: every kept file that no other entry needs is put
// back where it was, with its attributes, and its copy goes; a file recorded as made goes (a
// partition without a letter, such as the first of a Windows disk, is reached through one given for
// the while). Only a file that holds what the record says the program wrote is replaced or taken
// away: a file changed since stays (the user's now, newer) and the copy goes; where the record
// names no content (an older record, a killed install) both stay and the log says where. True when
// all of those are done; the ones not done stay recorded for another try.
bool PutBackUserFiles(BootEntryKind kind);

// Whether a record names a loader file ("VGLDR" or "VGLDR.mbr" at a partition's root) of `kind`'s.
bool LoaderRecorded(BootEntryKind kind);

// Whether a kept file still waits for `kind`'s removal to be put back.
bool UserFilesKept(BootEntryKind kind);
