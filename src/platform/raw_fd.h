#pragma once
// Low-level descriptors of the C run-time (small ints, binary mode) for code that streams raw bytes,
// such as the decompression library. Failures return -1 and leave the run-time error number in errno.
#include <cstdint>

namespace platform {

// A host file handle carried as an integer: a Win32 HANDLE value or a POSIX descriptor.
using RawHandle = std::intptr_t;

// A descriptor for an open handle, without taking ownership: the handle stays the caller's and the
// descriptor is never closed by the code that asked for it.
int RawFdFromHandle(RawHandle handle);

// Opens a file by program path ("X:\\dir\\file", see volume_namespace.h) read-only, in binary mode;
// other openers should not write to it while it is open (hosts without share modes do not enforce
// this). A path that does not map to a host path fails with ENOENT.
int RawFdOpenRead(const char16_t* programPath);

// One read or write; a short count is returned as it comes, 0 from a read is the end of the data.
int RawFdRead(int fd, void* buffer, unsigned count);
int RawFdWrite(int fd, const void* data, unsigned count);

// Moves the position forward by count bytes from where it is.
bool RawFdSkip(int fd, std::int64_t count);

void RawFdClose(int fd);

}  // namespace platform
