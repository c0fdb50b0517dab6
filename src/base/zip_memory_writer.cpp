/*
 * Builds a ZIP archive in a growable byte vector by giving minizip static I/O callbacks whose
 * stream is the object's Memory block. Open installs the callbacks. Each entry then runs
 * OpenEntry, any number of WriteEntry calls and CloseEntry, and Close writes the directory. Plain
 * entries stream straight to minizip. An encrypted entry's bytes are buffered in sealed_ and, at
 * CloseEntry, checked against the given crc, deflated, prefixed with a 12-byte header, enciphered
 * and handed to minizip raw. Memory.failed records an allocation failure so Close can report an
 * incomplete image.
 */
#include "base/zip_memory_writer.h"

#include <cstring>
#include <new>

#include <zlib.h>

#include "platform/random.h"

namespace {

// The traditional PKWARE cipher: three 32-bit keys stepped by each plain byte.
uint32_t CrcStep(uint32_t crc, uint8_t byte) {
  // The function-local static fetches the table once, on the first call.
  static const z_crc_t* const table = get_crc_table();
  return static_cast<uint32_t>(table[(crc ^ byte) & 0xFF]) ^ (crc >> 8);
}

void UpdateKeys(uint32_t* keys, uint8_t plain) {
  keys[0] = CrcStep(keys[0], plain);
  keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
  keys[2] = CrcStep(keys[2], static_cast<uint8_t>(keys[1] >> 24));
}

uint8_t Encipher(uint32_t* keys, uint8_t plain) {
  // The output byte depends only on the low 16 bits of keys[2]; the keys then advance with the
  // plain byte, so a reader holding the same keys replays the same stream.
  const uint32_t t = (keys[2] & 0xFFFF) | 2;
  const uint8_t out = static_cast<uint8_t>(((t * (t ^ 1)) >> 8) ^ plain);
  UpdateKeys(keys, plain);
  return out;
}

void Wipe(void* data, size_t size) {
  // Volatile stores keep the zeroing from being dropped as dead writes before the buffer is reset.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size--) *p++ = 0;
}

}  // namespace

ZipMemoryWriter::ZipMemoryWriter() = default;

ZipMemoryWriter::~ZipMemoryWriter() {
  if (zip_ != nullptr) zipClose(zip_, nullptr);
}

voidpf ZipMemoryWriter::OpenStream(voidpf opaque, const void*, int mode) {
  // Only a create-mode open is served; any other mode returns null, so minizip's open fails.
  if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return nullptr;
  auto* memory = static_cast<Memory*>(opaque);
  // The block is emptied on every open, so reopening discards the previous image.
  memory->bytes.clear();
  memory->pos = 0;
  memory->failed = false;
  return memory;
}

uLong ZipMemoryWriter::ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  auto* memory = static_cast<Memory*>(stream);
  if (memory->pos >= memory->bytes.size()) return 0;
  uint64_t left = memory->bytes.size() - memory->pos;
  uint64_t count = size < left ? size : left;
  std::memcpy(buf, memory->bytes.data() + memory->pos, static_cast<size_t>(count));
  memory->pos += count;
  return static_cast<uLong>(count);
}

uLong ZipMemoryWriter::WriteStream(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* memory = static_cast<Memory*>(stream);
  // minizip seeks back to patch local headers: writes land at the position, growing the block.
  const uint64_t end = memory->pos + size;
  try {
    if (end > memory->bytes.size()) memory->bytes.resize(static_cast<size_t>(end));
  } catch (const std::bad_alloc&) {
    // The flag stays set until the next open, and returning 0 reports a short write to minizip.
    memory->failed = true;
    return 0;
  }
  if (size != 0) std::memcpy(memory->bytes.data() + memory->pos, buf, size);
  memory->pos = end;
  return size;
}

ZPOS64_T ZipMemoryWriter::TellStream(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->pos; }

long ZipMemoryWriter::SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* memory = static_cast<Memory*>(stream);
  const uint64_t size = memory->bytes.size();
  uint64_t from;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      from = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      from = memory->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      from = size;
      break;
    default:
      return -1;
  }
  // This keeps from + offset at most size without overflow. With size 100, pos 90 and a SEEK_CUR
  // offset of 20, from 90 > 80 gives -1. The offset is unsigned, so SEEK_END accepts only 0.
  if (offset > size || from > size - offset) return -1;
  memory->pos = from + offset;
  return 0;
}

int ZipMemoryWriter::CloseStream(voidpf, voidpf) { return 0; }

int ZipMemoryWriter::ErrorStream(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->failed ? 1 : 0; }

bool ZipMemoryWriter::Open() {
  // A previous archive is finished first, and OpenStream then clears its bytes.
  if (zip_ != nullptr) zipClose(zip_, nullptr);
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = &OpenStream;
  funcs.zread_file = &ReadStream;
  funcs.zwrite_file = &WriteStream;
  funcs.ztell64_file = &TellStream;
  funcs.zseek64_file = &SeekStream;
  funcs.zclose_file = &CloseStream;
  funcs.zerror_file = &ErrorStream;
  funcs.opaque = &memory_;
  // OpenStream ignores the name.
  zip_ = zipOpen2_64(":mem", APPEND_STATUS_CREATE, nullptr, &funcs);
  return zip_ != nullptr;
}

int ZipMemoryWriter::OpenEntry(const char* name, const char* password, uint32_t crc) {
  // No entry may open while an encrypted one is still collecting.
  if (zip_ == nullptr || sealed_.active) return ZIP_PARAMERROR;
  zip_fileinfo info{};
  if (password == nullptr) {
    return zipOpenNewFileInZip4_64(zip_, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0, -MAX_WBITS, 8,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, 0);
  }
  // Raw: the data handed over is already deflated and enciphered; flag bit 0 marks the entry
  // encrypted (minizip adds bit 1, maximum compression, for level 9).
  int result = zipOpenNewFileInZip4_64(zip_, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 1, -MAX_WBITS,
                                       8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1, 0);
  if (result != ZIP_OK) return result;
  // Resetting drops any data and keys left from an earlier entry.
  sealed_ = Sealed{};
  sealed_.active = true;
  sealed_.crc = crc;
  sealed_.keys[0] = 0x12345678u;
  sealed_.keys[1] = 0x23456789u;
  sealed_.keys[2] = 0x34567890u;
  // Each password byte steps the keys; an empty password leaves the initial keys.
  for (const char* p = password; *p != '\0'; ++p) UpdateKeys(sealed_.keys, static_cast<uint8_t>(*p));
  return ZIP_OK;
}

int ZipMemoryWriter::WriteEntry(const void* data, uint32_t size) {
  if (zip_ == nullptr) return ZIP_PARAMERROR;
  if (!sealed_.active) return zipWriteInFileInZip(zip_, data, size);
  try {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The whole entry stays in memory until CloseEntry; on allocation failure the entry stays open
    // with what it had.
    sealed_.data.insert(sealed_.data.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return ZIP_INTERNALERROR;
  }
  return ZIP_OK;
}

int ZipMemoryWriter::CloseEntry() {
  if (zip_ == nullptr) return ZIP_PARAMERROR;
  if (!sealed_.active) return zipCloseFileInZip(zip_);
  const int result = CloseSealedEntry();
  // Keys and plaintext are wiped whether the close succeeded or not, then reset so OpenEntry is
  // allowed again.
  Wipe(sealed_.keys, sizeof(sealed_.keys));
  if (!sealed_.data.empty()) Wipe(sealed_.data.data(), sealed_.data.size());
  sealed_ = Sealed{};
  return result;
}

int ZipMemoryWriter::CloseSealedEntry() {
  const uLong size = static_cast<uLong>(sealed_.data.size());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, sealed_.data.data(), static_cast<uInt>(size)));
  // On a mismatch the entry is closed with zero size and crc, and an error is returned.
  if (crc != sealed_.crc) {
    zipCloseFileInZipRaw(zip_, 0, 0);
    return ZIP_PARAMERROR;
  }
  // Header: ten random bytes, then the crc's two high bytes, the verifier readers check.
  std::vector<uint8_t> out(12 + compressBound(size) + 16);
  if (!platform::RandomBytes(out.data(), 10)) {
    zipCloseFileInZipRaw(zip_, 0, 0);
    return ZIP_INTERNALERROR;
  }
  out[10] = static_cast<uint8_t>(crc >> 16);
  out[11] = static_cast<uint8_t>(crc >> 24);
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    zipCloseFileInZipRaw(zip_, 0, 0);
    return ZIP_INTERNALERROR;
  }
  stream.next_in = sealed_.data.data();
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data() + 12;
  stream.avail_out = static_cast<uInt>(out.size() - 12);
  // All input and enough output are given at once, so any result but Z_STREAM_END is a failure.
  const int deflated = deflate(&stream, Z_FINISH);
  const size_t total = 12 + stream.total_out;
  deflateEnd(&stream);
  if (deflated != Z_STREAM_END) {
    zipCloseFileInZipRaw(zip_, 0, 0);
    return ZIP_INTERNALERROR;
  }
  // The header and the deflated data run through one key stream; for example, 12 + 300 bytes
  // enciphers 312 bytes.
  for (size_t i = 0; i < total; ++i) out[i] = Encipher(sealed_.keys, out[i]);
  int result = zipWriteInFileInZip(zip_, out.data(), static_cast<unsigned>(total));
  // The raw close records the uncompressed size and crc that CloseSealedEntry computed.
  const int closed = zipCloseFileInZipRaw(zip_, size, crc);
  // A write error takes precedence over the close result.
  return result != ZIP_OK ? result : closed;
}

bool ZipMemoryWriter::Close(const char* comment) {
  if (zip_ == nullptr) return false;
  const int result = zipClose(zip_, comment);
  zip_ = nullptr;
  // zip_ is cleared either way; true needs both minizip's success and no failed allocation.
  return result == ZIP_OK && !memory_.failed;
}
