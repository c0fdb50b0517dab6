// The recovery data archive against unzip, zipinfo, base64 and openssl; ARIA against openssl.
#include "images/data_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "images/aria.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/volume_sandbox.h"

using namespace testsupport;

namespace {

// Strips only trailing CR and LF from command output; the comment text itself never contains them.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class DataArchiveTool : public ::testing::Test {
 protected:
  // A missing tool skips every test in the fixture. Re-deriving the key ensures ArchiveKey() is
  // the derived key even if another test replaced it with SetArchiveKeyText.
  void SetUp() override {
    for (const char* tool : {"unzip", "zipinfo", "openssl", "base64"}) {
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    }
    DeriveArchiveKey();
  }

  // The password the comment carries, deciphered by openssl with the archive key.
  std::string PasswordFromComment(const std::string& archive) {
    // unzip -z prints the archive comment; -qq suppresses the header lines around it.
    CommandResult comment = testsupport::Run("unzip -z -qq " + ShellQuote(archive));
    std::string text = Trim(comment.output);
    EXPECT_EQ(text.size(), kArchiveCommentLength) << text;
    std::string raw = dir_ / "comment.bin";
    testsupport::Run("printf %s " + ShellQuote(text) + " | base64 -d > " + ShellQuote(raw));
    std::string bytes = ReadFileBytes(raw);
    // 28 Base64 characters with one padding character decode to 20 bytes: the 4-byte tag and one
    // 16-byte block.
    EXPECT_EQ(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 4), "Tqn ");
    WriteFileBytes(dir_ / "block.bin", bytes.substr(4));
    // Deciphers the block with ARIA-256 in ECB mode with no padding, passing the 32-byte archive
    // key as 64 hex digits.
    CommandResult plain = testsupport::Run("openssl enc -d -aria-256-ecb -nopad -K " + Hex(ArchiveKey(), 32) + " -in " +
                                           ShellQuote(dir_ / "block.bin") + " -out " + ShellQuote(dir_ / "plain.bin"));
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    std::string block = ReadFileBytes(dir_ / "plain.bin");
    EXPECT_EQ(block.size(), 16u);
    // The password is NUL-terminated inside the block, so the last byte must be 0 and the text
    // ends at the first NUL.
    EXPECT_EQ(block.back(), '\0');
    return block.substr(0, block.find('\0'));
  }

  // Path gives the archive's name as the code under test sees it, and Host gives the same file on
  // this machine.
  VolumeSandbox volume_{u'T'};
  TempDir dir_;
};

TEST_F(DataArchiveTool, AriaAgreesWithOpenSslOnRandomBlocks) {
  // A fixed seed makes the keys and blocks the same on every run.
  std::mt19937 random(20);
  for (int round = 0; round < 8; ++round) {
    uint8_t key[32], plain[64];
    for (auto& b : key) b = static_cast<uint8_t>(random());
    for (auto& b : plain) b = static_cast<uint8_t>(random());
    WriteFileBytes(dir_ / "in.bin", std::string(reinterpret_cast<char*>(plain), sizeof(plain)));
    CommandResult r = testsupport::Run("openssl enc -aria-256-ecb -nopad -K " + Hex(key, 32) + " -in " +
                                       ShellQuote(dir_ / "in.bin") + " -out " + ShellQuote(dir_ / "out.bin"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string expected = ReadFileBytes(dir_ / "out.bin");
    AriaContext context;
    AriaSetKey(&context, key);
    uint8_t out[64];
    // ECB enciphers each 16-byte block on its own, so four single-block calls must match openssl's
    // 64 bytes.
    for (int block = 0; block < 4; ++block) AriaEncryptBlock(&context, plain + 16 * block, out + 16 * block);
    EXPECT_EQ(Hex(out, 64), Hex(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));
  }
}

TEST_F(DataArchiveTool, ArchiveCarriesItsEntriesAndThePasswordInTheComment) {
  const std::string config =
      "{\"disk\":{\"0\":{\"cap\":\"64424509440\"}},\"action\":\"b\",\"passwd\":\"用户的密码\",\"vol\":\"澜岳装机\"}";
  const std::string addition = "{\"backup\":{\"disk\":\"0\",\"partition\":2,\"path\":\"\\\\KEXOBackup\"}}";
  // 4 + 4092 = 4096 bytes that begin with the hive signature.
  const std::string bcd = std::string("regf") + std::string(4092, '\x01');
  LogCapture log;
  const std::u16string path = volume_.Path(u"~TqnData.dat");
  ASSERT_TRUE(WriteDataArchiveFile(path.c_str(), reinterpret_cast<const uint8_t*>(config.data()),
                                   static_cast<uint32_t>(config.size()), Bytes(addition),
                                   [&](std::string* name, std::vector<uint8_t>* bytes) {
                                     *name = "boot/BCD";
                                     *bytes = Bytes(bcd);
                                     return true;
                                   }));
  const std::string archive = volume_.Host("~TqnData.dat");
  struct stat st {};
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  // Only the owner may read or write the archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Order, methods and encryption as zipinfo sees them.
  CommandResult info = testsupport::Run("zipinfo -v " + ShellQuote(archive));
  ASSERT_EQ(info.exitCode, 0) << info.output;
  // Entries must appear in the order config.json, addition.json, boot/BCD.
  size_t c = info.output.find("config.json"), a = info.output.find("addition.json"), b = info.output.find("boot/BCD");
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(c, a);
  EXPECT_LT(a, b);
  // zipinfo's short form: an upper-case type letter marks an encrypted entry, "defX" deflate at
  // its maximum level.
  CommandResult brief = testsupport::Run("zipinfo " + ShellQuote(archive));
  EXPECT_TRUE(std::regex_search(brief.output, std::regex("[TB]- defX .* config\\.json"))) << brief.output;
  EXPECT_TRUE(std::regex_search(brief.output, std::regex("[TB]- defX .* addition\\.json"))) << brief.output;
  // Lowercase here: boot/BCD is stored without encryption.
  EXPECT_TRUE(std::regex_search(brief.output, std::regex("[tb]- defX .* boot/BCD"))) << brief.output;

  const std::string password = PasswordFromComment(archive);
  ASSERT_EQ(password.size(), kArchivePasswordLength);
  // Every password character is printable ASCII: no space, no control characters, no DEL and no
  // backtick.
  for (char ch : password) {
    EXPECT_TRUE(ch > ' ' && ch < 127 && ch != '`') << int(ch);
  }
  CommandResult out =
      testsupport::Run("unzip -p " + ShellQuote("-P" + password) + " " + ShellQuote(archive) + " config.json");
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.output, config);
  out = testsupport::Run("unzip -p " + ShellQuote("-P" + password) + " " + ShellQuote(archive) + " addition.json");
  EXPECT_EQ(out.output, addition);
  // No password is given, because boot/BCD is not encrypted.
  out = testsupport::Run("unzip -p " + ShellQuote(archive) + " boot/BCD");
  EXPECT_EQ(out.output, bcd);
  // A wrong password opens nothing.
  out = testsupport::Run("unzip -p -P wrong " + ShellQuote(archive) + " config.json");
  // A wrong password may fail or yield garbage; either way, config.json must not come out.
  EXPECT_NE(out.output, config);
  // Nothing of the password, the key or config.json reaches the log.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find("passwd"), std::string::npos) << line;
    EXPECT_EQ(line.find(Hex(ArchiveKey(), 32)), std::string::npos) << line;
  }

  // A second archive has a new password; the comments share the tag only.
  ASSERT_TRUE(WriteDataArchiveFile(path.c_str(), reinterpret_cast<const uint8_t*>(config.data()),
                                   static_cast<uint32_t>(config.size()), {},
                                   [&](std::string* name, std::vector<uint8_t>* bytes) {
                                     *name = "boot/boot.ini";
                                     *bytes = Bytes("[boot loader]\r\ntimeout=30\r\n");
                                     return true;
                                   }));
  // The second write replaces the first archive at the same path, under a newly drawn password.
  EXPECT_NE(PasswordFromComment(archive), password);
  brief = testsupport::Run("zipinfo -1 " + ShellQuote(archive));
  // An empty addition leaves addition.json out of the archive entirely.
  EXPECT_EQ(brief.output, "config.json\nboot/boot.ini\n");
}

TEST_F(DataArchiveTool, IncompleteArchiveIsNeverWrittenAndLinksAreNotFollowed) {
  const std::string config = "{}";
  const std::u16string path = volume_.Path(u"~TqnData.dat");
  const std::string archive = volume_.Host("~TqnData.dat");
  LogCapture log;
  // The boot configuration cannot be had: no file, and an old archive is not kept either.
  EXPECT_FALSE(WriteDataArchiveFile(path.c_str(), reinterpret_cast<const uint8_t*>(config.data()), 2, {},
                                    [](std::string*, std::vector<uint8_t>*) { return false; }));
  EXPECT_NE(access(archive.c_str(), F_OK), 0);

  // A link placed at the archive's name by another user is replaced, its target untouched.
  const std::string target = dir_ / "victim";
  WriteFileBytes(target, "keep");
  // A symbolic link sits at the archive's name before the write.
  ASSERT_EQ(symlink(target.c_str(), archive.c_str()), 0);
  EXPECT_TRUE(WriteDataArchiveFile(path.c_str(), reinterpret_cast<const uint8_t*>(config.data()), 2, {},
                                   [](std::string* name, std::vector<uint8_t>* bytes) {
                                     *name = "boot/BCD";
                                     bytes->assign(16, 7);
                                     return true;
                                   }));
  // The link's target keeps its contents.
  EXPECT_EQ(ReadFileBytes(target), "keep");
  struct stat st {};
  // lstat does not follow links, so a regular file here means the link itself was replaced.
  ASSERT_EQ(lstat(archive.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The entries are encrypted, so testing the archive with the password "x" must fail.
  EXPECT_EQ(testsupport::Run("unzip -tqq -P x " + ShellQuote(archive)).exitCode == 0,
            false);  // encrypted, wrong password
  EXPECT_EQ(testsupport::Run("zipinfo -1 " + ShellQuote(archive)).output, "config.json\nboot/BCD\n");
}

}  // namespace
