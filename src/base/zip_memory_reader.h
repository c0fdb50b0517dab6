#pragma once
// A ZIP archive read in place from a memory block through minizip. The memory I/O state
// lives in the object, so any number of archives can be open at once; one object is used
// by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>

#include <minizip/unzip.h>

// Largest entry the readers allocate for; the payload's largest entry is under 9 MB and the
// x64 build carried by the x86 build is of the same order.
inline constexpr uint64_t kMaxZipEntrySize = 256u * 1024 * 1024;

class ZipMemoryReader {
 public:
  ZipMemoryReader();
  ~ZipMemoryReader();
  ZipMemoryReader(const ZipMemoryReader&) = delete;
  ZipMemoryReader& operator=(const ZipMemoryReader&) = delete;

  // Opens the block as a ZIP archive; the block must stay valid until Close.
  bool Open(const void* data, size_t size);
  // Closes the archive and an entry still open in it.
  void Close();
  bool IsOpen() const { return zip_ != nullptr; }

  // Makes the entry with exactly this name (case-sensitive) current; false when the archive
  // is closed, the name is 256 bytes or longer, or no entry has it.
  bool Locate(const char* name);
  bool GoToFirst();
  bool GoToNext();

  struct EntryInfo {
    std::string name;  // the whole name as stored, however long
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    int method = 0;
    bool encrypted = false;
    uint32_t dosTime = 0;  // last change, MS-DOS date (high half) and time: later is larger
  };
  bool CurrentInfo(EntryInfo* info);

  // Reads the current entry whole into a new malloc block (the caller frees it); a zero-length
  // entry gives a one-byte block. Null when the entry cannot be opened, is encrypted, declares a
  // size that cannot be right (above kMaxZipEntrySize, above 4 GiB, or more than its data can
  // hold), reads short or fails its CRC check. The entry is closed again in every case.
  void* ReadCurrent(uint32_t* size);

  // Locate + ReadCurrent.
  void* ReadEntry(const char* name, uint32_t* size);

 private:
  struct Memory {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;
  };
  static voidpf OpenStream(voidpf opaque, const void* name, int mode);
  static uLong ReadStream(voidpf opaque, voidpf stream, void* buf, uLong size);
  static uLong WriteStream(voidpf opaque, voidpf stream, const void* buf, uLong size);
  static ZPOS64_T TellStream(voidpf opaque, voidpf stream);
  static long SeekStream(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int CloseStream(voidpf opaque, voidpf stream);
  static int ErrorStream(voidpf opaque, voidpf stream);

  Memory memory_;
  unzFile zip_ = nullptr;
};
