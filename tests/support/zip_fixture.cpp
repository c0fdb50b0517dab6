/*
 * Builds a ZIP archive by writing it with minizip to a file in a temporary directory and returning
 * that file's bytes. An entry is written the normal way, where minizip compresses the data and
 * computes its CRC and sizes, unless it overrides the CRC or the size. Then it is written raw: the
 * payload is deflated here with RawDeflate, and the CRC and uncompressed size passed when closing
 * the entry are the overrides. Raw entries with a password are rejected.
 */
#include "support/zip_fixture.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <stdexcept>

#include "support/test_support.h"

namespace testsupport {
namespace {

// Negative window bits give a bare deflate stream with no zlib header or trailer, which is the
// form a ZIP entry holds.
std::string RawDeflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound is the worst case for this input, so one Z_FINISH call is expected to reach
  // Z_STREAM_END, and any other result throws.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipFixtureEntry>& entries) {
  TempDir dir;
  std::string path = dir / "fixture.zip";
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) throw std::runtime_error("zipOpen64");
  for (const auto& e : entries) {
    zip_fileinfo info{};
    info.dosDate = e.dosTime;
    int method = e.deflate ? Z_DEFLATED : 0;
    // Overriding either field makes the entry raw, so minizip takes the bytes as already
    // compressed and records whatever CRC and size it is given at close.
    bool raw = e.crc.has_value() || e.uncompressedSize.has_value();
    if (raw && !e.password.empty()) throw std::runtime_error("raw entries cannot be encrypted");
    // The real CRC is the default for raw entries and, for encrypted ones, the crcForCrypting
    // value minizip's traditional encryption takes.
    uLong realCrc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    // The level is 9 only when deflating, and the password and its CRC are passed only when a
    // password is set. The zip64 flag is turned on once a declared size reaches 0xFFFFFFFF.
    int rc = zipOpenNewFileInZip4_64(
        zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, e.deflate ? 9 : 0, raw ? 1 : 0, -MAX_WBITS,
        8, Z_DEFAULT_STRATEGY, e.password.empty() ? nullptr : e.password.c_str(), e.password.empty() ? 0 : realCrc, 0,
        0, e.uncompressedSize.value_or(0) >= 0xFFFFFFFFu ? 1 : 0);
    if (rc != ZIP_OK) throw std::runtime_error("zipOpenNewFileInZip");
    // Only raw deflated entries are compressed here. Stored entries pass the data unchanged, and
    // normal deflated ones are compressed by minizip during the write.
    std::string payload = raw && e.deflate ? RawDeflate(e.data) : e.data;
    // The write call is skipped for an empty payload.
    if (!payload.empty() && zipWriteInFileInZip(zf, payload.data(), static_cast<unsigned>(payload.size())) != ZIP_OK) {
      throw std::runtime_error("zipWriteInFileInZip");
    }
    if (raw) {
      // Each override falls back to the real value, so setting only the CRC still declares the
      // true size, and the reverse.
      rc = zipCloseFileInZipRaw64(zf, e.uncompressedSize.value_or(e.data.size()), e.crc.value_or(realCrc));
    } else {
      rc = zipCloseFileInZip(zf);
    }
    if (rc != ZIP_OK) throw std::runtime_error("zipCloseFileInZip");
  }
  if (zipClose(zf, nullptr) != ZIP_OK) throw std::runtime_error("zipClose");
  return ReadFileBytes(path);
}

}  // namespace testsupport
