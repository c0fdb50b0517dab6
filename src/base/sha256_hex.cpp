/*
 * Computes SHA-256 digests with mbedtls and writes them as lower-case hex. Bytes in memory are
 * hashed in one call, and files are streamed through a 1 MiB buffer. NormalisedSha256 checks a
 * digest read from text and puts it in the same form, so digests can be compared as plain strings.
 * Every failure gives an empty string.
 */
#include "base/sha256_hex.h"

#include <mbedtls/sha256.h>

#include <vector>

#include "platform/files.h"

namespace {

// Two digits per byte, high half first: 0x3C gives "3c", so the 32-byte digest gives 64
// characters.
std::string HexOf(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char digest[32];
  // The final 0 selects SHA-256 rather than SHA-224.
  if (mbedtls_sha256_ret(static_cast<const unsigned char*>(data), size, digest, 0) != 0) return {};
  return HexOf(digest, sizeof digest);
}

std::string FileSha256Hex(const char16_t* path) {
  auto file = platform::File::Open(path, platform::kAccessRead, platform::kShareRead,
                                   platform::CreateDisposition::OpenExisting);
  return file ? FileSha256Hex(*file) : std::string();
}

std::string FileSha256Hex(platform::File& file) {
  mbedtls_sha256_context context;
  mbedtls_sha256_init(&context);
  bool ok = mbedtls_sha256_starts_ret(&context, 0) == 0;
  std::vector<unsigned char> buffer(1 << 20);
  // done starts at 1 so the loop is entered. A read of zero bytes marks the end of the file and
  // stops it. A failed read or update stops it with ok false.
  for (size_t done = 1; ok && done != 0;) {
    ok =
        file.Read(buffer.data(), buffer.size(), &done) && mbedtls_sha256_update_ret(&context, buffer.data(), done) == 0;
  }
  unsigned char digest[32];
  ok = ok && mbedtls_sha256_finish_ret(&context, digest) == 0;
  mbedtls_sha256_free(&context);
  return ok ? HexOf(digest, sizeof digest) : std::string();
}

std::string NormalisedSha256(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const size_t end = text.find_last_not_of(blanks) + 1;
  // Exactly 64 characters must lie between the first and last non-blank: 63 digits fail, while
  // blanks inside the run reach the digit check below.
  if (end - first != 64) return {};
  std::string s;
  for (size_t i = first; i < end; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return {};  // blanks between digits too
    s += c;
  }
  return s;
}
