#pragma once
// Files of the user's that a PE install or a recovery task writes over (a boot manager, a font, a
// tool of the same name): a copy is kept on the same volume before the first write, recorded under
// the program's key, and put back with its attributes once no entry of the program needs the
// replacement any more. The user's BCD store is never written over at all: the entries go into it.
#include <string>
#include <vector>

#include "boot/local_pe_boot_entry.h"

class Partition;

// The folder at a partition's root that holds the kept copies, below it the paths they came from.
inline constexpr const char16_t* kKeptFolder = u"KEXOKept";

// Whether `relative` (below the partition's root, "\"-separated, any letter case) names a BCD store
// the partition holds ("Boot\BCD" or "EFI\Microsoft\Boot\BCD") or one of its logs.
bool IsUsersBootStore(const Partition* partition, const std::u16string& relative);

// Keeps the file at `relative` on `partition` (of the system disk) before `kind`'s install writes
// over it. A file kept already stays kept as first copied (that copy is the user's; the file there
// now may be an image's) and `kind` joins the entries that need the replacement, unless the file
// there changed since an install wrote it: then it is the user's and is kept in place of the older
// copy, for `kind` alone. True when there is no file to keep or the copy and its record are made;
// false when the file must not be replaced.
// With `joinOnly` (the file there is another entry's, such as its loader) a file not kept yet is
// left as it is, not kept as the user's.
bool KeepUserFile(const Partition* partition, const std::u16string& relative, BootEntryKind kind,
                  bool joinOnly = false);

// Records the length and digest of the files at `relatives` (below the partition's root) that an
// install wrote over kept ones: only over those is a copy put back.
void RecordWrittenFiles(const Partition* partition, const std::vector<std::u16string>& relatives);

// `kind` needs none of the replacements any more: every kept file that no other entry needs is put
// back where it was, with its attributes, and its copy goes (a partition without a letter, such as
// the first of a Windows disk, is reached through one given for the while). A file changed since the install wrote
// it stays (the user's now, newer) and the copy goes. True when all of those are back; the ones not
// put back stay recorded for another try.
bool PutBackUserFiles(BootEntryKind kind);

// Whether a kept file still waits for `kind`'s removal to be put back.
bool UserFilesKept(BootEntryKind kind);
