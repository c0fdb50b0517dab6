// Self-update against a local HTTP server, with archives signed by openssl: the start-up check
// applies what the update archive brings only when it is signed by the key the program trusts, and
// the new version replaces the program only when it is signed too, is the file update.xml names and
// is newer than the running one. The server plays the attacker too.
#include "app/self_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/global_config.h"
#include "app/progress_host.h"
#include "app/window_messages.h"
#include "base/memory_zip.h"
#include "http_test_server.h"
#include "platform/settings_store.h"
#include "support/kill_at_rename.h"
#include "support/log_capture.h"
#include "support/settings_sandbox.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace {

using testsupport::MakeZip;
using testsupport::ReadFileBytes;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// Converts with ToUtf8 and frees its buffer with std::free; a null result becomes an empty string,
// so a failed conversion compares unequal to the expected text instead of crashing.
std::string Utf8(const WideString& text) {
  char* s = text.ToUtf8();
  std::string r = s ? s : "";
  std::free(s);
  return r;
}

// Records what the update posts to the window.
class PostedMessages final : public ProgressHost {
 public:
  // Every hook but PostMessage is a no-op, and the window always counts as alive; only posted
  // messages are recorded.
  bool IsWindowAlive() override { return true; }
  // PostMessage and WaitForOne share posted_ through lock_ and changed_, so each append happens
  // under the lock and wakes any waiter.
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
    // A timeout fails the test through EXPECT_TRUE but still returns, giving {0, 0, 0} when
    // nothing came; messages after the first stay in posted_ unread.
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
  // Creates a P-256 key in this object's own temporary folder and exports its public half; each
  // SigningKey therefore holds a distinct key, which is how the tests make a signer the program
  // does not trust.
  SigningKey() {
    testsupport::Run("openssl ecparam -name prime256v1 -genkey -noout -out " + ShellQuote(dir_ / "key.pem") +
                     " && openssl ec -in " + ShellQuote(dir_ / "key.pem") + " -pubout -out " +
                     ShellQuote(dir_ / "pub.pem"));
    publicPem_ = ReadFileBytes(dir_ / "pub.pem");
  }
  const std::string& PublicPem() const { return publicPem_; }
  // Writes the bytes to a file and signs their SHA-256 digest with openssl dgst, returning the
  // signature file's bytes; a failed openssl run is flagged by EXPECT_EQ before the file is read.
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

// sha256sum prints the lowercase hex digest first and the file name after it, so the first 64
// characters are the digest of exactly these bytes.
std::string Sha256Hex(const std::string& bytes) {
  TempDir dir;
  WriteFileBytes(dir / "f", bytes);
  std::string out = testsupport::Run("sha256sum " + ShellQuote(dir / "f")).output;
  return out.substr(0, 64);
}

// An empty version or hash leaves its element out: UpdateXml(a, "2.0", "") gives
// <update><Update>a</Update><Version>2.0</Version></update> after the declaration, which is how
// the tests offer a release with no hash.
std::string UpdateXml(const std::string& address, const std::string& version, const std::string& sha256) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><update><Update>" + address + "</Update>";
  if (!version.empty()) xml += "<Version>" + version + "</Version>";
  if (!sha256.empty()) xml += "<sha256>" + sha256 + "</sha256>";
  return xml + "</update>";
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test here signs with openssl, so the whole fixture is skipped where it is absent.
    if (!testsupport::HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
    // Short limits keep failing transfers quick; TearDown passes a default-constructed set so
    // later tests do not inherit them.
    UpdateBase::SetLimits({2, 20, 2});
    // The program trusts the test's key in place of the release key.
    const std::string& pem = key_.PublicPem();
    // Each byte of the ASCII PEM widens to one UTF-16 unit, and the program then verifies
    // signatures against this key.
    ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"UpdatePublicKey",
                                                     std::u16string(pem.begin(), pem.end())));
  }
  void TearDown() override { UpdateBase::SetLimits({}); }

  // Serves `bytes` as `name` with "<name>.sig" made by `signer`.
  void AddSigned(const std::string& name, const std::string& bytes, const SigningKey& signer) {
    // The signature is served as a second file whose name appends .sig, made over exactly the
    // bytes served under name.
    server_.AddFile(name, bytes);
    server_.AddFile(name + ".sig", signer.Sign(bytes));
  }
  // Runs the start-up check on the archive at `path`; the applied flag it posts.
  int Check(const std::string& path) {
    // A fresh window per call means WaitForOne sees only this check's message; its lParam is 1
    // when the archive was applied and 0 when nothing was.
    PostedMessages window;
    GlobalConfigUpdate update(&window);
    EXPECT_TRUE(update.StartFrom(WideString::FromUtf8(server_.Url(path).c_str())));
    PostedMessages::Posted done = window.WaitForOne();
    EXPECT_EQ(done.message, WM_CONFIG_UPDATE_DONE) << path;
    return static_cast<int>(done.lParam);
  }

  // Members are built in this order and destroyed in reverse, so settings_ outlives the server and
  // the key.
  testsupport::SettingsSandbox settings_;
  HttpTestServer server_;
  SigningKey key_;
};

TEST_F(SelfUpdateTest, UpdateArchiveBringsConfigurationVersionAndChangeLog) {
  std::string defaultXml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Config><Resource id=\"1\"><Hint>PE.iso</Hint>"
      "<URL>http://127.0.0.1/PE.iso</URL></Resource></Config>";
  // The text starts with a UTF-8 byte-order mark, which the change log read back must not contain.
  std::string changeLog = "\xEF\xBB\xBF修复了若干问题";
  AddSigned("update.zip",
            MakeZip({{"config.xml", defaultXml},
                     {"update.xml", UpdateXml("http://127.0.0.1/new.zip", "9.1.2", "")},
                     {"language/zh-CN.txt", changeLog},
                     {"language/en-US.txt", "Fixes"}}),
            key_);
  PostedMessages window;
  // Allocated on the heap because the posted wParam is compared with this object's address; it is
  // deleted only after the done message has arrived.
  auto* update = new GlobalConfigUpdate(&window);
  ASSERT_TRUE(update->StartFrom(WideString::FromUtf8(server_.Url("/update.zip").c_str())));
  PostedMessages::Posted done = window.WaitForOne();
  EXPECT_EQ(done.message, WM_CONFIG_UPDATE_DONE);
  EXPECT_EQ(done.wParam, reinterpret_cast<ui::WParam>(update));
  EXPECT_EQ(done.lParam, 1) << "a configuration that parses is applied";
  delete update;

  // The applied update.xml fills the shared GlobalNewVersionUpdate: 9.1.2 splits into parts 9, 1
  // and 2, and the address is kept as written.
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

TEST_F(SelfUpdateTest, FailedOrUnsignedChecksApplyNothing) {
  // What an attacker on the path would send: its own PE image to boot and a version to install.
  std::string archive =
      MakeZip({{"config.xml",
                "<Config><PEBoot><URL>http://attacker.example/PE.iso</URL><Hint>ZRPE.iso</Hint></PEBoot></Config>"},
               {"update.xml", UpdateXml("http://attacker.example/new.zip", "99", Sha256Hex("x"))},
               {"language/zh-CN.txt", "x"}});
  // A key the program never trusts, used to sign the same archive.
  SigningKey stranger;
  server_.AddFile("update.zip", archive);
  server_.AddFile("unsigned.zip", archive);
  AddSigned("stranger.zip", archive, stranger);
  server_.AddFile("other.zip", archive);
  // Made with the trusted key but over other bytes, so it must not verify against the archive
  // served.
  server_.AddFile("other.zip.sig", key_.Sign(archive + "tail"));
  server_.AddFile("garbage.zip", archive);
  // Seventy bytes of one value: the length of a signature, but not the output of any signing.
  server_.AddFile("garbage.zip.sig", std::string(70, '\x30'));
  server_.AddFile("empty.zip", archive);
  server_.AddFile("empty.zip.sig", "");
  struct Case {
    const char* path;
    const char* why;
  } cases[] = {
      {"/missing.zip", "404"},
      {"/nolength/update.zip", "no Content-Length"},
      {"/unsigned.zip", "no signature"},
      {"/stranger.zip", "signed by another key"},
      {"/other.zip", "the signature of other bytes"},
      {"/garbage.zip", "a signature that is no signature"},
      {"/empty.zip", "an empty signature"},
  };
  // Every case must post 0, and the checks after the loop show that the archive's boot resource,
  // version and address reached the shared state in none of the seven attempts.
  for (const Case& c : cases) EXPECT_EQ(Check(c.path), 0) << c.why;
  EXPECT_EQ(GlobalConfig::Instance().GetResource(kResourcePEBoot), nullptr);
  EXPECT_EQ(GlobalNewVersionUpdate::Instance().GetNewVersion(), nullptr);
  EXPECT_TRUE(GlobalNewVersionUpdate::Instance().GetAddress().IsEmpty());
}

// A server that dribbles the signature or the archive holds the start-up check no longer than its
// deadline (2 s here; each transfer alone would be allowed 20 s): the check ends, nothing is applied,
// and the log says why. The archive is not asked for while its signature is missing.
TEST_F(SelfUpdateTest, TheCheckEndsAtItsDeadlineAgainstADribblingServer) {
  // As the comment above says, 2 is the check's deadline and 20 a single transfer's allowance; the
  // log line checked below quotes the 2 s.
  UpdateBase::SetLimits({2, 20, 5, 2});
  // The 4000 bytes of filler give the dribbled archive enough length to outlast the deadline.
  const std::string archive = MakeZip({{"config.xml", "<Config/>"}, {"filler.bin", std::string(4000, 'x'), false}});
  server_.AddFile("sig.zip", archive);
  server_.AddFile("sig.zip.sig", std::string(400, '\x30'));
  server_.Dribble("sig.zip.sig");
  AddSigned("body.zip", archive, key_);
  server_.Dribble("body.zip");
  for (const char* path : {"/sig.zip", "/body.zip"}) {
    // A fresh capture per path, so the one expected log line belongs to that path's check alone.
    testsupport::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Check(path), 0) << path;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    // Twelve seconds leaves slack over the 2 s deadline yet stays below the 20 s one transfer
    // could take.
    EXPECT_LT(seconds, 12) << path;
    EXPECT_EQ(log.Count("update check: no update within its 2 s"), 1) << path;
  }
}

// Two genuine archives: once the newer one was applied, the older one sent again is refused (its old
// configuration would come back), and the newer one is still taken at every start.
TEST_F(SelfUpdateTest, AnOlderSignedArchiveIsNotAppliedAgain) {
  // Packs a date into the high half of an MS-DOS timestamp and 12:00 into the low half: dos(2025,
  // 3, 1) is (45 << 9 | 3 << 5 | 1) = 23137 shifted left by 16, ORed with 12 << 11 = 24576.
  const auto dos = [](int year, int month, int day) {
    return static_cast<uint32_t>(((year - 1980) << 9 | month << 5 | day) << 16 | 12 << 11);
  };
  // The two archives differ only in the timestamp of config.xml and in the hint.
  const auto archive = [](uint32_t time, const std::string& hint) {
    return MakeZip({{.name = "config.xml",
                     .data = "<Config><PELite><URL>http://127.0.0.1/x</URL><Hint>" + hint + "</Hint></PELite></Config>",
                     .dosTime = time}});
  };
  AddSigned("older.zip", archive(dos(2025, 3, 1), "Old.iso"), key_);
  AddSigned("newer.zip", archive(dos(2026, 11, 20), "New.iso"), key_);
  // Applying the newer archive first records its time; the older one is then refused and logged,
  // while the newer passes again because its time is not older than the one remembered.
  EXPECT_EQ(Check("/newer.zip"), 1);
  testsupport::LogCapture log;
  EXPECT_EQ(Check("/older.zip"), 0);
  EXPECT_EQ(log.Count("update archive refused: older than the newest one applied"), 1);
  EXPECT_EQ(Check("/newer.zip"), 1);
  uint32_t remembered = 0;
  // The remembered value is the raw DOS timestamp of the newer archive's entry.
  ASSERT_TRUE(platform::SettingsStore::ReadDword(u"Software\\YRV", u"UpdateArchiveTime", &remembered));
  EXPECT_EQ(remembered, dos(2026, 11, 20));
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
    // With no change log the archive gets one unrelated file instead, so it is still a zip,
    // holding no language text.
    std::string zip = MakeZip(c.logs.empty() ? std::vector<testsupport::ZipFixtureEntry>{{"other.txt", "x"}} : c.logs);
    MemoryZip archive;
    ASSERT_TRUE(archive.Open(zip.data(), zip.size()));
    // ParseUpdateXml returns whether update.xml was taken; an archive with the default language's
    // text is taken, one with no change log is refused.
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
  // A _Win64 before the extension and a trailing .old are dropped to name the launcher; a name
  // without them is its own target, in either path style.
  for (const Case& c : cases) EXPECT_EQ(Utf8(UpdateTargetOf(c.module)), c.target);
}

class NewVersionTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so this check stops the rest
    // of a skipped test's setup.
    if (IsSkipped()) return;
    // The target lives in its own temporary folder, whose listing ExpectUntouched searches for
    // leftovers.
    target_ = dir_ / "Zizorozav.exe";
    WriteFileBytes(target_, oldProgram_);
    GlobalNewVersionUpdate::Instance().SetTargetPath(WideString::FromUtf8(target_.c_str()));
    std::string configXml = "<Config><Version>" + std::string(kRunning) + "</Version></Config>";
    ASSERT_TRUE(GlobalConfig::Instance().LoadConfigXml(configXml.data(), configXml.size()));
  }

  // Reads update.xml naming the archive at `path`, the program's hash and the version, then
  // downloads it.
  int Update(const std::string& path, const std::string& sha256, const std::string& version = "9.0") {
    std::string xml = UpdateXml(server_.Url(path), version, sha256);
    // No archive is passed, so this update.xml carries no change log, and its return value is not
    // checked.
    GlobalNewVersionUpdate::Instance().ParseUpdateXml(nullptr, reinterpret_cast<const uint8_t*>(xml.data()),
                                                      xml.size());
    PostedMessages window;
    // The lParam of WM_NEW_VERSION_INSTALLED is one of the kNewVersion result codes.
    EXPECT_TRUE(GlobalNewVersionUpdate::Instance().StartDownload(&window));
    PostedMessages::Posted done = window.WaitForOne();
    EXPECT_EQ(done.message, WM_NEW_VERSION_INSTALLED);
    return static_cast<int>(done.lParam);
  }
  // An untouched install leaves the old bytes, no .bak copy, no pending rename in settings and no
  // file whose name contains .~ in the folder.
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
  static constexpr const char* kRunning = "1.0.1.1";
  const std::string oldProgram_ = "#!/bin/sh\necho old\n";
  const std::string newProgram_ = "#!/bin/sh\necho new \"$@\"\n";
};

TEST_F(NewVersionTest, SignedUpdateReplacesTheProgramAndKeepsTheOldOneAside) {
  // A readme.txt beside the program does not stop the program's entry from being installed.
  std::string archive = MakeZip({{"readme.txt", "notes"}, {"Zizorozav.exe", newProgram_}});
  server_.AddFile("new.zip", archive);
  server_.AddFile("new.zip.sig", key_.Sign(archive));
  ASSERT_EQ(Update("/new.zip", Sha256Hex(newProgram_)), kNewVersionInstalled);
  EXPECT_EQ(ReadFileBytes(target_), newProgram_);
  // The old program is kept beside the new one as .bak, and that path is recorded as a pending
  // rename operation.
  EXPECT_EQ(ReadFileBytes(target_ + ".bak"), oldProgram_);
  EXPECT_EQ(testsupport::Run(ShellQuote(target_) + " --start").output, "new --start\n")
      << "the new program is runnable";
  std::u16string pending;
  ASSERT_TRUE(platform::SettingsStore::ReadString(u"Software\\YRV", u"PendingFileRenameOperations", &pending));
  EXPECT_EQ(Utf8(pending.c_str()), target_ + ".bak");
}

// The install killed as it enters each of its renames in turn: the target is always the old
// program or the new one, whole and runnable.
TEST_F(NewVersionTest, AKillAtAnyStepLeavesARunnableProgram) {
  const std::string archive = MakeZip({{"Zizorozav.exe", newProgram_}});
  const std::string signature = key_.Sign(archive);
  const std::string xml = UpdateXml(server_.Url("/new.zip"), "9.0", Sha256Hex(newProgram_));
  GlobalNewVersionUpdate::Instance().ParseUpdateXml(nullptr, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
  // Install gets the archive bytes and signature directly, leaving out the download.
  auto install = [&] {
    GlobalNewVersionUpdate::Instance().Install(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                                               signature);
  };
  int kills = 0;
  // Run n kills the install as it enters its nth rename; each run first restores an executable old
  // program and removes .bak and .~ leftovers so runs do not affect each other.
  for (int n = 1;; ++n) {
    // Bounds the loop should the install never end on its own.
    ASSERT_LT(n, 20);
    WriteFileBytes(target_, oldProgram_);
    chmod(target_.c_str(), 0755);
    testsupport::Run("rm -f " + ShellQuote(target_) + ".bak " + ShellQuote(target_) + ".~*");
    const testsupport::KillResult r = testsupport::KillAtRename(n, install);
    if (r == testsupport::KillResult::Unsupported) GTEST_SKIP() << "the install cannot be traced here";
    const std::string out = testsupport::Run(ShellQuote(target_)).output;
    EXPECT_THAT(out, testing::AnyOf("old\n", "new\n")) << "killed at rename " << n;
    // Ended means the install finished before an nth rename, so every rename has been interrupted
    // in an earlier run and the program must now be new.
    if (r == testsupport::KillResult::Ended) {
      EXPECT_EQ(out, "new\n");
      break;
    }
    ++kills;
  }
  // At least two renames were interrupted, so more than one step between old and new was tried.
  EXPECT_GE(kills, 2);
}

TEST_F(NewVersionTest, AnythingNotSignedOrNotNamedIsRefusedAndNothingIsReplaced) {
  std::string good = MakeZip({{"Zizorozav.exe", newProgram_}});
  std::string older = MakeZip({{"Zizorozav.exe", "#!/bin/sh\necho older\n"}});
  std::string tampered = good;
  // Flipping one bit in the middle keeps the size, while the signature made over good no longer
  // matches.
  tampered[tampered.size() / 2] ^= 0x40;
  std::string two = MakeZip({{"Zizorozav.exe", newProgram_}, {"Other.exe", newProgram_}});
  SigningKey stranger;
  std::string big(200 * 1024, 'x');
  // 200 KiB served through the slow path, so this case fails in the download and never reaches the
  // signature.
  std::string stalled = MakeZip({{"Zizorozav.exe", big, false}});

  AddSigned("good.zip", good, key_);
  AddSigned("older.zip", older, key_);
  server_.AddFile("tampered.zip", tampered);
  // Signed over good, so only verifying the bytes actually served can tell.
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
    // Defaults to 9.0, newer than kRunning; a hash of another program, an empty hash or a second
    // executable beside the target each end in kNewVersionRefused.
    std::string version = "9.0";
  } cases[] = {
      {"/tampered.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      // Signed releases that are not newer than the running one: no way back to known faults.
      {"/older.zip", Sha256Hex("#!/bin/sh\necho older\n"), kNewVersionRefused, "1.0.0.9"},
      {"/good.zip", Sha256Hex(newProgram_), kNewVersionRefused, kRunning},
      {"/unsigned.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/stranger.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/good.zip", Sha256Hex("another program"), kNewVersionRefused},
      {"/good.zip", "", kNewVersionRefused},
      {"/two.zip", Sha256Hex(newProgram_), kNewVersionRefused},
      {"/slow/stalled.zip", Sha256Hex(big), kNewVersionDownloadFailed},
      {"/nolength/good.zip", Sha256Hex(newProgram_), kNewVersionDownloadFailed},
  };
  // ExpectUntouched after each case means every refusal or failed download must also leave no
  // partial work behind.
  for (const Case& c : cases) {
    EXPECT_EQ(Update(c.path, c.sha256, c.version), c.result) << c.path << " " << c.version;
    ExpectUntouched(c.path);
  }
}

TEST_F(NewVersionTest, AnOlderSignedReleaseAnnouncedAsNewerByAnUnsignedArchiveIsNeverOffered) {
  // The attacker has an old release with its genuine signature, and announces it as version 99.
  const std::string oldRelease = "#!/bin/sh\necho older\n";
  std::string older = MakeZip({{"Zizorozav.exe", oldRelease}});
  AddSigned("older.zip", older, key_);
  // The announcement names the genuinely signed older.zip with its true hash and version 99, but
  // is itself served unsigned and signed by a stranger.
  std::string announce = MakeZip({{"update.xml", UpdateXml(server_.Url("/older.zip"), "99", Sha256Hex(oldRelease))},
                                  {"config.xml", "<Config/>"},
                                  {"language/zh-CN.txt", "x"}});
  SigningKey stranger;
  server_.AddFile("update.zip", announce);
  AddSigned("foreign.zip", announce, stranger);
  for (const char* path : {"/update.zip", "/foreign.zip"}) {
    EXPECT_EQ(Check(path), 0) << path;
    EXPECT_EQ(GlobalNewVersionUpdate::Instance().GetNewVersion(), nullptr) << path;
    PostedMessages window;
    // With no accepted announcement there is nothing to download, so StartDownload returns false.
    EXPECT_FALSE(GlobalNewVersionUpdate::Instance().StartDownload(&window)) << path;
    ExpectUntouched(path);
  }
}

TEST_F(NewVersionTest, AFolderThatCannotTakeTheNewFileKeepsTheOldProgram) {
  // chattr needs root; the folder is made immutable so no new file can be written there.
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs an immutable folder";
  std::string good = MakeZip({{"Zizorozav.exe", newProgram_}});
  AddSigned("good.zip", good, key_);
  if (testsupport::Run("chattr +i " + ShellQuote(dir_.path())).exitCode != 0) GTEST_SKIP() << "no chattr here";
  int result = Update("/good.zip", Sha256Hex(newProgram_));
  // Immutability is lifted before any assertion, so the TempDir can still be removed if one fails.
  testsupport::Run("chattr -i " + ShellQuote(dir_.path()));
  EXPECT_EQ(result, kNewVersionWriteFailed);
  ExpectUntouched("immutable folder");
}

}  // namespace
