// Self-update against a local HTTP server, with archives signed by openssl: the start-up check
// applies what the update archive brings, and the new version replaces the program only when it is
// signed by the key the program trusts and is the file update.xml names.
#include "app/self_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/progress_host.h"
#include "app/window_messages.h"
#include "base/memory_zip.h"
#include "http_test_server.h"
#include "platform/settings_store.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace {

using testsupport::MakeZip;
using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

std::string Utf8(const WideString& text) {
  char* s = text.ToUtf8();
  std::string r = s ? s : "";
  std::free(s);
  return r;
}

// Records what the update posts to the window.
class PostedMessages final : public ProgressHost {
 public:
  bool IsWindowAlive() override { return true; }
  void PostMessage(uint32_t message, ui::WParam wParam, ui::LParam lParam) override {
    std::lock_guard<std::mutex> g(lock_);
    posted_.push_back({message, wParam, lParam});
    changed_.notify_all();
  }
  void AddMessageFilter(MessageNotify*) override {}
  void SetTimer(uintptr_t, unsigned) override {}
  void KillTimer(uintptr_t) override {}
  bool HasControl(const char16_t*) override { return false; }
  void SetControlText(const char16_t*, const char16_t*) override {}
  void SetControlValue(const char16_t*, int) override {}

  struct Posted {
    uint32_t message;
    ui::WParam wParam;
    ui::LParam lParam;
  };
  // The first message posted, waiting up to 30 s for it.
  Posted WaitForOne() {
    std::unique_lock<std::mutex> g(lock_);
    EXPECT_TRUE(changed_.wait_for(g, std::chrono::seconds(30), [this] { return !posted_.empty(); }));
    return posted_.empty() ? Posted{0, 0, 0} : posted_.front();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Posted> posted_;
};

// A key pair made by openssl, and signatures made with it.
class SigningKey {
 public:
  SigningKey() {
    testsupport::Run("openssl ecparam -name prime256v1 -genkey -noout -out " + ShellQuote(dir_ / "key.pem") +
                     " && openssl ec -in " + ShellQuote(dir_ / "key.pem") + " -pubout -out " +
                     ShellQuote(dir_ / "pub.pem"));
    publicPem_ = ReadFileBytes(dir_ / "pub.pem");
  }
  const std::string& PublicPem() const { return publicPem_; }
  std::string Sign(const std::string& bytes) const {
    WriteFileBytes(dir_ / "data", bytes);
    auto r = testsupport::Run("openssl dgst -sha256 -sign " + ShellQuote(dir_ / "key.pem") + " -out " +
                              ShellQuote(dir_ / "sig") + " " + ShellQuote(dir_ / "data"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return ReadFileBytes(dir_ / "sig");
  }

 private:
  TempDir dir_;
  std::string publicPem_;
};

std::string Sha256Hex(const std::string& bytes) {
  TempDir dir;
  WriteFileBytes(dir / "f", bytes);
  std::string out = testsupport::Run("sha256sum " + ShellQuote(dir / "f")).output;
  return out.substr(0, 64);
}

std::string UpdateXml(const std::string& address, const std::string& version, const std::string& sha256) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><update><Update>" + address + "</Update>";
  if (!version.empty()) xml += "<Version>" + version + "</Version>";
  if (!sha256.empty()) xml += "<sha256>" + sha256 + "</sha256>";
  return xml + "</update>";
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
    UpdateBase::SetLimits({2, 20, 2});
  }
  void TearDown() override { UpdateBase::SetLimits({}); }

  testsupport::SettingsSandbox settings_;
  HttpTestServer server_;
};

TEST_F(SelfUpdateTest, UpdateArchiveBringsConfigurationVersionAndChangeLog) {
  std::string defaultXml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Config><Resource id=\"1\"><Hint>PE.iso</Hint>"
      "<URL>http://127.0.0.1/PE.iso</URL></Resource></Config>";
  std::string changeLog = "\xEF\xBB\xBF修复了若干问题";
  server_.AddFile("update.zip", MakeZip({{"config.xml", defaultXml},
                                         {"update.xml", UpdateXml("http://127.0.0.1/new.zip", "9.1.2", "")},
                                         {"language/zh-CN.txt", changeLog},
                                         {"language/en-US.txt", "Fixes"}}));
  PostedMessages window;
  auto* update = new GlobalConfigUpdate(&window);
  ASSERT_TRUE(update->StartFrom(WideString::FromUtf8(server_.Url("/update.zip").c_str())));
  PostedMessages::Posted done = window.WaitForOne();
  EXPECT_EQ(done.message, WM_CONFIG_UPDATE_DONE);
  EXPECT_EQ(done.wParam, reinterpret_cast<ui::WParam>(update));
  EXPECT_EQ(done.lParam, 1) << "a configuration that parses is applied";
  delete update;

  GlobalNewVersionUpdate& newVersion = GlobalNewVersionUpdate::Instance();
  ASSERT_NE(newVersion.GetNewVersion(), nullptr);
  EXPECT_EQ(newVersion.GetNewVersion()->parts[0], 9u);
  EXPECT_EQ(newVersion.GetNewVersion()->parts[2], 2u);
  EXPECT_EQ(Utf8(newVersion.GetAddress()), "http://127.0.0.1/new.zip");
  // The host's language is not one the archive names here unless it is en-US: either way the
  // byte-order mark never reaches the text.
  std::string log = Utf8(newVersion.GetChangeLog());
  EXPECT_TRUE(log == "修复了若干问题" || log == "Fixes") << log;
}

TEST_F(SelfUpdateTest, FailedChecksApplyNothing) {
  server_.AddFile("update.zip", MakeZip({{"config.xml", "<Config></Config>"}}));
  struct Case {
    const char* path;
    const char* why;
  } cases[] = {
      {"/missing.zip", "404"},
      {"/nolength/update.zip", "no Content-Length"},
  };
  for (const Case& c : cases) {
    PostedMessages window;
    GlobalConfigUpdate update(&window);
    ASSERT_TRUE(update.StartFrom(WideString::FromUtf8(server_.Url(c.path).c_str())));
    PostedMessages::Posted done = window.WaitForOne();
    EXPECT_EQ(done.message, WM_CONFIG_UPDATE_DONE) << c.why;
    EXPECT_EQ(done.lParam, 0) << c.why;
  }
}

TEST_F(SelfUpdateTest, ChangeLogFollowsTheLanguageRules) {
  std::string xml = UpdateXml("http://127.0.0.1/new.zip", "2.0", "");
  struct Case {
    std::vector<testsupport::ZipFixtureEntry> logs;
    bool taken;
  } cases[] = {
      {{{"language/zh-CN.txt", "中文"}}, true},  // the shipped default language, when the host's is absent
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string zip = MakeZip(c.logs.empty() ? std::vector<testsupport::ZipFixtureEntry>{{"other.txt", "x"}} : c.logs);
    MemoryZip archive;
    ASSERT_TRUE(archive.Open(zip.data(), zip.size()));
    EXPECT_EQ(GlobalNewVersionUpdate::Instance().ParseUpdateXml(&archive, reinterpret_cast<const uint8_t*>(xml.data()),
                                                                xml.size()),
              c.taken);
  }
}

TEST(UpdateTarget, TheLauncherIsUpdatedInPlaceOfItsCopy) {
  struct Case {
    const char16_t* module;
    const char* target;
  } cases[] = {
      {u"C:\\Tools\\Zizorozav_Win64.exe", "C:\\Tools\\Zizorozav.exe"},
      {u"C:\\Tools\\Zizorozav.exe", "C:\\Tools\\Zizorozav.exe"},
      {u"C:\\Temp\\TQN1_Win64.exe.old", "C:\\Temp\\TQN1.exe"},
      {u"/opt/zizorozav/zizorozav", "/opt/zizorozav/zizorozav"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(UpdateTargetOf(c.module)), c.target);
}

class NewVersionTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    if (IsSkipped()) return;
    target_ = dir_ / "Zizorozav.exe";
    WriteFileBytes(target_, oldProgram_);
    GlobalNewVersionUpdate::Instance().SetPublicKeyForTesting(key_.PublicPem());
    GlobalNewVersionUpdate::Instance().SetTargetPath(WideString::FromUtf8(target_.c_str()));
  }

  // Reads update.xml naming the archive at `path` and the program's hash, then downloads it.
  int Update(const std::string& path, const std::string& sha256) {
    std::string xml = UpdateXml(server_.Url(path), "9.0", sha256);
    GlobalNewVersionUpdate::Instance().ParseUpdateXml(nullptr, reinterpret_cast<const uint8_t*>(xml.data()),
                                                      xml.size());
    PostedMessages window;
    EXPECT_TRUE(GlobalNewVersionUpdate::Instance().StartDownload(&window));
    PostedMessages::Posted done = window.WaitForOne();
    EXPECT_EQ(done.message, WM_NEW_VERSION_INSTALLED);
    return static_cast<int>(done.lParam);
  }
  void ExpectUntouched(const char* why) {
    EXPECT_EQ(ReadFileBytes(target_), oldProgram_) << why;
    EXPECT_FALSE(testsupport::Run("test -e " + ShellQuote(target_ + ".bak")).exitCode == 0) << why;
    std::u16string pending;
    EXPECT_FALSE(platform::SettingsStore::ReadString(u"Software\\YRV", u"PendingFileRenameOperations", &pending))
        << why;
    std::string listing = testsupport::Run("ls -a " + ShellQuote(dir_.path())).output;
    EXPECT_EQ(listing.find(".~"), std::string::npos) << why << ": " << listing;
  }

  TempDir dir_;
  std::string target_;
  const std::string oldProgram_ = "#!/bin/sh\necho old\n";
  const std::string newProgram_ = "#!/bin/sh\necho new \"$@\"\n";
  SigningKey key_;
};

TEST_F(NewVersionTest, SignedUpdateReplacesTheProgramAndKeepsTheOldOneAside) {
  std::string archive = MakeZip({{"readme.txt", "notes"}, {"Zizorozav.exe", newProgram_}});
  server_.AddFile("new.zip", archive);
  server_.AddFile("new.zip.sig", key_.Sign(archive));
  ASSERT_EQ(Update("/new.zip", Sha256Hex(newProgram_)), kNewVersionInstalled);
  EXPECT_EQ(ReadFileBytes(target_), newProgram_);
  EXPECT_EQ(ReadFileBytes(target_ + ".bak"), oldProgram_);
  EXPECT_EQ(testsupport::Run(ShellQuote(target_) + " --start").output, "new --start\n")
      << "the new program is runnable";
  std::u16string pending;
  ASSERT_TRUE(platform::SettingsStore::ReadString(u"Software\\YRV", u"PendingFileRenameOperations", &pending));
  EXPECT_EQ(Utf8(pending.c_str()), target_ + ".bak");
}

TEST_F(NewVersionTest, AnythingNotSignedOrNotNamedIsRefusedAndNothingIsReplaced) {
  std::string good = MakeZip({{"Zizorozav.exe", newProgram_}});
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x40;
  std::string two = MakeZip({{"Zizorozav.exe", newProgram_}, {"Other.exe", newProgram_}});
  SigningKey stranger;
  std::string big(200 * 1024, 'x');
  std::string stalled = MakeZip({{"Zizorozav.exe", big, false}});

  server_.AddFile("good.zip", good);
  server_.AddFile("good.zip.sig", key_.Sign(good));
  server_.AddFile("tampered.zip", tampered);
  server_.AddFile("tampered.zip.sig", key_.Sign(good));
  server_.AddFile("unsigned.zip", good);
  server_.AddFile("stranger.zip", good);
  server_.AddFile("stranger.zip.sig", stranger.Sign(good));
  server_.AddFile("two.zip", two);
  server_.AddFile("two.zip.sig", key_.Sign(two));
  server_.AddFile("stalled.zip", stalled);
  server_.AddFile("stalled.zip.sig", key_.Sign(stalled));

  struct Case {
    const char* path;
    std::string sha256;
    int result;
  } cases[] = {
      {"/tampered.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/unsigned.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/stranger.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/good.zip", Sha256Hex("another program"), kNewVersionRefused},
      {"/good.zip", "", kNewVersionRefused},
      {"/two.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/slow/stalled.zip", Sha256Hex(big), kNewVersionDownloadFailed},
      {"/nolength/good.zip", Sha256Hex(newProgram_), kNewVersionDownloadFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Update(c.path, c.sha256), c.result) << c.path;
    ExpectUntouched(c.path);
  }
}

TEST_F(NewVersionTest, AFolderThatCannotTakeTheNewFileKeepsTheOldProgram) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs an immutable folder";
  std::string good = MakeZip({{"Zizorozav.exe", newProgram_}});
  server_.AddFile("good.zip", good);
  server_.AddFile("good.zip.sig", key_.Sign(good));
  if (testsupport::Run("chattr +i " + ShellQuote(dir_.path())).exitCode != 0) GTEST_SKIP() << "no chattr here";
  int result = Update("/good.zip", Sha256Hex(newProgram_));
  testsupport::Run("chattr -i " + ShellQuote(dir_.path()));
  EXPECT_EQ(result, kNewVersionWriteFailed);
  ExpectUntouched("immutable folder");
}

}  // namespace
