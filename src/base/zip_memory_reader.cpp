/*
 * Reads a ZIP archive held in a caller's memory block by giving minizip a table of static
 * callbacks whose opaque pointer is the object's Memory. Every read, seek and tell therefore moves
 * one position inside that block. Open fills Memory and opens the archive through the callbacks;
 * Locate, GoToFirst and GoToNext choose the current entry, and CurrentInfo reports on it.
 * ReadCurrent checks the entry's declared sizes before allocating and reading it whole. Close
 * releases the minizip handle and clears Memory, and both Open and the destructor run it.
 */
#include "base/zip_memory_reader.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Deflate cannot expand data by more than about 1032:1; a declared size beyond that (plus
// slack for tiny entries) cannot be backed by the compressed data.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kDeflateSlack = 1024;
constexpr size_t kMaxNameLength = 255;
}  // namespace

ZipMemoryReader::ZipMemoryReader() = default;

ZipMemoryReader::~ZipMemoryReader() { Close(); }

voidpf ZipMemoryReader::OpenStream(voidpf opaque, const void*, int mode) {
  // Only read mode is accepted. The stream handle returned is the Memory itself, rewound to the
  // start.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  auto* memory = static_cast<Memory*>(opaque);
  memory->pos = 0;
  return memory;
}

uLong ZipMemoryReader::ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  auto* memory = static_cast<Memory*>(stream);
  // Copies at most the bytes that remain and returns the count copied, 0 once the position has
  // reached the end.
  if (memory->pos >= memory->size) return 0;
  uint64_t left = memory->size - memory->pos;
  uint64_t count = size < left ? size : left;
  std::memcpy(buf, memory->base + memory->pos, static_cast<size_t>(count));
  memory->pos += count;
  return static_cast<uLong>(count);
}

uLong ZipMemoryReader::WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZipMemoryReader::TellStream(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->pos; }

long ZipMemoryReader::SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* memory = static_cast<Memory*>(stream);
  // Positions are absolute within the block. With size 100 and pos 90, a SEEK_CUR by 20 fails
  // because 90 > 100 - 20, while a seek to exactly the end succeeds. offset is tested first, so
  // size - offset cannot wrap.
  uint64_t from;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      from = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      from = memory->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      from = memory->size;
      break;
    default:
      return -1;
  }
  // Offsets come from the archive's own headers: a position outside the block is an error,
  // never a wrap-around.
  if (offset > memory->size || from > memory->size - offset) return -1;
  memory->pos = from + offset;
  return 0;
}

int ZipMemoryReader::CloseStream(voidpf, voidpf) { return 0; }

int ZipMemoryReader::ErrorStream(voidpf, voidpf) { return 0; }

bool ZipMemoryReader::Open(const void* data, size_t size) {
  Close();
  if (data == nullptr || size == 0) return false;
  memory_.base = static_cast<const uint8_t*>(data);
  memory_.size = size;
  memory_.pos = 0;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = &OpenStream;
  funcs.zread_file = &ReadStream;
  funcs.zwrite_file = &WriteStream;
  funcs.ztell64_file = &TellStream;
  funcs.zseek64_file = &SeekStream;
  funcs.zclose_file = &CloseStream;
  funcs.zerror_file = &ErrorStream;
  funcs.opaque = &memory_;
  // The name is unused because OpenStream ignores it. memory_ must already be filled here, since
  // minizip reads the archive through the callbacks while opening it.
  zip_ = unzOpen2_64("", &funcs);
  return zip_ != nullptr;
}

void ZipMemoryReader::Close() {
  if (zip_ == nullptr) return;
  // An entry left open by an earlier read is closed before the archive handle.
  unzCloseCurrentFile(zip_);
  unzClose(zip_);
  zip_ = nullptr;
  memory_ = Memory{};
}

bool ZipMemoryReader::GoToFirst() { return zip_ != nullptr && unzGoToFirstFile(zip_) == UNZ_OK; }

bool ZipMemoryReader::GoToNext() { return zip_ != nullptr && unzGoToNextFile(zip_) == UNZ_OK; }

bool ZipMemoryReader::Locate(const char* name) {
  if (zip_ == nullptr || name == nullptr || std::strlen(name) > kMaxNameLength) return false;
  // Rewinds first so the search starts from the first entry; an archive with no entries fails
  // here.
  if (unzGoToFirstFile(zip_) != UNZ_OK) return false;
  // Case sensitivity 1: byte-exact comparison.
  return unzLocateFile(zip_, name, 1) == UNZ_OK;
}

bool ZipMemoryReader::CurrentInfo(EntryInfo* info) {
  if (zip_ == nullptr) return false;
  unz_file_info64 raw{};
  // The first call learns the stored name length. The second fills a buffer one byte longer, and
  // assign uses the exact length, so the name does not depend on a terminator.
  if (unzGetCurrentFileInfo64(zip_, &raw, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  std::vector<char> name(raw.size_filename + 1, '\0');
  if (unzGetCurrentFileInfo64(zip_, nullptr, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  info->name.assign(name.data(), raw.size_filename);
  info->uncompressedSize = raw.uncompressed_size;
  info->compressedSize = raw.compressed_size;
  info->method = static_cast<int>(raw.compression_method);
  // Bit 0 of the ZIP general-purpose flag marks an encrypted entry.
  info->encrypted = (raw.flag & 1u) != 0;
  info->dosTime = static_cast<uint32_t>(raw.dosDate);
  return true;
}

void* ZipMemoryReader::ReadCurrent(uint32_t* size) {
  if (size) *size = 0;
  EntryInfo info;
  if (!CurrentInfo(&info) || info.encrypted) return nullptr;
  // The declared size is checked before anything is allocated for it.
  uint64_t declared = info.uncompressedSize;
  if (declared > kMaxZipEntrySize || declared > UINT32_MAX) return nullptr;
  // Stored entries (method 0) must declare the same size as their data. For deflated entries, 10
  // compressed bytes allow at most 10 * 1032 + 1024 = 11344 declared bytes.
  if (info.compressedSize > memory_.size) return nullptr;
  if (info.method == 0 && declared != info.compressedSize) return nullptr;
  if (info.method == Z_DEFLATED && declared > info.compressedSize * kMaxDeflateRatio + kDeflateSlack) {
    return nullptr;
  }
  if (unzOpenCurrentFile(zip_) != UNZ_OK) return nullptr;
  // A zero-length entry still gets a one-byte block, so success never returns null.
  auto* block = static_cast<uint8_t*>(std::malloc(declared ? declared : 1));
  if (block == nullptr) {
    unzCloseCurrentFile(zip_);
    return nullptr;
  }
  uint64_t done = 0;
  bool ok = true;
  while (done < declared) {
    uint64_t want = declared - done;
    // Reads in pieces of at most 1 GiB to fit the unsigned count of unzReadCurrentFile. A result
    // of 0 or less before done reaches declared ends the loop as a failure.
    if (want > (1u << 30)) want = 1u << 30;
    int n = unzReadCurrentFile(zip_, block + done, static_cast<unsigned>(want));
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<unsigned>(n);
  }
  // Closing checks the CRC once the whole entry was read: a mismatch is a failure.
  if (unzCloseCurrentFile(zip_) != UNZ_OK) ok = false;
  if (!ok || done != declared) {
    std::free(block);
    return nullptr;
  }
  if (size) *size = static_cast<uint32_t>(declared);
  return block;
}

void* ZipMemoryReader::ReadEntry(const char* name, uint32_t* size) {
  // size is cleared first so that every failure path reports 0.
  if (size) *size = 0;
  if (!Locate(name)) return nullptr;
  return ReadCurrent(size);
}
