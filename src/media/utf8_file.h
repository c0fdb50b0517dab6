#pragma once
// File operations on UTF-8 paths (paths inside ISO images are UTF-8; the file layer takes UTF-16).

// Creates a folder; non-zero on success, 0 on failure (also when the path does not convert).
int CreateDirectoryUtf8(const char* path);

// A new copy (free()) of path with * ? < > : | replaced by "_" from its third character on, so that a
// drive prefix such as "X:" stays. *unchanged is 1 when nothing was replaced. Null when no memory.
char* ReplaceInvalidPathChars(const char* path, int* unchanged);
