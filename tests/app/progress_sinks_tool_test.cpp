// A download sink against the real aria2c, driven through the download-engine service, with a
// stand-in main window whose own thread plays the UI thread (filter list, timer ticks, posts).
#include <gtest/gtest.h>

#include <signal.h>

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
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "random_bytes.h"
#include "rpc_test_call.h"
#include "support/disk_image_support.h"
#include "support/log_capture.h"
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
    EXPECT_TRUE(wizard.WaitForStep());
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
    EXPECT_EQ(events, (std::vector<std::string>{"value:0", "text:准备下载镜像文件 ..."}));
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
  window.StopUiThread();
  EXPECT_EQ(window.StrayDone(), 0);
}

TEST_F(DownloadSinkStory, SuccessOnlyForTheAnnouncedFileThisDownloadWrote) {
  HttpTestServer http;
  const std::string image = RandomBytes(1 << 20, 23);
  const std::string page = "<!DOCTYPE html><html><body>Error page</body></html>\n";  // 53 bytes, status 200
  http.AddFile("page.iso", page);
  http.AddFile("old.iso", image);
  http.AddFile("gone.iso", image);
  // A file of that name and length from before, which the download must not take as its own.
  testsupport::WriteFileBytes(downloads / "old.iso", RandomBytes(image.size(), 24));
  ASSERT_NE(Aria2Service::Instance(), nullptr);
  ASSERT_TRUE(WaitConnected());
  window.StartUiThread();
  int keys[3];
  {
    SCOPED_TRACE("an HTML error page with status 200 is not the file");
    RecordingWizard::Step step = Download(&keys[0], {http.Url("/page.iso")}, u"page.iso");
    EXPECT_FALSE(step.ok);
    EXPECT_FALSE(Exists(downloads / "page.iso"));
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
      EXPECT_EQ(std::remove((downloads / "gone.iso").c_str()), 0);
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
    std::printf("%s ended after %.1f s\n", paths[i],
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_FALSE(step.ok);
    EXPECT_TRUE(Contains(window.TakeEvents(), "text:下载失败"));
  }
  window.StopUiThread();
  http.ReleaseSlow();
}

TEST_F(DownloadSinkStory, AFullVolumeIsToldAndItsPartialRemoved) {
  if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir small;
  testsupport::MountGuard mount("mount -t tmpfs -o size=1m zz-downloads " + ShellQuote(small.path()), small.path());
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

}  // namespace
