#include "app/aria2_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/aria2_rpc_requests.h"
#include "app/global_config.h"
#include "app_data_environment.h"
#include "http_test_server.h"
#include "platform/local_port.h"
#include "platform/own_leftovers.h"
#include "platform/program_folders.h"
#include "platform/settings_store.h"
#include "platform/volume_namespace.h"
#include "random_bytes.h"
#include "rpc_test_call.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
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
    platform::SetStateFolderHostPath(state.path());
    WideString wideSecret = WideString::FromUtf8(secret.c_str());
    ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"RpcSecret", wideSecret.GetText()));
    Aria2Service::SetOptions({});
    SetEnvironment(&environment);
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log.lines()) std::fprintf(stderr, "log: %s", line.c_str());
    Aria2Service::DestroyInstance();
    SetEnvironment(nullptr);
    Aria2Service::SetOptions({});
    platform::SettingsStore::SetFilePath("");
    platform::SetStateFolderHostPath("");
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
  TempDir state;
  // aria2c's own folder, where it writes its downloads: not the data folder.
  const std::string downloads = state / "downloads";
  TempDir data;
  AppDataEnvironment environment{data.path()};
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
    // The child shows aria2c's arguments only once its exec has set them up; before that /proc shows
    // the spawning process's, or none while the exec runs.
    std::vector<std::string> args;
    ASSERT_TRUE(WaitFor([&] {
      args = CommandLine(pid);
      return !args.empty() && args[0].ends_with("/aria2c.exe");
    })) << "aria2c was never started as process "
        << pid;
    std::string all;
    for (const std::string& a : args) all += a + "\n";
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
    EXPECT_EQ(all.find("--rpc-allow-origin-all"), std::string::npos) << all;
    EXPECT_EQ(all.find("rpc-listen-port"), std::string::npos) << all;
    EXPECT_EQ(all.find(std::to_string(service->port())), std::string::npos) << all;
    EXPECT_GE(service->port(), Aria2Service::kFirstPort);
    EXPECT_LT(service->port(), Aria2Service::kLastPort);
    EXPECT_NE(all.find("\n--dir=" + downloads + "\n"), std::string::npos) << all;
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
    // Another run's clean-up of killed runs' engine folders leaves this live one alone.
    std::u16string programFolder;
    ASSERT_TRUE(platform::VolumeNamespace::FromHostPath(folder, &programFolder));
    EXPECT_FALSE(platform::RemoveOwnPrivateFolder(programFolder.c_str(), {u"aria2c.exe", u"aria2.conf"}));
    EXPECT_TRUE(std::ifstream(confPath).good());
    // The file with the secret is this account's to read alone, whatever the folder's mode.
    EXPECT_EQ(ModeOf(confPath), 0600u);
    EXPECT_EQ(testsupport::ReadFileBytes(confPath),
              "rpc-secret=" + secret + "\nrpc-listen-port=" + std::to_string(service->port()) + "\n");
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
    EXPECT_EQ(s.firstFilePath, downloads + "/下载 1.bin");
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads + "/下载 1.bin") == paced);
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
    ASSERT_TRUE(WaitFor([&] {
      int now = service->aria2cProcessId();
      return now != 0 && now != pid;
    }));
    pid = service->aria2cProcessId();
    EXPECT_NE(testsupport::ReadFileBytes(confPath).find("\nrpc-listen-port=" + std::to_string(service->port()) + "\n"),
              std::string::npos);
    ASSERT_TRUE(WaitConnected());
    EXPECT_FALSE(Status(gid, secret).known);
    std::string again = AddUri(http.Url("/small.bin"), "small.bin", secret);
    EXPECT_EQ(WaitFinal(again, small.size(), nullptr).status, "complete");
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads + "/small.bin") == small);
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

// The program's end while a download runs lets aria2c save where it is. The next run goes on from
// there where the server takes ranges, and fetches the file anew where it no longer does, with the
// same aria2c (whose write cache once ended the process on such a stopped partial).
TEST_F(Aria2ServiceTest, AnOrderlyEndKeepsAHalfDoneDownloadForTheNextRun) {
  HttpTestServer http;
  const std::string image = RandomBytes(16 << 20, 31);
  http.AddFile("half.iso", image);
  struct Case {
    const char* name;
    const char* again;
    bool continues;
  } cases[] = {
      {"the server takes ranges", "/range/half.iso", true},
      {"the server no longer takes ranges", "/half.iso", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((downloads + "/half.iso").c_str());
    std::remove((downloads + "/half.iso.aria2").c_str());
    ASSERT_NE(Aria2Service::Instance(), nullptr);
    ASSERT_TRUE(WaitConnected());
    std::string gid = AddUri(http.Url("/range/paced/half.iso"), "half.iso", secret);
    ASSERT_FALSE(gid.empty());
    uint64_t atEnd = 0;
    ASSERT_TRUE(WaitFor([&] { return (atEnd = Status(gid, secret).completedLength) >= image.size() / 3; }, 60000));
    // The program's end while the download runs (its sink counts it): the shutdown request, then the
    // service goes.
    const auto endStarts = std::chrono::steady_clock::now();
    Aria2Service::CountRunningDownloads(1);
    Aria2Service::Shutdown();
    Aria2Service::DestroyInstance();
    Aria2Service::CountRunningDownloads(-1);
    const double endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - endStarts).count();
    // aria2c ended by itself, well inside the time the end gives it, rather than being cut off at the bound.
    EXPECT_LT(endSeconds, Aria2Service::kEngineEndWaitMs / 1000.0);
    EXPECT_TRUE(std::ifstream(downloads + "/half.iso.aria2").good());
    const size_t firstRequests = http.RequestStarts().size();

    // The next run asks for the same file.
    Aria2Service* next = Aria2Service::Instance();
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(WaitConnected());
    const int pid = next->aria2cProcessId();
    std::string again = AddUri(http.Url(c.again), "half.iso", secret);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(WaitFinal(again, image.size(), nullptr).status, "complete");
    EXPECT_EQ(next->aria2cProcessId(), pid) << "aria2c did not live through the download";
    EXPECT_TRUE(testsupport::ReadFileBytes(downloads + "/half.iso") == image);
    EXPECT_FALSE(std::ifstream(downloads + "/half.iso.aria2").good());
    // Where the second run's first ranged request began: what it did not fetch again (aria2 keeps
    // what it had written out, in pieces of 1 MiB).
    std::vector<uint64_t> starts = http.RequestStarts();
    auto ranged = std::find_if(starts.begin() + static_cast<long>(firstRequests), starts.end(),
                               [](uint64_t at) { return at > 0; });
    const uint64_t resumedAt = ranged == starts.end() ? 0 : *ranged;
    // A server that ignores ranges answers the ranged request with the whole file, fetched anew.
    const uint64_t fetched = c.continues ? image.size() - resumedAt : image.size();
    std::printf(
        "%s: %llu bytes there at the end (which took %.1f s); the second run asked from byte %llu and "
        "fetched %llu of %zu bytes\n",
        c.name, static_cast<unsigned long long>(atEnd), endSeconds, static_cast<unsigned long long>(resumedAt),
        static_cast<unsigned long long>(fetched), image.size());
    if (c.continues) {
      EXPECT_GE(resumedAt, 1u << 20);
    }
    Aria2Service::DestroyInstance();
  }
}

// One HTTP exchange with 127.0.0.1:port; the whole answer (empty when nothing came).
std::string HttpExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      ssize_t got = poll(&p, 1, 5000) == 1 ? read(fd, buf, sizeof buf) : 0;
      if (got <= 0) break;
      answer.append(buf, static_cast<size_t>(got));
      size_t end = answer.find("\r\n\r\n");
      size_t length = answer.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos &&
          answer.size() >= end + 4 + std::stoul(answer.substr(length + 16)))
        break;
    }
  }
  if (fd >= 0) close(fd);
  return answer;
}

std::string Base64(const std::string& text) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<uint8_t>(text[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < text.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? table[v & 63] : '=';
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A web page in a browser the user has open plays the attacker: it knows the port range and the
// built-in secret of earlier versions, and can send a cross-origin "simple" POST and a JSONP GET.
TEST_F(Aria2ServiceTest, WebPageCannotDriveOurAria2c) {
  ASSERT_TRUE(platform::SettingsStore::DeleteValue(u"Software\\YRV", u"RpcSecret"));
  HttpTestServer http;
  http.AddFile("payload.bin", RandomBytes(4096, 4));
  TempDir victim;
  Aria2Service* service = Aria2Service::Instance();
  ASSERT_NE(service, nullptr);
  secret = service->rpcSecret();
  ASSERT_TRUE(WaitConnected());
  const int port = service->port();
  auto post = [&](const std::string& token, const std::string& method, const std::string& params) {
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":\"page\",\"method\":\"" + method +
                       "\",\"params\":[\"token:" + token + "\"" + params + "]}";
    return HttpExchange(port, "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nOrigin: http://page.example\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  auto jsonp = [&](const std::string& token, const std::string& method, const std::string& params) {
    std::string query = "method=" + method +
                        "&id=page&params=" + UrlEncode(Base64("[\"token:" + token + "\"" + params + "]")) +
                        "&jsoncallback=cb";
    return HttpExchange(port, "GET /jsonrpc?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nReferer: http://page.example/\r\nConnection: close\r\n\r\n");
  };
  const std::string plant =
      ",[\"" + http.Url("/payload.bin") + "\"],{\"dir\":\"" + victim.path() + "\",\"out\":\"planted\"}";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&, const std::string&, const std::string&)> send;
  } cases[] = {{"text/plain POST", post}, {"JSONP GET", jsonp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the run's own secret, which the page cannot know, is taken: the channel itself works.
    std::string control = c.send(secret, "aria2.getVersion", "");
    EXPECT_NE(control.find("\"result\":"), std::string::npos) << control;
    for (const char* method : {"aria2.addUri", "aria2.getVersion"}) {
      std::string answer = c.send("quorle", method, std::string(method) == "aria2.addUri" ? plant : "");
      EXPECT_NE(answer.find("\"error\":"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("\"result\":"), std::string::npos) << answer;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(std::ifstream(victim / "planted").good());
}

// Another program holds 127.0.0.1 at the port aria2c is given: the client never connects to it, so
// the secret never reaches it; aria2c is started again, and once the port is free it is ours.
TEST_F(Aria2ServiceTest, SquatterOnThePortNeverGetsTheSecret) {
  int port = 0;
  int probe = testsupport::ListenOnLoopback(0, &port);
  ASSERT_GE(probe, 0);
  close(probe);
  int squatter = testsupport::ListenOnLoopback(port);
  ASSERT_GE(squatter, 0);
  Aria2Service::Options options;
  options.firstPort = port;
  options.lastPort = port + 1;
  Aria2Service::SetOptions(options);
  Aria2Service* service = Aria2Service::Instance();
  ASSERT_NE(service, nullptr);
  int firstPid = service->aria2cProcessId();
  pollfd p{squatter, POLLIN, 0};
  int ready = poll(&p, 1, 4500);
  if (ready == 1) {
    int fd = accept4(squatter, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[1024] = {};
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 2000) == 1) read(fd, buf, sizeof buf - 1);
    close(fd);
    ADD_FAILURE() << "the client connected to the squatter and sent:\n" << buf;
  }
  EXPECT_TRUE(WaitFor([&] {
    int now = service->aria2cProcessId();
    return now != 0 && now != firstPid;
  })) << "aria2c was not started again";
  close(squatter);
  ASSERT_TRUE(WaitConnected());
  EXPECT_EQ(service->port(), port);
  EXPECT_EQ(platform::FindLocalTcpPortListener(port, service->aria2cProcessId()),
            platform::LocalPortListener::kProcess);
}

}  // namespace
