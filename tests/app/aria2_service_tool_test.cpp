#include "app/aria2_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/aria2_rpc_requests.h"
#include "app/global_config.h"
#include "app_data_environment.h"
#include "http_test_server.h"
#include "random_bytes.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "rpc_test_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;

std::vector<std::string> CommandLine(int pid) {
  std::string raw = testsupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      args.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The real aria2c as the peer, one story from start to shutdown: aria2c is one process listening
// on a probed port, so the steps share it rather than race for ports.
class Aria2ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveTool("aria2c")) GTEST_SKIP() << "aria2c is not installed";  // the payload's source
    secret = "test-" + std::to_string(std::random_device()()) + "$:x";
    platform::SettingsStore::SetFilePath(settings / "settings.json");
    WideString wideSecret = WideString::FromUtf8(secret.c_str());
    ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"RpcSecret", wideSecret.GetText()));
    Aria2Service::SetOptions({});
    SetEnvironment(&environment);
  }
  void TearDown() override {
    Aria2Service::DestroyInstance();
    SetEnvironment(nullptr);
    Aria2Service::SetOptions({});
    platform::SettingsStore::SetFilePath("");
  }

  RecordingCall* Ask(RecordingCall::Builder build) {
    calls.push_back(std::make_unique<RecordingCall>(std::move(build)));
    RecordingCall* call = calls.back().get();
    SubmitAndWait(*call);
    return call;
  }
  Aria2DownloadStatus Status(const std::string& gid, const std::string& token) {
    RecordingCall* call = Ask([&](int id) { return BuildTellStatusRequest(id, token, gid); });
    EXPECT_EQ(call->code(), kRpcAnswered);
    return ReadTellStatus(call->response());
  }
  std::string AddUri(const std::string& url, const std::string& out, const std::string& token) {
    RecordingCall* call = Ask([&](int id) { return BuildAddUriRequest(id, token, {url}, &out); });
    EXPECT_EQ(call->code(), kRpcAnswered);
    return ReadAddUriGid(call->response());
  }
  // Waits until our aria2c answers as an authorised peer.
  bool WaitConnected() {
    for (int i = 0; i < 100; ++i) {
      RecordingCall* call = Ask([this](int id) { return BuildTellStatusRequest(id, secret, "0000000000000001"); });
      if (call->code() == kRpcAnswered) {
        char* text = json_dumps(call->response(), JSON_COMPACT);
        bool authorised = text && std::string(text).find("not found") != std::string::npos;
        free(text);
        return authorised;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // Polls until aria2 reports a final state; tells whether a partial state with the full size was seen.
  Aria2DownloadStatus WaitFinal(const std::string& gid, uint64_t size, bool* sawProgress) {
    Aria2DownloadStatus s;
    for (int i = 0; i < 600; ++i) {
      s = Status(gid, secret);
      if (s.totalLength == size && s.completedLength > 0 && s.completedLength < size && sawProgress)
        *sawProgress = true;
      if (!s.known || s.IsFinal()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred, int ms = 15000) {
    for (int i = 0; i < ms / 50; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }

  testsupport::LogCapture log;
  TempDir settings;
  TempDir downloads;
  AppDataEnvironment environment{downloads.path()};
  std::string secret;
  std::vector<std::unique_ptr<RecordingCall>> calls;
};

TEST_F(Aria2ServiceTest, DownloadsFailuresRelaunchAndShutdown) {
  HttpTestServer http;
  const std::string paced = RandomBytes(3 << 20, 1), small = RandomBytes(200000, 2), slow = RandomBytes(1 << 20, 3);
  http.AddFile("paced.bin", paced);
  http.AddFile("small.bin", small);
  http.AddFile("slow.bin", slow);

  Aria2Service* service = Aria2Service::Instance();
  ASSERT_NE(service, nullptr);
  {
    SCOPED_TRACE("before the first connection");
    RecordingCall* early = Ask([this](int id) { return BuildTellStatusRequest(id, secret, "0000000000000001"); });
    EXPECT_EQ(early->code(), kRpcNotConnected);
  }
  int pid = service->aria2cProcessId();
  ASSERT_GT(pid, 0);
  std::string confPath;
  {
    SCOPED_TRACE("command line and configuration file");
    std::vector<std::string> args = CommandLine(pid);
    std::string all;
    for (const std::string& a : args) all += a + "\n";
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
    EXPECT_EQ(all.find("--rpc-allow-origin-all"), std::string::npos) << all;
    EXPECT_NE(all.find("\n--rpc-listen-port=" + std::to_string(service->port()) + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\n--dir=" + downloads.path() + "\n"), std::string::npos) << all;
    for (const std::string& a : args)
      if (a.rfind("--conf-path=", 0) == 0) confPath = a.substr(12);
    ASSERT_FALSE(confPath.empty()) << all;
    // aria2c runs from the payload's copy beside its configuration, in a private folder.
    std::string folder = confPath.substr(0, confPath.rfind('/'));
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], folder + "/aria2c.exe");
    EXPECT_TRUE(testsupport::ReadFileBytes(args[0]) == testsupport::ReadFileBytes("/usr/bin/aria2c"));
    EXPECT_EQ(folder.substr(folder.rfind('/') + 1, 1), "~");
    EXPECT_EQ(folder.size() - folder.rfind('/') - 1, 11u);
    EXPECT_EQ(ModeOf(confPath.substr(0, confPath.rfind('/'))), 0700u);
    EXPECT_EQ(testsupport::ReadFileBytes(confPath), "rpc-secret=" + secret + "\n");
  }
  ASSERT_TRUE(WaitConnected());
  {
    SCOPED_TRACE("download with progress");
    std::string gid = AddUri(http.Url("/paced/paced.bin"), "下载 1.bin", secret);
    ASSERT_EQ(gid.size(), 16u);
    bool sawProgress = false;
    Aria2DownloadStatus s = WaitFinal(gid, paced.size(), &sawProgress);
    EXPECT_TRUE(sawProgress);
    EXPECT_EQ(s.status, "complete");
    EXPECT_EQ(s.totalLength, paced.size());
    EXPECT_EQ(s.completedLength, paced.size());
    EXPECT_EQ(s.firstFilePath, downloads.path() + "/下载 1.bin");
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "下载 1.bin") == paced);
  }
  {
    SCOPED_TRACE("404, unknown GID, wrong secret");
    std::string gid = AddUri(http.Url("/missing.bin"), "missing.bin", secret);
    ASSERT_FALSE(gid.empty());
    EXPECT_EQ(WaitFinal(gid, 0, nullptr).status, "error");
    EXPECT_FALSE(Status("00000000000000ff", secret).known);
    EXPECT_FALSE(Status(gid, "wrong").known);
    EXPECT_EQ(AddUri(http.Url("/small.bin"), "small.bin", "wrong"), "");
  }
  {
    SCOPED_TRACE("aria2c killed mid-download");
    std::string gid = AddUri(http.Url("/slow/slow.bin"), "slow.bin", secret);
    ASSERT_FALSE(gid.empty());
    ASSERT_TRUE(WaitFor([&] { return Status(gid, secret).completedLength >= 65536; }));
    // Frozen, aria2c cannot answer: the request stays in flight until the kill closes the connection.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    calls.push_back(std::make_unique<RecordingCall>([&](int id) { return BuildTellStatusRequest(id, secret, gid); }));
    RecordingCall* inFlight = calls.back().get();
    service->Submit(inFlight);
    EXPECT_FALSE(inFlight->Wait(300));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(inFlight->Wait());
    EXPECT_EQ(inFlight->code(), kRpcConnectionClosed);
    http.ReleaseSlow();
    // The timer starts a new aria2c, which knows nothing of the old download.
    ASSERT_TRUE(WaitFor([&] { int now = service->aria2cProcessId(); return now != 0 && now != pid; }));
    pid = service->aria2cProcessId();
    ASSERT_TRUE(WaitConnected());
    EXPECT_FALSE(Status(gid, secret).known);
    std::string again = AddUri(http.Url("/small.bin"), "small.bin", secret);
    EXPECT_EQ(WaitFinal(again, small.size(), nullptr).status, "complete");
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads / "small.bin") == small);
  }
  {
    SCOPED_TRACE("shutdown");
    Aria2Service::Shutdown();
    EXPECT_TRUE(WaitFor([&] { return service->aria2cProcessId() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // two ticks: no new aria2c
    EXPECT_EQ(service->aria2cProcessId(), 0);
    RecordingCall* after = Ask([this](int id) { return BuildTellStatusRequest(id, secret, "0000000000000001"); });
    EXPECT_EQ(after->code(), kRpcNotConnected);
    Aria2Service::DestroyInstance();
    EXPECT_FALSE(std::ifstream(confPath).good());
    EXPECT_FALSE(std::ifstream(confPath.substr(0, confPath.rfind('/'))).good());
  }
  {
    SCOPED_TRACE("ending the service ends aria2c without aria2.forceShutdown");
    int next = Aria2Service::Instance()->aria2cProcessId();
    ASSERT_GT(next, 0);
    Aria2Service::DestroyInstance();
    EXPECT_NE(kill(next, 0), 0);
  }
  // Nothing the story logged carries the secret.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
