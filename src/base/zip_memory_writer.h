#pragma once
// A new ZIP archive built in memory through minizip's writer (minizip has no memory writer of
// its own: the memory I/O functions live in the object). Entries are deflated at level 9, with
// no date, attributes, extra fields or entry comment; an entry may carry the ZIP format's
// traditional password encryption. That encryption is done here (Debian's minizip reads its CRC
// table with the wrong element size and writes entries no reader can decrypt): an encrypted entry
// is collected, deflated and enciphered at CloseEntry and handed to minizip raw, its 12-byte header
// filled from the OS random source.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <minizip/zip.h>

class ZipMemoryWriter {
 public:
  ZipMemoryWriter();
  ~ZipMemoryWriter();
  ZipMemoryWriter(const ZipMemoryWriter&) = delete;
  ZipMemoryWriter& operator=(const ZipMemoryWriter&) = delete;

  // Starts an empty archive; false when minizip refuses.
  bool Open();
  // Each returns minizip's result (ZIP_OK, 0, on success). With a password, `crc` is the
  // zlib crc32 of the entry's uncompressed bytes, the verifier of the encryption header; the data
  // of an encrypted entry must have that crc, or CloseEntry fails.
  int OpenEntry(const char* name, const char* password, uint32_t crc);
  int WriteEntry(const void* data, uint32_t size);
  int CloseEntry();
  // Writes the central directory with the global comment (may be null) and ends the archive.
  // true when the whole archive is in Image().
  bool Close(const char* comment);

  const std::vector<uint8_t>& Image() const { return memory_.bytes; }

 private:
  struct Memory {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
    bool failed = false;
  };
  static voidpf OpenStream(voidpf opaque, const void* name, int mode);
  static uLong ReadStream(voidpf opaque, voidpf stream, void* buf, uLong size);
  static uLong WriteStream(voidpf opaque, voidpf stream, const void* buf, uLong size);
  static ZPOS64_T TellStream(voidpf opaque, voidpf stream);
  static long SeekStream(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int CloseStream(voidpf opaque, voidpf stream);
  static int ErrorStream(voidpf opaque, voidpf stream);

  // The encrypted entry being collected.
  struct Sealed {
    bool active = false;
    uint32_t keys[3] = {};
    uint32_t crc = 0;
    std::vector<uint8_t> data;
  };
  int CloseSealedEntry();

  Memory memory_;
  Sealed sealed_;
  zipFile zip_ = nullptr;
};
