/*
 * Builds the recovery archive in memory and writes it to disk in one piece. DeriveArchiveKey fills
 * the shared key at startup, and SetArchiveKeyText may replace it. WriteDataArchiveFile then draws
 * a fresh password and seals it into the archive comment under that key. It adds the JSON entries
 * under the password and the boot entry with none, and hands the finished image to WriteWhole. The
 * password and key material are cleared with Wipe once used.
 */
#include "images/data_archive.h"

#include <mbedtls/base64.h>
#include <zlib.h>
#include <cstring>

#include "base/debug_log.h"
#include "base/zip_memory_writer.h"
#include "images/aria.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/random.h"

namespace {

// Zero until set; WriteDataArchiveFile seals each comment under whatever key is here at that
// moment.
uint8_t g_archiveKey[kArchiveKeySize];

// The digits, both cases of the Latin letters and every printable ASCII punctuation character
// except the grave accent: 93 characters.
constexpr char kPasswordAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\"#$%&'()*+,-./:;<=>?@[\\]^_{|}~";
static_assert(sizeof(kPasswordAlphabet) - 1 == 93);

// Clears memory that held a secret in a way the compiler keeps.
void Wipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size--) *p++ = 0;
}

// Adds one entry; true when its data was written.
bool AddEntry(ZipMemoryWriter* writer, const char* name, const char* password, const uint8_t* data, uint32_t size) {
  // Only entries with a password get their CRC before any data is written; an entry without one
  // passes 0.
  const uint32_t crc = password ? static_cast<uint32_t>(crc32(0, data, size)) : 0;
  int result = writer->OpenEntry(name, password, crc);
  if (result != ZIP_OK) {
    DebugLog("Create data zip error: %d\n", result);
    return false;
  }
  result = writer->WriteEntry(data, size);
  bool written = result == ZIP_OK;
  if (!written) DebugLog("Write data zip error: %d\n", result);
  // Closed even after a failed write, so the writer is never left with an entry open.
  writer->CloseEntry();
  return written;
}

bool WriteWhole(const WideString& path, const std::vector<uint8_t>& image) {
  // A file in the way (or a link someone placed there) is removed, never followed.
  platform::RemoveFile(path);
  std::unique_ptr<platform::File> file = platform::File::CreatePrivate(path);
  if (!file) {
    DebugLog("Create saved settings file error: %d.\n", static_cast<int>(platform::GetLastError()));
    return false;
  }
  size_t done = 0;
  // A short write counts as a failure just as an error does.
  bool ok = file->Write(image.data(), image.size(), &done) && done == image.size() && file->Flush();
  file.reset();
  // A partly written file is removed rather than left behind.
  if (!ok) platform::RemoveFile(path);
  return ok;
}

}  // namespace

void DeriveArchiveKey() {
  // The seed: each byte from its index alone.
  uint8_t seed[kArchiveKeySize];
  for (unsigned i = 0; i < kArchiveKeySize; ++i) {
    // Each byte depends only on i, so every run derives the same key.
    seed[i] = static_cast<uint8_t>((i * 0x9Du + 0x3Bu) ^ (i * i * 0x2Fu) ^ 0xA5u);
  }
  AriaContext context;
  AriaSetKey(&context, seed);
  // The seed is both the cipher key and the plaintext; its two 16-byte halves give the 32 key
  // bytes.
  AriaEncryptBlock(&context, seed, g_archiveKey);
  AriaEncryptBlock(&context, seed + 16, g_archiveKey + 16);
  Wipe(&context, sizeof(context));
  Wipe(seed, sizeof(seed));
}

const uint8_t* ArchiveKey() { return g_archiveKey; }

bool SetArchiveKeyText(const char16_t* hex) {
  if (hex == nullptr) return false;
  uint8_t key[kArchiveKeySize];
  for (size_t i = 0; i < 2 * kArchiveKeySize; ++i) {
    const char16_t c = hex[i];
    int v;
    if (c >= u'0' && c <= u'9')
      v = c - u'0';
    else if (c >= u'a' && c <= u'f')
      v = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      v = c - u'A' + 10;
    else
      return false;
    // An even index sets the high nibble and the next odd one ORs in the low: for "3F", i=0 gives
    // 0x30 and i=1 gives 0x3F.
    key[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : key[i / 2] | v);
  }
  // Fewer than 64 digits already failed at the terminating zero; this rejects any text longer than
  // 64.
  if (hex[2 * kArchiveKeySize] != u'\0') return false;
  std::memcpy(g_archiveKey, key, sizeof key);
  Wipe(key, sizeof key);
  return true;
}

bool DrawArchivePassword(char block[16]) {
  size_t filled = 0;
  uint8_t random[32];
  while (filled < kArchivePasswordLength) {
    if (!platform::RandomBytes(random, sizeof(random))) {
      Wipe(random, sizeof(random));
      Wipe(block, 16);
      return false;
    }
    // Values of 186 and above are dropped so that every character is equally likely.
    for (size_t i = 0; i < sizeof(random) && filled < kArchivePasswordLength; ++i) {
      // 186 is 2 × 93, so each residue comes from exactly two byte values: 100 gives 100 % 93 = 7,
      // the character '7'.
      if (random[i] < 186) block[filled++] = kPasswordAlphabet[random[i] % 93];
    }
  }
  block[kArchivePasswordLength] = '\0';
  Wipe(random, sizeof(random));
  return true;
}

bool MakeArchiveComment(const uint8_t key[kArchiveKeySize], const char block[16], std::string* comment) {
  // 4 prefix bytes and 16 enciphered bytes; 20 bytes in Base64 are 7 groups of 4, which is 28
  // characters, plus room for the zero.
  uint8_t plain[20] = {'T', 'q', 'n', ' '};
  AriaContext context;
  AriaSetKey(&context, key);
  // The whole 16-byte block, terminating zero included, is enciphered.
  AriaEncryptBlock(&context, reinterpret_cast<const uint8_t*>(block), plain + 4);
  Wipe(&context, sizeof(context));
  unsigned char text[kArchiveCommentLength + 1];
  size_t length = 0;
  if (mbedtls_base64_encode(text, sizeof(text), &length, plain, sizeof(plain)) != 0) return false;
  comment->assign(reinterpret_cast<const char*>(text), length);
  return length == kArchiveCommentLength;
}

bool WriteDataArchiveFile(const WideString& path, const uint8_t* config, uint32_t configSize,
                          const std::vector<uint8_t>& addition, const BootConfigReader& readBootConfig) {
  ZipMemoryWriter writer;
  if (!writer.Open()) return false;
  char password[16];
  std::string comment;
  if (!DrawArchivePassword(password)) return false;
  if (!MakeArchiveComment(g_archiveKey, password, &comment)) {
    Wipe(password, sizeof(password));
    return false;
  }

  int added = 0;
  if (AddEntry(&writer, "config.json", password, config, configSize)) ++added;
  // The boot entry is always counted, so a missing boot configuration fails the whole archive.
  const int expected = addition.empty() ? 2 : 3;
  if (!addition.empty() &&
      AddEntry(&writer, "addition.json", password, addition.data(), static_cast<uint32_t>(addition.size()))) {
    ++added;
  }
  Wipe(password, sizeof(password));

  std::string bootName;
  std::vector<uint8_t> bootBytes;
  if (readBootConfig && readBootConfig(&bootName, &bootBytes) &&
      AddEntry(&writer, bootName.c_str(), nullptr, bootBytes.data(), static_cast<uint32_t>(bootBytes.size()))) {
    ++added;
  }

  // Nothing reaches the disk unless every expected entry was added.
  if (!writer.Close(comment.c_str()) || added != expected) return false;
  return WriteWhole(path, writer.Image());
}
