// A download sink against the real aria2c, driven through the download-engine service, with a
// stand-in main window whose own thread plays the UI thread (filter list, timer ticks, posts).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/aria2_rpc_requests.h"
#include "app/aria2_service.h"
#include "app/global_config.h"
#include "app/progress_sinks.h"
#include "app_data_environment.h"
#include "base/text_ids.h"
#include "fake_main_window.h"
#include "http_test_server.h"
#include "platform/program_folders.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "random_bytes.h"
#include "rpc_test_call.h"
#include "support/disk_image_support.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

namespace {

using testsupport::ShellQuote;
using testsupport::TempDir;

bool Exists(const std::string& path) { return testsupport::Run("test -e " + ShellQuote(path)).exitCode == 0; }

bool Contains(const std::vector<std::string>& events, const std::string& line) {
  return std::find(events.begin(), events.end(), line) != events.end();
}

size_t CountPrefix(const std::vector<std::string>& events, const std::string& prefix) {
  return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

class DownloadSinkStory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("aria2c")) GTEST_SKIP() << "aria2c is not installed";  // the payload's source
    platform::SettingsStore::SetFilePath(settings / "settings.json");
    platform::SetStateFolderHostPath(state.path());
    ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"RpcSecret", u"sink-story-secret"));
    Aria2Service::SetOptions({});
    SetEnvironment(&environment);
  }
  void TearDown() override {
    window.StopUiThread();
    if (HasFailure())
      for (const std::string& line : log.lines()) std::fprintf(stderr, "log: %s", line.c_str());
    Aria2Service::DestroyInstance();
    SetEnvironment(nullptr);
    platform::SettingsStore::SetFilePath("");
    platform::SetStateFolderHostPath("");
  }
  // Where aria2c writes a download before it is renamed into the data folder: a folder of its own in
  // the data folder.
  std::string Private(const std::string& name, const std::string& dataFolder = std::string()) const {
    return (dataFolder.empty() ? downloads.path() : dataFolder) + "/.zizorozav-partial/" + name;
  }

  // Waits until aria2c answers requests.
  bool WaitConnected() {
    for (int i = 0; i < 100; ++i) {
      RecordingCall call([](int id) { return BuildTellStatusRequest(id, "sink-story-secret", "0000000000000001"); });
      if (SubmitAndWait(call) == kRpcAnswered) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Starts a download through a new sink and waits for its wizard to hear the end.
  RecordingWizard::Step Download(const void* key, std::vector<std::string> urls, const char16_t* name,
                                 const std::function<void()>& whileRunning = nullptr) {
    DownloadTask task;
    task.key = key;
    task.urls = std::move(urls);
    task.fileName = name;
    RecordingWizard wizard;
    auto* sink = new Aria2RPCProgressHelper(&window, &wizard);
    sinkId = sink->GetId();
    sink->StartDownload(task);
    if (whileRunning) whileRunning();
    EXPECT_TRUE(wizard.WaitForStep(120000));
    std::vector<RecordingWizard::Step> steps = wizard.Steps();
    EXPECT_EQ(steps.size(), 1u);
    return steps.empty() ? RecordingWizard::Step{} : steps[0];
  }
  std::u16string ProgramPath(const std::string& hostPath) {
    std::u16string path;
    EXPECT_TRUE(platform::VolumeNamespace::FromHostPath(hostPath, &path));
    return path;
  }

  testsupport::LogCapture log;
  TempDir settings;
  TempDir state;
  TempDir downloads;
  AppDataEnvironment environment{downloads.path()};
  FakeMainWindow window;
  int sinkId = 0;
};

TEST_F(DownloadSinkStory, DownloadNotFoundAndRefused) {
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 7);
  http.AddFile("image.iso", image);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[3];
  {
    SCOPED_TRACE("a download reaches the wizard as success with aria2's path");
    RecordingWizard::Step step = Download(&keys[0], {http.Url("/slow/image.iso")}, u"系统 镜像.iso", [&] {
      // aria2c holds 64 KiB of the file: the page shows text 109 with its share before the rest comes.
      for (int i = 0; i < 300 && !Contains(window.Events(), "value:6"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      http.ReleaseSlow();
    });
    EXPECT_EQ(step.key, &keys[0]);
    EXPECT_TRUE(step.ok);
    EXPECT_EQ(step.path, ProgramPath(downloads / "系统 镜像.iso"));
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "系统 镜像.iso") == image);
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "filter:" + std::to_string(sinkId)));
    EXPECT_TRUE(Contains(events, "timer:200:600"));
    EXPECT_TRUE(Contains(events, "text:开始下载文件 ..."));
    EXPECT_GE(CountPrefix(events, "text:正在下载文件中 ... 下载速度 "), 1u);
    EXPECT_TRUE(Contains(events, "value:6"));  // 65536 of 1 MiB
    EXPECT_TRUE(Contains(events, "text:下载完成"));
    EXPECT_EQ(CountPrefix(events, "done:"), 1u);
    EXPECT_EQ(events.back(), "done:-1:" + std::to_string(sinkId)) << events.back();
  }
  {
    SCOPED_TRACE("a file the server does not have reaches the wizard as failure");
    RecordingWizard::Step step = Download(&keys[1], {http.Url("/missing.iso")}, u"missing.iso");
    EXPECT_EQ(step.key, &keys[1]);
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(step.path, ProgramPath(downloads / "missing.iso"));
    EXPECT_FALSE(Exists(Private("")));
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:下载失败"));
    EXPECT_EQ(CountPrefix(events, "done:"), 1u);
  }
  {
    SCOPED_TRACE("aria2c refuses the download");
    RecordingWizard::Step step = Download(&keys[2], {"not a url"}, u"refused.iso");
    EXPECT_EQ(step.key, &keys[2]);
    EXPECT_FALSE(step.ok);
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_EQ(events,
              (std::vector<std::string>{"value:0", "text:准备下载镜像文件 ...", "value:0", "text:正在连接服务器 ..."}));
    // Nothing of the program's is left in the data folder.
    EXPECT_FALSE(Exists(Private("")));
  }
  window.StopUiThread();
  EXPECT_EQ(window.FilterCount(), 0u);
  EXPECT_EQ(window.StrayDone(), 0);
}

TEST_F(DownloadSinkStory, BytesThatAreNotTheConfiguredSha256FailAndAreRemoved) {
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 11);
  std::string swapped = image;  // changed on the way, same length
  swapped[4096] ^= 0x5A;
  http.AddFile("ZRPE.iso", image);
  http.AddFile("ZRPELite.iso", swapped);
  TempDir source;
  testsupport::WriteFileBytes(source / "image", image);
  const std::string sha256 =
      testsupport::Run("sha256sum " + testsupport::ShellQuote(source / "image")).output.substr(0, 64);
  std::string xml = "<d><PEBoot sha256=\"" + sha256 + "\"><URL>u</URL><Hint>ZRPE.iso</Hint></PEBoot>" +
                    "<PELite sha256=\"" + sha256 + "\"><URL>u</URL><Hint>ZRPELite.iso</Hint></PELite></d>";
  GlobalConfig& config = GlobalConfig::Instance();
  ASSERT_TRUE(config.LoadDefaultXml(xml.data(), xml.size()));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  {
    SCOPED_TRACE("the bytes the configuration names");
    RecordingWizard::Step step = Download(config.GetResource(kResourcePEBoot), {http.Url("/ZRPE.iso")}, u"ZRPE.iso");
    EXPECT_TRUE(step.ok);
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "ZRPE.iso") == image);
    EXPECT_TRUE(Contains(window.TakeEvents(), "text:下载完成"));
  }
  {
    SCOPED_TRACE("other bytes");
    RecordingWizard::Step step =
        Download(config.GetResource(kResourcePELite), {http.Url("/ZRPELite.iso")}, u"ZRPELite.iso");
    EXPECT_FALSE(step.ok);
    EXPECT_NE(testsupport::Run("test -e " + testsupport::ShellQuote(downloads / "ZRPELite.iso")).exitCode, 0);
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:下载失败"));
    EXPECT_FALSE(Contains(events, "text:下载完成"));
    EXPECT_EQ(CountPrefix(events, "done:"), 1u);
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

TEST_F(DownloadSinkStory, APartialThatCannotBeContinuedDoesNotBlockTheFile) {
  // The server knows no ranges: a drop half-way leaves a partial and aria2's control file, which a
  // later download of the same name must not insist on continuing.
  HttpTestServer http;
  const std::string image = RandomBytes(2 << 20, 21);
  http.AddFile("a.iso", image);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[2];
  EXPECT_FALSE(Download(&keys[0], {http.Url("/drop/a.iso")}, u"a.iso").ok);
  RecordingWizard::Step step = Download(&keys[1], {http.Url("/a.iso")}, u"a.iso");
  EXPECT_TRUE(step.ok);
  EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "a.iso") == image);
  EXPECT_FALSE(Exists(downloads / "a.iso.aria2"));
  EXPECT_FALSE(Exists(Private("a.iso.aria2")));
  EXPECT_FALSE(Exists(Private("a.iso")));
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

TEST_F(DownloadSinkStory, SuccessOnlyForTheAnnouncedFileThisDownloadWrote) {
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 23);
  const std::string page = "<!DOCTYPE html><html><body>Error page</body></html>\n";  // 53 bytes, status 200
  http.AddFile("page.iso", page);
  http.AddFile(
      "xhtml.iso",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 "
      "Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n<html><body>Sign in</body></html>\n");
  http.AddFile("refresh.iso", "\n  <meta http-equiv=\"refresh\" content=\"0; url=/login\">\n");
  http.AddFile("old.iso", image);
  http.AddFile("gone.iso", image);
  // A file of that name and length from before, which the download must not take as its own.
  testsupport::WriteFileBytes(downloads / "old.iso", RandomBytes(image.size(), 24));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[3];
  for (const char* name : {"page.iso", "xhtml.iso", "refresh.iso"}) {
    SCOPED_TRACE(std::string("an HTML page with status 200 is not the file: ") + name);
    RecordingWizard::Step step = Download(&keys[0], {http.Url(std::string("/") + name)}, u"page.iso");
    EXPECT_FALSE(step.ok);
    EXPECT_FALSE(Exists(downloads / "page.iso"));
    EXPECT_FALSE(Exists(Private("")));
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:下载失败"));
    EXPECT_FALSE(Contains(events, "text:下载完成"));
  }
  {
    SCOPED_TRACE("a same-size older file is fetched anew");
    RecordingWizard::Step step = Download(&keys[1], {http.Url("/old.iso")}, u"old.iso");
    EXPECT_TRUE(step.ok);
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "old.iso") == image);
    window.TakeEvents();
  }
  {
    SCOPED_TRACE("a file that went away while it was written");
    RecordingWizard::Step step = Download(&keys[2], {http.Url("/slow/gone.iso")}, u"gone.iso", [&] {
      for (int i = 0; i < 300 && !Contains(window.Events(), "value:6"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(std::remove(Private("gone.iso").c_str()), 0);
      http.ReleaseSlow();
    });
    EXPECT_FALSE(step.ok);
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:下载失败"));
    EXPECT_FALSE(Contains(events, "text:下载完成"));
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The data folder may lie on a volume every local user can write. A link planted where the file goes,
// or in place of a folder on its way, must never lead root's writes to what it names: for a fresh
// download, for one that finds a partial to go on from, and for a cached file fetched again after it
// was swapped for a link.
TEST_F(DownloadSinkStory, ALinkOnTheWayNeverChangesItsTarget) {
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 41);
  http.AddFile("a.iso", image);
  TempDir victims;
  const std::string victimBytes = RandomBytes(image.size(), 42);
  // The data folder is downloads/d1/d2, set before the engine starts; the victims' folder holds a d2
  // of its own, so that a link in place of d1 still leads to a folder of that name.
  const std::string d1 = downloads / "d1", d2 = d1 + "/d2", file = d2 + "/a.iso";
  // Folders others may change: where only root could, a link root put there would be root's choice.
  const std::string open = "chmod 0777 " + ShellQuote(downloads.path()) + " " + ShellQuote(d1) + " " + ShellQuote(d2);
  ASSERT_EQ(testsupport::Run("mkdir -p " + ShellQuote(d2) + " && " + open).exitCode, 0);
  AppDataEnvironment deep{d2};
  SetEnvironment(&deep);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  const struct {
    const char* where;
    std::string link;
    std::string target;
  } plants[] = {
      {"the file, to a file", file, victims / "victim.txt"},
      {"the file, to a folder", file, victims / "folder"},
      {"the data folder", d2, victims / "d2"},
      {"a folder on the way", d1, victims.path()},
  };
  enum Kind { kFresh, kResumed, kCachedAgain };
  int keys[32];
  int k = 0;
  for (Kind kind : {kFresh, kResumed, kCachedAgain}) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(std::string(kind == kFresh     ? "fresh"
                               : kind == kResumed ? "resumed"
                                                  : "cached again") +
                   ": " + plant.where);
      testsupport::Run("rm -rf " + ShellQuote(d1) + " " + ShellQuote(victims.path()) + "/*");
      ASSERT_EQ(testsupport::Run("mkdir -p " + ShellQuote(d2) + " " + ShellQuote(victims / "d2") + " " +
                                 ShellQuote(victims / "folder") + " && " + open)
                    .exitCode,
                0);
      testsupport::WriteFileBytes(victims / "victim.txt", victimBytes);
      testsupport::WriteFileBytes(victims / "d2/a.iso", victimBytes);
      if (kind == kResumed) {
        // A server without ranges drops the connection half-way: a partial and aria2's control file stay.
        EXPECT_FALSE(Download(&keys[k++], {http.Url("/drop/a.iso")}, u"a.iso").ok);
        ASSERT_TRUE(Exists(Private("a.iso.aria2", d2)));
      } else if (kind == kCachedAgain) {
        ASSERT_TRUE(Download(&keys[k++], {http.Url("/a.iso")}, u"a.iso").ok);
        ASSERT_TRUE(testsupport::ReadFileBytes(file) == image);
      }
      window.TakeEvents();
      testsupport::Run("rm -rf " + ShellQuote(plant.link));
      ASSERT_EQ(testsupport::Run("ln -s " + ShellQuote(plant.target) + " " + ShellQuote(plant.link)).exitCode, 0);
      RecordingWizard::Step step = Download(&keys[k++], {http.Url("/range/a.iso")}, u"a.iso");
      EXPECT_FALSE(step.ok);
      EXPECT_TRUE(testsupport::ReadFileBytes(victims / "victim.txt") == victimBytes);
      EXPECT_TRUE(testsupport::ReadFileBytes(victims / "d2/a.iso") == victimBytes);
      EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(victims / "folder")).output, "");
      EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(victims.path()) + " | tr '\\n' ' '").output,
                "d2 folder victim.txt ");
      EXPECT_EQ(testsupport::Run("readlink " + ShellQuote(plant.link)).output, plant.target + "\n");
      std::vector<std::string> events = window.TakeEvents();
      // Refused before any request where the link is on the way to the data folder, with its own words.
      EXPECT_GE(CountPrefix(events, "text:下载失败"), 1u);
      EXPECT_FALSE(Contains(events, "text:下载完成"));
    }
  }
  {
    SCOPED_TRACE("with no link the same download is put in place");
    testsupport::Run("rm -rf " + ShellQuote(d1));
    ASSERT_EQ(testsupport::Run("mkdir -p " + ShellQuote(d2) + " && " + open).exitCode, 0);
    RecordingWizard::Step step = Download(&keys[k++], {http.Url("/range/a.iso")}, u"a.iso");
    EXPECT_TRUE(step.ok);
    EXPECT_EQ(step.path, ProgramPath(file));
    EXPECT_TRUE(testsupport::ReadFileBytes(file) == image);
    EXPECT_FALSE(Exists(Private("a.iso", d2)));
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
  SetEnvironment(&environment);
}

// A download that breaks off leaves a partial; the next try goes on from it only where the server
// still serves the version it was begun with, as its validator tells, and the same length. Anything
// else starts from byte 0: never a file of two versions called done, never a partial in the way.
TEST_F(DownloadSinkStory, APartialIsContinuedOnlyForTheSameVersion) {
  const std::string a = RandomBytes(2 << 20, 51);
  std::string b = RandomBytes(a.size(), 52);
  const std::string longer = a + RandomBytes(4096, 53);
  const std::string etag1 = "ETag: \"v1\"\r\n", etag2 = "ETag: \"v2\"\r\n";
  const std::string modified1 = "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
  const std::string modified2 = "Last-Modified: Tue, 15 Dec 2026 11:00:00 GMT\r\n";
  const struct {
    const char* what;
    const char* path;
    std::string firstHeaders, secondHeaders;
    const std::string* second;
    bool continues;
  } cases[] = {
      {"the same ETag", "/range/a.iso", etag1, etag1, &a, true},
      {"the same Last-Modified", "/range/a.iso", modified1, modified1, &a, true},
      {"another ETag, same length", "/range/a.iso", etag1, etag2, &b, false},
      {"another Last-Modified, same length", "/range/a.iso", modified1, modified2, &b, false},
      {"no validator", "/range/a.iso", "", "", &a, false},
      {"a weak ETag", "/range/a.iso", "ETag: W/\"v1\"\r\n", "ETag: W/\"v1\"\r\n", &a, false},
      {"the same ETag, 4 KiB longer", "/range/a.iso", etag1, etag1, &longer, false},
      {"no validator, 4 KiB longer, with ranges", "/range/a.iso", "", "", &longer, false},
      {"no validator, 4 KiB longer, without ranges", "/a.iso", "", "", &longer, false},
  };
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[2 * std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer http;
    http.AddFile("a.iso", a);
    http.SetHeaders("a.iso", c.firstHeaders);
    http.CutBodies(256 << 10);
    EXPECT_FALSE(Download(&keys[k++], {http.Url(c.path)}, u"a.iso").ok);
    ASSERT_TRUE(Exists(Private("a.iso.aria2")));
    http.CutBodies(0);
    http.AddFile("a.iso", *c.second);
    http.SetHeaders("a.iso", c.secondHeaders);
    const size_t firstRequests = http.RequestStarts().size();
    RecordingWizard::Step step = Download(&keys[k++], {http.Url(c.path)}, u"a.iso");
    EXPECT_TRUE(step.ok);
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "a.iso") == *c.second);
    const std::vector<uint64_t> starts = http.RequestStarts();
    const bool ranged = std::any_of(starts.begin() + static_cast<long>(firstRequests), starts.end(),
                                    [](uint64_t at) { return at > 0; });
    EXPECT_EQ(ranged, c.continues);
    EXPECT_FALSE(Exists(Private("a.iso")));
    EXPECT_FALSE(Exists(Private("a.iso.aria2")));
    window.TakeEvents();
    std::remove((downloads / "a.iso").c_str());
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The server's file changes to another of the same length while it is fetched: the first body
// breaks off at 4 MiB and every later request gets the new version. aria2c's range for the rest
// carries If-Range, so a server that honours it sends the whole new file, which aria2c will not join;
// one that ignores it is caught when the addresses are asked again at the end. Either way the
// download fails as changed and leaves nothing to continue from. While the servers are asked again
// the engine goes on answering: a slow server must not hold the other downloads and the orderly end.
TEST_F(DownloadSinkStory, AFileThatChangesWhileItIsFetchedIsNeverJoined) {
  const std::string a = RandomBytes(8 << 20, 61), b = RandomBytes(a.size(), 62);
  const std::string etagA = "ETag: \"A\"\r\n", etagB = "ETag: \"B\"\r\n";
  const std::string modifiedA = "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\n";
  const std::string modifiedB = "Last-Modified: Tue, 15 Dec 2026 11:00:00 GMT\r\n";
  const struct {
    const char* what;
    const char* path;
    std::string headersA, headersB;
    bool probe;  // the engine is asked while the servers' version is asked again
  } cases[] = {
      {"ETag", "/range/a.iso", etagA, etagB, true},
      {"Last-Modified", "/range/a.iso", modifiedA, modifiedB, false},
      {"both", "/range/a.iso", etagA + modifiedA, etagB + modifiedB, false},
      {"If-Range ignored", "/range/ifrangeignored/a.iso", etagA, etagB, true},
  };
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer http;
    http.AddFile("a.iso", a);
    http.SetHeaders("a.iso", c.headersA);
    http.CutBodies(4 << 20);
    http.SetNextVersion("a.iso", b, c.headersB);
    bool answeredWhileAsked = false;
    RecordingWizard::Step step = Download(&keys[k++], {http.Url(c.path)}, u"a.iso", [&] {
      if (!c.probe) return;
      // Once aria2c fetches, the first question is over: the next one is held for a while.
      for (int i = 0; i < 30000 && http.gets() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const int asked = http.heads();
      http.Delay(5000, 0);
      for (int i = 0; i < 30000 && http.heads() == asked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      RecordingCall probe([](int id) { return BuildTellStatusRequest(id, "sink-story-secret", "0000000000000001"); });
      answeredWhileAsked = SubmitAndWait(probe) == kRpcAnswered && CountPrefix(window.Events(), "done:") == 0;
    });
    EXPECT_EQ(answeredWhileAsked, c.probe);
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(DownloadFailureText(), kTextFileChangedOnServer);
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:下载失败,服务器上的文件在下载过程中已更改,请重新下载"));
    EXPECT_FALSE(Contains(events, "text:下载完成"));
    // The rest was asked for where the first body broke off.
    const std::vector<uint64_t> starts = http.RequestStarts();
    EXPECT_TRUE(std::find(starts.begin(), starts.end(), uint64_t{4} << 20) != starts.end());
    EXPECT_FALSE(Exists(downloads / "a.iso"));
    EXPECT_FALSE(Exists(Private("a.iso")));
    EXPECT_FALSE(Exists(Private("a.iso.aria2")));
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// A mirror that serves another version of the file is never given to aria2c, which would fetch
// pieces of a large file from every address it has and join them.
TEST_F(DownloadSinkStory, MirrorsOfAnotherVersionAreLeftOut) {
  const std::string a = RandomBytes(48 << 20, 63), b = RandomBytes(a.size(), 64);
  HttpTestServer first, second;
  first.AddFile("m.iso", a);
  first.SetHeaders("m.iso", "ETag: \"A\"\r\n");
  second.AddFile("m.iso", b);
  second.SetHeaders("m.iso", "ETag: \"B\"\r\n");
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int key;
  RecordingWizard::Step step = Download(&key, {first.Url("/range/m.iso"), second.Url("/range/m.iso")}, u"m.iso");
  EXPECT_TRUE(step.ok);
  EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "m.iso") == a);
  EXPECT_EQ(second.gets(), 0);
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// A server that takes its time for the question of the version and again for aria2c's request is not
// silent: its bound for a first answer counts from the request that should bring it.
TEST_F(DownloadSinkStory, TheFirstAnswerIsAwaitedFromTheRequestThatShouldBringIt) {
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 65);
  http.AddFile("late.iso", image);
  http.SetHeaders("late.iso", "ETag: \"L\"\r\n");
  http.Delay(10000, 25000);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int key;
  RecordingWizard::Step step = Download(&key, {http.Url("/late.iso")}, u"late.iso");
  EXPECT_TRUE(step.ok);
  EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "late.iso") == image);
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// What a server sends for an image it does not have: a type that says page or JSON is refused before
// anything is fetched; a body that is empty or text is not the image whatever its type says. A
// server's unknown kinds come as text/plain: that type alone refuses nothing.
TEST_F(DownloadSinkStory, APageTextOrJsonAnswerIsNotTheImage) {
  const std::string notice = "The file you requested is not available on this server!!\n";  // 57 bytes
  const std::string json = "{\"code\":404,\"msg\":\"gone\"}\n";                             // 26 bytes
  const std::string image = RandomBytes(1 << 20, 66);
  ASSERT_EQ(notice.size(), 57u);
  ASSERT_EQ(json.size(), 26u);
  const struct {
    const char* what;
    const std::string* body;
    const char* type;
    bool fetched;
    bool ok;
  } cases[] = {
      {"text as text/html", &notice, "text/html; charset=utf-8", false, false},
      {"JSON as text/html", &json, "text/html", false, false},
      {"JSON as application/json", &json, "application/json", false, false},
      {"an image as XHTML", &image, "application/xhtml+xml", false, false},
      {"text as text/plain", &notice, "text/plain", true, false},
      {"JSON as octet-stream", &json, "application/octet-stream", true, false},
      {"nothing", nullptr, "application/octet-stream", true, false},
      {"an image as text/plain", &image, "text/plain", true, true},
  };
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer http;
    http.AddFile("x.iso", c.body ? *c.body : std::string());
    http.SetType("x.iso", c.type);
    RecordingWizard::Step step = Download(&keys[k++], {http.Url("/x.iso")}, u"x.iso");
    EXPECT_EQ(step.ok, c.ok);
    EXPECT_EQ(http.gets() > 0, c.fetched);
    EXPECT_EQ(Exists(downloads / "x.iso"), c.ok);
    EXPECT_FALSE(Exists(Private("x.iso")));
    std::vector<std::string> events = window.TakeEvents();
    if (!c.fetched) {
      // The page ends on what came back, not on the server still being reached.
      EXPECT_EQ(DownloadFailureText(), kTextServerSentPage);
      auto lastText =
          std::find_if(events.rbegin(), events.rend(), [](const std::string& e) { return e.rfind("text:", 0) == 0; });
      ASSERT_NE(lastText, events.rend());
      EXPECT_EQ(*lastText, "text:下载失败,服务器返回的是网页或服务的回复,而不是文件");
      EXPECT_FALSE(Exists(Private("")));
    }
    std::remove((downloads / "x.iso").c_str());
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// A server that takes the request and never answers, or a listener that never takes the connection:
// the download ends within its bound for a first answer, and the page says meanwhile that the server
// is being reached.
TEST_F(DownloadSinkStory, ASilentServerEndsTheDownloadInTime) {
  HttpTestServer http;
  http.AddFile("s.iso", RandomBytes(1 << 20, 55));
  int port = 0;
  const int deaf = testsupport::ListenOnLoopback(0, &port);
  ASSERT_GE(deaf, 0);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"answers nothing", http.Url("/silent/s.iso")},
      {"never accepts", "http://127.0.0.1:" + std::to_string(port) + "/s.iso"},
  };
  int keys[2];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    int connectionsAtReaching = -1;
    RecordingWizard::Step step = Download(&keys[k++], {c.url}, u"s.iso", [&] {
      for (int i = 0; i < 800 && !Contains(window.Events(), "text:正在连接服务器 ..."); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      connectionsAtReaching = http.connections();
    });
    // The page says so from the first question on, not only once aria2c asks too.
    if (c.url == http.Url("/silent/s.iso")) {
      EXPECT_LE(connectionsAtReaching, 1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: ended after %.1f s\n", c.what, seconds);
    EXPECT_FALSE(step.ok);
    // The bound, with room for a loaded machine.
    EXPECT_LT(seconds, Aria2RPCProgressHelper::kFirstAnswerWaitMs / 1000.0 + 15);
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:正在连接服务器 ..."));
    auto lastText =
        std::find_if(events.rbegin(), events.rend(), [](const std::string& e) { return e.rfind("text:", 0) == 0; });
    ASSERT_NE(lastText, events.rend());
    EXPECT_EQ(*lastText, "text:下载失败");
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
  close(deaf);
}

TEST_F(DownloadSinkStory, ATricklingServerEndsTheDownload) {
  // Below the lowest speed (1 KiB/s), or nothing at all after the first 64 KiB: aria2 ends the
  // connection after its ten seconds of start-up time, not after minutes.
  HttpTestServer http;
  http.AddFile("t.iso", RandomBytes(1 << 20, 25));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[2];
  const char* paths[] = {"/trickle/t.iso", "/slow/t.iso"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    const auto start = std::chrono::steady_clock::now();
    RecordingWizard::Step step = Download(&keys[i], {http.Url(paths[i])}, u"t.iso");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s ended after %.1f s\n", paths[i], seconds);
    EXPECT_FALSE(step.ok);
    // About ten seconds, with room for a loaded machine; far below the minutes it took before.
    EXPECT_LT(seconds, 25.0);
    EXPECT_TRUE(Contains(window.TakeEvents(), "text:下载失败"));
  }
  window.StopUiThread();
  http.ReleaseSlow();
}

TEST_F(DownloadSinkStory, AFullVolumeIsToldAndItsPartialRemoved) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir small;
  testsupport::MountGuard mount("mount -t tmpfs -o size=1m,mode=0755 zz-downloads " + ShellQuote(small.path()),
                                small.path());
  ASSERT_TRUE(mount.ok()) << mount.output();
  AppDataEnvironment smallEnvironment{small.path()};
  SetEnvironment(&smallEnvironment);
  HttpTestServer http;
  http.AddFile("big.iso", RandomBytes(4 << 20, 26));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int key;
  RecordingWizard::Step step = Download(&key, {http.Url("/big.iso")}, u"big.iso");
  EXPECT_FALSE(step.ok);
  EXPECT_EQ(DownloadFailureText(), kTextVolumeFull);
  EXPECT_TRUE(Contains(window.TakeEvents(), "text:下载失败,数据目录所在的磁盘空间不足"));
  EXPECT_FALSE(Exists(small / "big.iso"));
  EXPECT_FALSE(Exists(small / "big.iso.aria2"));
  EXPECT_FALSE(Exists(Private("big.iso", small.path())));
  EXPECT_FALSE(Exists(Private("big.iso.aria2", small.path())));
  EXPECT_FALSE(Exists(Private("big.iso.version", small.path())));
  window.StopUiThread();
  // aria2c leaves the volume before it is unmounted.
  Aria2Service::DestroyInstance();
  SetEnvironment(&environment);
}

TEST_F(DownloadSinkStory, AnEngineThatDiesShowsTheFailure) {
  // A dead aria2c is started again and no longer knows the download; one that cannot be started again
  // (its program file was taken away, as a temporary-folder cleaner or a virus scanner does) never
  // answers, and the download ends after the longest wait for an answer.
  Aria2Service::Options options;
  options.requestTimeoutMs = 15000;  // well beyond the time aria2c takes to start again
  Aria2Service::SetOptions(options);
  HttpTestServer http;
  http.AddFile("d.iso", RandomBytes(1 << 20, 27));
  Aria2Service* service = Aria2Service::Instance();
  ASSERT_NE(service, nullptr);
  window.StartUiThread();
  const struct {
    const char* what;
    bool programGone;
    const char* logged;
  } cases[] = {
      {"started again", false, "aria2c no longer knows it"},
      {"cannot be started again", true, "aria2c has not answered for"},
  };
  int keys[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(WaitConnected());
    RecordingWizard::Step step = Download(&keys[i], {http.Url("/slow/d.iso")}, u"d.iso", [&] {
      for (int n = 0; n < 300 && !Contains(window.Events(), "value:6"); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int pid = service->aria2cProcessId();
      ASSERT_GT(pid, 0);
      if (cases[i].programGone) {
        const std::string program = testsupport::Run("readlink /proc/" + std::to_string(pid) + "/exe").output;
        ASSERT_EQ(std::remove(program.substr(0, program.find('\n')).c_str()), 0) << program;
      }
      kill(pid, SIGKILL);
    });
    EXPECT_FALSE(step.ok);
    std::vector<std::string> events = window.TakeEvents();
    ASSERT_FALSE(events.empty());
    // The page's last words are the failure, not the speed of a download that is over.
    auto lastText =
        std::find_if(events.rbegin(), events.rend(), [](const std::string& e) { return e.rfind("text:", 0) == 0; });
    ASSERT_NE(lastText, events.rend());
    EXPECT_EQ(*lastText, "text:下载失败");
    EXPECT_TRUE(Contains(events, "value:100"));
    EXPECT_EQ(CountPrefix(events, "done:"), 1u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.rfind("Download of d.iso failed", 0) == 0 && l.find(cases[i].logged) != l.npos;
                            }),
              1);
    // The engine's own trouble is said once, not at every retry.
    EXPECT_EQ(log.Count("Aria2Service: aria2c ended at once"), i);
  }
  window.StopUiThread();
  EXPECT_EQ(window.FilterCount(), 0u);
  EXPECT_EQ(window.StrayDone(), 0);
  http.ReleaseSlow();
}

// The file is written on the data folder's own volume and renamed into place: no second copy, no room
// taken on the state folder's volume; the page says the file is checked, and the engine goes on
// answering meanwhile, as its thread does no file work.
TEST_F(DownloadSinkStory, ADownloadIsWrittenOnTheDataFoldersVolumeAndRenamedIntoPlace) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir dataVolume, stateVolume;
  testsupport::MountGuard dataMount("mount -t tmpfs -o size=48m,mode=0755 zz-data " + ShellQuote(dataVolume.path()),
                                    dataVolume.path());
  ASSERT_TRUE(dataMount.ok()) << dataMount.output();
  testsupport::MountGuard stateMount("mount -t tmpfs -o size=2m,mode=0700 zz-state " + ShellQuote(stateVolume.path()),
                                     stateVolume.path());
  ASSERT_TRUE(stateMount.ok()) << stateMount.output();
  platform::SetStateFolderHostPath(stateVolume.path());
  AppDataEnvironment onVolume{dataVolume.path()};
  SetEnvironment(&onVolume);
  HttpTestServer http;
  const std::string image = RandomBytes(32 << 20, 61);
  http.AddFile("big.iso", image);
  // A configured SHA-256: the check reads the whole file.
  TempDir source;
  testsupport::WriteFileBytes(source / "image", image);
  const std::string sha256 = testsupport::Run("sha256sum " + ShellQuote(source / "image")).output.substr(0, 64);
  // A resource no other story loads: the first definition of a resource stays.
  const std::string xml =
      "<d><DriverGenius sha256=\"" + sha256 + "\"><URL>u</URL><Hint>big.iso</Hint></DriverGenius></d>";
  GlobalConfig& config = GlobalConfig::Instance();
  ASSERT_TRUE(config.LoadDefaultXml(xml.data(), xml.size()));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  bool answeredWhileChecked = false;
  RecordingWizard::Step step =
      Download(config.GetResource(kResourceDriverGenius), {http.Url("/big.iso")}, u"big.iso", [&] {
        for (int i = 0; i < 60000 && !Contains(window.Events(), "text:正在检查磁盘完整性 ..."); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        RecordingCall probe([](int id) { return BuildTellStatusRequest(id, "sink-story-secret", "0000000000000001"); });
        answeredWhileChecked = SubmitAndWait(probe) == kRpcAnswered && CountPrefix(window.Events(), "done:") == 0;
      });
  EXPECT_TRUE(step.ok);
  EXPECT_TRUE(answeredWhileChecked);
  EXPECT_TRUE(testsupport::ReadFileBytes(dataVolume / "big.iso") == image);
  EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(dataVolume.path()) + " | tr '\\n' ' '").output, "big.iso ");
  const std::string used =
      testsupport::Run("df --output=used -k " + ShellQuote(stateVolume.path()) + " | tail -1").output;
  EXPECT_LT(std::stoi(used), 1024) << used;
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
  // aria2c leaves the volumes before they are unmounted.
  Aria2Service::DestroyInstance();
  SetEnvironment(&environment);
  platform::SetStateFolderHostPath(state.path());
}

// Where others may change the data folder, aria2c writes as nobody (no sudo user here), so a link
// planted in its partial folder can only lead it where nobody may write; root places the file only
// when it is the one checked.
TEST_F(DownloadSinkStory, WhereOthersMayChangeTheDataFolderAria2cRunsWithoutRoot) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "runs aria2c as another user only as root";
  const char* sudoUid = std::getenv("SUDO_UID");
  const std::string savedSudoUid = sudoUid ? sudoUid : "";
  unsetenv("SUDO_UID");
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string open = top / "open";
  ASSERT_EQ(testsupport::Run("mkdir -m 0777 " + ShellQuote(open)).exitCode, 0);
  const testsupport::CommandResult reach =
      testsupport::Run("setpriv --reuid=65534 --regid=65534 --clear-groups -- test -w " + ShellQuote(open));
  ASSERT_EQ(reach.exitCode, 0) << "user 65534 cannot write " << open << " (the folders above it must be open to all)"
                               << reach.output;
  const std::string victim = top / "victim.txt", victimBytes = RandomBytes(1 << 20, 72);
  testsupport::WriteFileBytes(victim, victimBytes);
  AppDataEnvironment openEnvironment{open};
  SetEnvironment(&openEnvironment);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[2];
  {
    SCOPED_TRACE("aria2c writes as nobody; the file is put in place as root's");
    HttpTestServer http;
    const std::string image = RandomBytes(1 << 20, 71);
    http.AddFile("a.iso", image);
    std::string status;
    struct stat folder = {};
    RecordingWizard::Step step = Download(&keys[0], {http.Url("/slow/a.iso")}, u"a.iso", [&] {
      for (int i = 0; i < 300 && !Contains(window.Events(), "value:6"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int pid = Aria2Service::Instance()->aria2cProcessId();
      status = testsupport::Run("grep ^Uid: /proc/" + std::to_string(pid) + "/status").output;
      EXPECT_EQ(lstat(Private("", open).c_str(), &folder), 0);
      http.ReleaseSlow();
    });
    EXPECT_TRUE(step.ok);
    EXPECT_EQ(status, "Uid:\t65534\t65534\t65534\t65534\n");
    EXPECT_TRUE(testsupport::ReadFileBytes(open + "/a.iso") == image);
    struct stat st;
    ASSERT_EQ(lstat((open + "/a.iso").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(folder.st_uid, 65534u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // Emptied, it goes.
    EXPECT_FALSE(Exists(Private("", open)));
    window.TakeEvents();
  }
  {
    SCOPED_TRACE("a partial swapped for a link to root's file");
    HttpTestServer http;
    http.AddFile("b.iso", RandomBytes(1 << 20, 73));
    RecordingWizard::Step step = Download(&keys[1], {http.Url("/slow/b.iso")}, u"b.iso", [&] {
      for (int i = 0; i < 300 && !Contains(window.Events(), "value:6"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(testsupport::Run("rm " + ShellQuote(Private("b.iso", open)) + " && ln -s " + ShellQuote(victim) + " " +
                                 ShellQuote(Private("b.iso", open)))
                    .exitCode,
                0);
      http.ReleaseSlow();
    });
    EXPECT_FALSE(step.ok);
    EXPECT_TRUE(testsupport::ReadFileBytes(victim) == victimBytes);
    EXPECT_FALSE(Exists(open + "/b.iso"));
    EXPECT_FALSE(Exists(Private("", open)));
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
  Aria2Service::DestroyInstance();
  SetEnvironment(&environment);
  if (sudoUid) setenv("SUDO_UID", savedSudoUid.c_str(), 1);
}

// A data folder reached through a link is taken where only root can change that link; elsewhere the
// download is refused before any request, with its reason.
TEST_F(DownloadSinkStory, ADataFolderThroughALinkIsTakenOnlyWhereOnlyRootCanChangeIt) {
  const struct {
    const char* what;
    mode_t linkFolderMode;
    bool taken;
  } cases[] = {
      {"a link in folders only root can change", 0755, true},
      {"a link in a folder others may change", 0777, false},
  };
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[2];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    const std::string disk = top / "disk", links = top / "links", link = links + "/data";
    ASSERT_EQ(testsupport::Run("mkdir " + ShellQuote(disk) + " " + ShellQuote(links) + " && ln -s " + ShellQuote(disk) +
                               " " + ShellQuote(link))
                  .exitCode,
              0);
    ASSERT_EQ(chmod(links.c_str(), c.linkFolderMode), 0);
    AppDataEnvironment linked{link};
    SetEnvironment(&linked);
    HttpTestServer http;
    const std::string image = RandomBytes(1 << 20, 81);
    http.AddFile("a.iso", image);
    auto refusals = [&] {
      const std::vector<std::string> lines = log.lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the data folder cannot take it: it is reached through a link") != std::string::npos;
      });
    };
    const auto refusedBefore = refusals();
    RecordingWizard::Step step = Download(&keys[k++], {http.Url("/a.iso")}, u"a.iso");
    EXPECT_EQ(step.ok, c.taken);
    if (c.taken) {
      EXPECT_TRUE(testsupport::ReadFileBytes(disk + "/a.iso") == image);
    } else {
      EXPECT_EQ(http.connections(), 0);
      EXPECT_FALSE(Exists(disk + "/a.iso"));
      EXPECT_EQ(refusals(), refusedBefore + 1);
      EXPECT_EQ(DownloadFailureText(), kTextDataFolderUnfit);
    }
    window.TakeEvents();
    SetEnvironment(&environment);
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// An orderly end while the file is fetched leaves only the partial folder, which the next run goes on
// from; one while it is checked leaves the checked file there, which the next run places without
// fetching it again.
TEST_F(DownloadSinkStory, AnEndAtAnyMomentLeavesNoStrayFileAndCostsNoSecondDownload) {
  Aria2Service::Options options;
  options.requestTimeoutMs = 3000;  // the sink hears soon that the ended engine is gone
  Aria2Service::SetOptions(options);
  HttpTestServer http;
  const std::string image = RandomBytes(2 << 20, 91);
  http.AddFile("a.iso", image);
  http.AddFile("c.iso", image);
  http.SetHeaders("a.iso", "ETag: \"a1\"\r\n");
  http.SetHeaders("c.iso", "ETag: \"c1\"\r\n");
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[4];
  {
    SCOPED_TRACE("an end while the file is fetched");
    RecordingWizard::Step step = Download(&keys[0], {http.Url("/range/slow/a.iso")}, u"a.iso", [&] {
      for (int i = 0; i < 300 && !Contains(window.Events(), "value:3"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Aria2Service::Shutdown();
      Aria2Service::AwaitEngineEnd();
    });
    EXPECT_FALSE(step.ok);
    Aria2Service::DestroyInstance();
    EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(downloads.path())).output, ".zizorozav-partial\n");
    EXPECT_TRUE(Exists(Private("a.iso.aria2")));
    http.ReleaseSlow();
    ASSERT_NE(Aria2Service::Instance(), nullptr);
    ASSERT_TRUE(WaitConnected());
    const size_t before = http.RequestStarts().size();
    step = Download(&keys[1], {http.Url("/range/slow/a.iso")}, u"a.iso");
    EXPECT_TRUE(step.ok);
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "a.iso") == image);
    const std::vector<uint64_t> starts = http.RequestStarts();
    EXPECT_TRUE(
        std::any_of(starts.begin() + static_cast<long>(before), starts.end(), [](uint64_t at) { return at > 0; }));
    window.TakeEvents();
  }
  {
    SCOPED_TRACE("an end while the file is checked");
    http.CutBodies(256 << 10);
    EXPECT_FALSE(Download(&keys[2], {http.Url("/range/c.iso")}, u"c.iso").ok);
    http.CutBodies(0);
    // What an end in the middle of the check leaves: the whole file under its checking name, and the
    // record of its version.
    ASSERT_TRUE(Exists(Private("c.iso.version")));
    std::remove(Private("c.iso").c_str());
    std::remove(Private("c.iso.aria2").c_str());
    testsupport::WriteFileBytes(Private("c.iso.done"), image);
    const uint64_t sent = http.BytesSent();
    RecordingWizard::Step step = Download(&keys[3], {http.Url("/range/c.iso")}, u"c.iso");
    EXPECT_TRUE(step.ok);
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "c.iso") == image);
    EXPECT_EQ(http.BytesSent(), sent);
  }
  EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(downloads.path()) + " | tr '\\n' ' '").output, "a.iso c.iso ");
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The download's own account (nobody here: no sudo user) plays the attacker. It may do anything that
// account can: read the secret of the aria2c that runs as it (from that aria2c's descriptors), drive
// that aria2c over RPC, rename what it owns. Root must act on nothing it chose.
class DownloadAccountAttack : public DownloadSinkStory {
 protected:
  void SetUp() override {
    DownloadSinkStory::SetUp();
    if (IsSkipped()) return;
    if (!testsupport::IsRoot()) GTEST_SKIP() << "runs aria2c as another user only as root";
    if (!testsupport::HaveTool("curl") || !testsupport::HaveTool("setpriv")) GTEST_SKIP() << "needs curl and setpriv";
    if (const char* sudoUid = std::getenv("SUDO_UID")) savedSudoUid_ = sudoUid;
    unsetenv("SUDO_UID");
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(
        testsupport::Run("mkdir -m 0777 " + ShellQuote(open) + " && mkdir -m 0700 " + ShellQuote(rootOnly)).exitCode,
        0);
    SetEnvironment(&openEnvironment);
  }
  void TearDown() override {
    window.StopUiThread();
    Aria2Service::DestroyInstance();
    SetEnvironment(&environment);
    if (!savedSudoUid_.empty()) setenv("SUDO_UID", savedSudoUid_.c_str(), 1);
    DownloadSinkStory::TearDown();
  }
  // Runs a shell script as nobody.
  static testsupport::CommandResult AsNobody(const std::string& script) {
    return testsupport::Run("setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c " + ShellQuote(script));
  }
  // The start of an attacker's script: `rpc METHOD ',PARAMS'` posts to aria2c at `port` with `secret`.
  static std::string RpcScript(const std::string& secret, const std::string& port) {
    return "secret=" + secret + "; port=" + port +
           "\nrpc() { curl -s --max-time 10 -d \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":1,\\\"method\\\":\\\"$1\\\","
           "\\\"params\\\":[\\\"token:$secret\\\"$2]}\" \"http://127.0.0.1:$port/jsonrpc\"; }\n";
  }
  // The start of a script that learns the secret and port of the aria2c that runs as that account.
  static std::string LearnScript(int pid) {
    return "conf=$(cat /proc/" + std::to_string(pid) +
           "/fd/4) || exit 3\n"
           "secret=$(printf '%s\\n' \"$conf\" | sed -n 's/^rpc-secret=//p')\n"
           "port=$(printf '%s\\n' \"$conf\" | sed -n 's/^rpc-listen-port=//p')\n" +
           RpcScript("$secret", "$port");
  }
  void WaitForShare(const std::string& value) {
    for (int i = 0; i < 600 && !Contains(window.Events(), value); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Mode, owner and bytes of a file, or "" when there is none.
  static std::string Describe(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "";
    char line[64];
    std::snprintf(line, sizeof line, "%o %u:%u ", st.st_mode & 07777, st.st_uid, st.st_gid);
    return line + testsupport::ReadFileBytes(path);
  }
  // Writes `bytes` to `path` as a file of root's that only root may read.
  static void WriteRootsPrivateFile(const std::string& path, const std::string& bytes) {
    testsupport::WriteFileBytes(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  // The account owns the data folder, as the sudo user owns a folder of their home.
  void GiveTheAccountTheDataFolder() {
    ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  }
  // The names, modes, owners, times and digests of what `folder` holds (`ls` options say which names).
  static std::string FolderState(const std::string& folder, const std::string& ls) {
    return testsupport::Run("cd " + ShellQuote(folder) + " && ls " + ls + " --time-style=+ && md5sum *").output;
  }

  TempDir top;
  const std::string open = top / "open";           // a data folder every user may change
  const std::string rootOnly = top / "root-only";  // root's own: 0700
  AppDataEnvironment openEnvironment{open};
  const std::string partial = open + "/.zizorozav-partial";  // where aria2c writes the data folder's downloads

 private:
  std::string savedSudoUid_;
};

// With the secret of the aria2c that runs as it, the account swaps the download for one of its own under
// the same GID: a dry run "into" a file of root's, under that file's name or the download's. aria2c
// then reports that file as the download's; root must neither check, move, make 0644 nor delete it.
TEST_F(DownloadAccountAttack, ADownloadSwappedForARootFileLeavesThatFileAsItWas) {
  const std::string image = RandomBytes(1 << 20, 101);
  const struct {
    const char* what;
    const char* victimName;
    size_t victimLength;  // the download's length: the file passes every check a download gets
  } cases[] = {
      {"a file of another length (deleted as a failed download)", "secret.bin", (1 << 20) + 7},
      {"a file of the download's length (moved into the data folder)", "secret.bin", 1 << 20},
      {"a file under the download's own name", "a.iso", 1 << 20},
  };
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer http;
    http.AddFile("a.iso", image);
    const std::string victim = rootOnly + "/" + c.victimName;
    ASSERT_NO_FATAL_FAILURE(WriteRootsPrivateFile(victim, RandomBytes(c.victimLength, 102)));
    const std::string before = Describe(victim);
    testsupport::CommandResult attack;
    RecordingWizard::Step step = Download(&keys[k++], {http.Url("/slow/a.iso")}, u"a.iso", [&] {
      WaitForShare("value:6");
      // No status question while the swap is made: the sink sees only its outcome.
      window.HoldTicks(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      const int pid = Aria2Service::Instance()->aria2cProcessId();
      attack = AsNobody(LearnScript(pid) +
                        "gid=$(rpc aria2.tellActive | grep -o '\"gid\":\"[0-9a-f]*\"' | head -1 | cut -d'\"' -f4)\n"
                        "[ -n \"$gid\" ] || exit 4\n"
                        "rpc aria2.forceRemove \",\\\"$gid\\\"\" >/dev/null\n"
                        "i=0; until rpc aria2.removeDownloadResult \",\\\"$gid\\\"\" | grep -q '\"OK\"'; do\n"
                        "  i=$((i+1)); [ $i -lt 100 ] || exit 5; sleep 0.05; done\n"
                        "rpc aria2.addUri \",[\\\"" +
                        http.Url("/a.iso") + "\\\"],{\\\"gid\\\":\\\"$gid\\\",\\\"dir\\\":\\\"" + rootOnly +
                        "\\\",\\\"out\\\":\\\"" + c.victimName +
                        "\\\",\\\"dry-run\\\":\\\"true\\\",\\\"allow-overwrite\\\":\\\"true\\\"}\" >/dev/null\n"
                        "i=0; until rpc aria2.tellStatus \",\\\"$gid\\\"\" | grep -q '\"status\":\"complete\"'; do\n"
                        "  i=$((i+1)); [ $i -lt 200 ] || exit 6; sleep 0.05; done\n"
                        "rpc aria2.tellStatus \",\\\"$gid\\\"\"\n");
      window.HoldTicks(false);
      http.ReleaseSlow();
    });
    // The swap took: aria2c calls the download complete as root's file.
    ASSERT_EQ(attack.exitCode, 0) << attack.output;
    std::string escaped;  // JSON writes "/" as "\/"
    for (char ch : victim) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
    EXPECT_NE(attack.output.find("\"path\":\"" + escaped + "\""), std::string::npos) << attack.output;
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(step.path, ProgramPath(open + "/a.iso"));
    EXPECT_EQ(Describe(victim), before);
    EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(rootOnly)).output, std::string(c.victimName) + "\n");
    EXPECT_FALSE(Exists(open + "/" + c.victimName));
    EXPECT_FALSE(Exists(open + "/a.iso"));
    std::vector<std::string> events = window.TakeEvents();
    EXPECT_TRUE(Contains(events, "text:下载失败"));
    EXPECT_FALSE(Contains(events, "text:下载完成"));
    std::remove(victim.c_str());
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The account learns the secret of the aria2c that runs as it; a later download into a folder only root
// can change has aria2c started again as root in the same run. That aria2c refuses the learnt secret: it
// writes nothing into a folder of root's.
TEST_F(DownloadAccountAttack, ASecretLearntFromTheAccountsAria2cDoesNotDriveRootsAria2c) {
  // No setting: the secret is the program's own choice.
  ASSERT_TRUE(platform::SettingsStore::DeleteValue(u"Software\\YRV", u"RpcSecret"));
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 103);
  http.AddFile("a.iso", image);
  HttpTestServer second;  // slow until released, again
  second.AddFile("b.iso", image);
  second.AddFile("planted", "planted by the account\n");
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  window.StartUiThread();
  int keys[2];
  testsupport::CommandResult learnt;
  RecordingWizard::Step step = Download(&keys[0], {http.Url("/slow/a.iso")}, u"a.iso", [&] {
    WaitForShare("value:6");
    learnt = AsNobody(LearnScript(Aria2Service::Instance()->aria2cProcessId()) +
                      "rpc aria2.getVersion | grep -q '\"result\"' || exit 4\necho \"$secret\"\n");
    http.ReleaseSlow();
  });
  EXPECT_TRUE(step.ok);
  ASSERT_EQ(learnt.exitCode, 0) << learnt.output;
  const std::string secret = learnt.output.substr(0, learnt.output.find('\n'));
  ASSERT_FALSE(secret.empty());
  // The data folder of the fixture is root's alone: aria2c runs as root for it.
  SetEnvironment(&environment);
  window.TakeEvents();
  testsupport::CommandResult driven;
  step = Download(&keys[1], {second.Url("/slow/b.iso")}, u"b.iso", [&] {
    WaitForShare("value:6");
    const int pid = Aria2Service::Instance()->aria2cProcessId();
    EXPECT_EQ(testsupport::Run("grep ^Uid: /proc/" + std::to_string(pid) + "/status").output, "Uid:\t0\t0\t0\t0\n");
    driven = AsNobody(RpcScript(secret, std::to_string(Aria2Service::Instance()->port())) +
                      "rpc aria2.addUri \",[\\\"" + second.Url("/planted") + "\\\"],{\\\"dir\\\":\\\"" + rootOnly +
                      "\\\",\\\"out\\\":\\\"planted\\\"}\"\nsleep 1\n");
    second.ReleaseSlow();
  });
  EXPECT_TRUE(step.ok);
  EXPECT_EQ(driven.output.find("\"result\""), std::string::npos) << driven.output;
  EXPECT_NE(driven.output.find("Unauthorized"), std::string::npos) << driven.output;
  EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(rootOnly)).output, "");
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The data folder's owner swaps the partial folder for a link to a folder of root's, while the file is
// fetched or while the servers are asked for its version. Root's files there (of the same names as the
// download's) stay as they were, and nothing is made there.
TEST_F(DownloadAccountAttack, APartialFolderSwappedForALinkChangesNothingWhereItPoints) {
  ASSERT_NO_FATAL_FAILURE(GiveTheAccountTheDataFolder());
  const std::string swap = "mv " + ShellQuote(partial) + " " + ShellQuote(open + "/moved") + " && ln -s " +
                           ShellQuote(rootOnly) + " " + ShellQuote(partial);
  const std::string image = RandomBytes(1 << 20, 104);
  const char* const names[] = {"a.iso", "a.iso.aria2", "a.iso.done", "a.iso.version"};
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  window.StartUiThread();
  const struct {
    const char* what;
    bool duringQuestion;
  } cases[] = {{"while the file is fetched", false}, {"while the servers are asked for its version", true}};
  int keys[std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::Run("rm -rf " + ShellQuote(partial) + " " + ShellQuote(open + "/moved") + " " +
                     ShellQuote(open + "/a.iso"));
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(WriteRootsPrivateFile(rootOnly + "/" + names[i], RandomBytes(4096, 105 + i)));
    }
    const std::string before = FolderState(rootOnly, "-l");
    HttpTestServer http;
    http.AddFile("a.iso", image);
    http.SetHeaders("a.iso", "ETag: \"v1\"\r\n");
    if (c.duringQuestion) http.Delay(5000, 0);
    testsupport::CommandResult swapped;
    bool inTime = false;
    RecordingWizard::Step step =
        Download(&keys[k++], {http.Url(c.duringQuestion ? "/a.iso" : "/slow/a.iso")}, u"a.iso", [&] {
          if (c.duringQuestion) {
            for (int i = 0; i < 3000 && http.heads() == 0; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          } else {
            WaitForShare("value:6");
          }
          swapped = AsNobody(swap);
          // Before the answer came (no GET yet), or before the file was whole.
          inTime = c.duringQuestion ? http.gets() == 0 : !Contains(window.Events(), "text:正在检查磁盘完整性 ...");
          http.ReleaseSlow();
        });
    ASSERT_EQ(swapped.exitCode, 0) << swapped.output;
    EXPECT_TRUE(inTime);
    EXPECT_EQ(FolderState(rootOnly, "-l"), before);
    // What was fetched is the download's, wherever it ended.
    if (step.ok) {
      EXPECT_TRUE(testsupport::ReadFileBytes(open + "/a.iso") == image);
    }
    window.TakeEvents();
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The account owns the data folder (as the sudo user owns a folder of their home), where files of root's
// may lie (left by a command run through sudo). It may rename such a file, however private, into its
// partial folder: in place of the file aria2c wrote, or as the checked file of an earlier run with a
// version record to match. Root makes a file root's and 0644 only when its writer made it: the file of
// root's stays 0600 and never becomes the download.
TEST_F(DownloadAccountAttack, AFileOfRootsRenamedIntoThePartialFolderIsNeverMadeReadable) {
  ASSERT_NO_FATAL_FAILURE(GiveTheAccountTheDataFolder());
  const std::string image = RandomBytes(1 << 20, 121);
  // A key of root's: binary, of the download's length, so it passes every check a download gets.
  const std::string secret = RandomBytes(image.size(), 122);
  const std::string victim = open + "/root-key.bin";
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  window.StartUiThread();
  const struct {
    const char* what;
    bool asEarlierRun;
  } cases[] = {{"in place of the file aria2c wrote", false}, {"as the checked file of an earlier run", true}};
  int keys[std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::Run("rm -rf " + ShellQuote(partial) + " " + ShellQuote(open + "/a.iso"));
    ASSERT_NO_FATAL_FAILURE(WriteRootsPrivateFile(victim, secret));
    HttpTestServer http;
    http.AddFile("a.iso", image);
    http.SetHeaders("a.iso", "ETag: \"v1\"\r\n");
    testsupport::CommandResult moved;
    if (c.asEarlierRun) {
      const std::string record = http.Url("/a.iso") + "\netag:\"v1\"\n" + std::to_string(image.size()) + "\n";
      moved = AsNobody("mkdir -m 0700 " + ShellQuote(partial) + " && mv " + ShellQuote(victim) + " " +
                       ShellQuote(partial + "/a.iso.done") + " && printf %s " + ShellQuote(record) + " > " +
                       ShellQuote(partial + "/a.iso.version"));
      ASSERT_EQ(moved.exitCode, 0) << moved.output;
    }
    RecordingWizard::Step step =
        Download(&keys[k++], {http.Url(c.asEarlierRun ? "/a.iso" : "/slow/a.iso")}, u"a.iso", [&] {
          if (c.asEarlierRun) return;
          WaitForShare("value:6");
          moved = AsNobody("mv " + ShellQuote(victim) + " " + ShellQuote(partial + "/a.iso"));
          http.ReleaseSlow();
        });
    ASSERT_EQ(moved.exitCode, 0) << moved.output;
    EXPECT_FALSE(step.ok);
    // Wherever the account put root's file, it is still root's 0600: no copy of its bytes anyone may read.
    const std::string found = testsupport::Run("find " + ShellQuote(open) + " -type f").output;
    size_t start = 0;
    for (size_t end; (end = found.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string file = found.substr(start, end - start);
      if (testsupport::ReadFileBytes(file) == secret) {
        EXPECT_EQ(Describe(file).substr(0, 8), "600 0:0 ") << file;
      }
    }
    EXPECT_FALSE(testsupport::ReadFileBytes(open + "/a.iso") == secret);
    window.TakeEvents();
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// The account opens the file aria2c writes for writing and keeps that descriptor. Once root has made
// the file root's and 0644 the account may open it no more, but a descriptor opened before still
// writes: root takes no file that anyone still has open for writing, so nothing changes what was checked.
TEST_F(DownloadAccountAttack, AFileItsWriterStillHoldsOpenForWritingIsNotTaken) {
  const std::string image = RandomBytes(1 << 20, 141);
  HttpTestServer http;
  http.AddFile("a.iso", image);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  window.StartUiThread();
  const std::string held = open + "/held", go = open + "/go";
  testsupport::CommandResult writer;
  std::thread holder;
  int key = 0;
  RecordingWizard::Step step = Download(&key, {http.Url("/slow/a.iso")}, u"a.iso", [&] {
    WaitForShare("value:6");
    holder = std::thread([&] {
      writer = AsNobody("exec 3<> " + ShellQuote(Private("a.iso", open)) + " || exit 3\ntouch " + ShellQuote(held) +
                        "\ni=0; until [ -e " + ShellQuote(go) +
                        " ]; do i=$((i+1)); [ $i -lt 1200 ] || exit 4; sleep 0.05; done\nprintf tampered >&3\n");
    });
    for (int i = 0; i < 600 && !Exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Exists(held));
    http.ReleaseSlow();
  });
  testsupport::WriteFileBytes(go, "");
  holder.join();
  EXPECT_EQ(writer.exitCode, 0) << writer.output;
  EXPECT_FALSE(step.ok);
  if (Exists(open + "/a.iso")) {
    EXPECT_TRUE(testsupport::ReadFileBytes(open + "/a.iso") == image);
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// A folder of root's in the account's data folder (left by a command run through sudo) is renamed by the
// account to the partial folder's name. Root does not empty it for that account nor give it away: its
// files stay root's, and the download is refused before any request.
TEST_F(DownloadAccountAttack, AFolderOfRootsRenamedToThePartialFoldersNameIsLeftAsItWas) {
  ASSERT_NO_FATAL_FAILURE(GiveTheAccountTheDataFolder());
  const std::string rootFolder = open + "/.cache-of-root";
  ASSERT_EQ(mkdir(rootFolder.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(WriteRootsPrivateFile(rootFolder + "/kept.bin", RandomBytes(4096, 131)));
  const std::string before = FolderState(rootFolder, "-la");
  const testsupport::CommandResult moved = AsNobody("mv " + ShellQuote(rootFolder) + " " + ShellQuote(partial));
  ASSERT_EQ(moved.exitCode, 0) << moved.output;
  HttpTestServer http;
  http.AddFile("a.iso", RandomBytes(1 << 20, 132));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  window.StartUiThread();
  int key = 0;
  RecordingWizard::Step step = Download(&key, {http.Url("/a.iso")}, u"a.iso");
  EXPECT_FALSE(step.ok);
  EXPECT_EQ(http.gets(), 0);
  EXPECT_EQ(DownloadFailureText(), kTextDataFolderUnfit);
  EXPECT_EQ(FolderState(partial, "-la"), before);
  EXPECT_FALSE(Exists(open + "/a.iso"));
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

// Data folders on the volumes users have: NTFS mounted for root alone and FAT through fusefat keep one
// owner and mode for all, so the partial folder cannot be 0700 and the file cannot be made 0644; where
// only root can change anything that is no matter, and the download is taken. NTFS mounted for all
// (every file 0777) cannot give the account aria2c would write as a folder of its own: refused before any
// request, with words the user can act on, and nothing of the program's left there.
TEST_F(DownloadSinkStory, ADataFolderOnTheVolumesUsersHaveTakesTheDownloadOrSaysWhyFirst) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount";
  for (const char* tool : {"mkntfs", "ntfs-3g", "mkfs.fat", "fusefat"})
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << "needs " << tool;
  const char* sudoUid = std::getenv("SUDO_UID");
  const std::string savedSudoUid = sudoUid ? sudoUid : "";
  unsetenv("SUDO_UID");
  const struct {
    const char* what;
    const char* make;
    const char* mount;
    bool taken;
  } cases[] = {
      {"NTFS mounted for root alone", "mkntfs -F -Q", "ntfs-3g -o uid=0,gid=0,umask=022", true},
      {"FAT through fusefat", "mkfs.fat -F 32", "fusefat -o rw+", true},
      {"NTFS mounted for all", "mkntfs -F -Q", "ntfs-3g", false},
  };
  HttpTestServer http;
  const std::string image = RandomBytes(2 << 20, 111);
  http.AddFile("a.iso", image);
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[std::size(cases)];
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string volume = dir / "volume.img", mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::MakeSparseFile(volume, 64u << 20));
    const testsupport::CommandResult made = testsupport::Run(std::string(c.make) + " " + ShellQuote(volume));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    {
      testsupport::MountGuard mount(std::string(c.mount) + " " + ShellQuote(volume) + " " + ShellQuote(mnt), mnt);
      ASSERT_TRUE(mount.ok()) << mount.output();
      const std::string before = testsupport::Run("ls -A " + ShellQuote(mnt)).output;
      AppDataEnvironment onVolume{mnt};
      SetEnvironment(&onVolume);
      const int connections = http.connections();
      RecordingWizard::Step step = Download(&keys[k++], {http.Url("/range/a.iso")}, u"a.iso");
      EXPECT_EQ(step.ok, c.taken);
      std::vector<std::string> events = window.TakeEvents();
      if (c.taken) {
        EXPECT_TRUE(testsupport::ReadFileBytes(mnt + "/a.iso") == image);
        EXPECT_TRUE(Contains(events, "text:下载完成"));
      } else {
        EXPECT_EQ(http.connections(), connections);
        EXPECT_EQ(DownloadFailureText(), kTextDataFolderUnfit);
        auto lastText =
            std::find_if(events.rbegin(), events.rend(), [](const std::string& e) { return e.rfind("text:", 0) == 0; });
        ASSERT_NE(lastText, events.rend());
        EXPECT_EQ(*lastText, "text:下载失败,数据目录所在的磁盘不能安全地存放下载的文件,请选择其他数据目录");
        EXPECT_FALSE(Exists(mnt + "/a.iso"));
      }
      // No partial folder stays behind, emptied or never used.
      EXPECT_FALSE(Exists(Private("", mnt)));
      if (!c.taken) {
        EXPECT_EQ(testsupport::Run("ls -A " + ShellQuote(mnt)).output, before);
      }
      // aria2c leaves the volume before it is unmounted.
      SetEnvironment(&environment);
      ASSERT_TRUE(WaitConnected());
    }
  }
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
  if (sudoUid) setenv("SUDO_UID", savedSudoUid.c_str(), 1);
}

}  // namespace
