#pragma once
// A finished file handed from a folder of the program's own to a folder others may change (a data
// folder on a user's volume): nothing another user put on the way can redirect the write.
namespace platform {

// Puts the regular file `from` at `to` and removes it from its first place. No folder on the way to
// `to` may be a link, and `to` must be a regular file (which is replaced) or absent; otherwise
// ERROR_ACCESS_DENIED and nothing changes. Within one volume the file is renamed; across volumes its
// bytes go to a fresh file made exclusively beside `to` and renamed over it once whole, so a link
// put at `to` meanwhile is replaced, never written through. ERROR_DISK_FULL when `to`'s volume has
// no room for it: nothing of the copy is left, and `from` stays.
bool PlaceFileWithoutLinks(const char16_t* from, const char16_t* to);

}  // namespace platform
