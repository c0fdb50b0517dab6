// The download sink: the addUri request it sends for a task, the status polls on its timer, and how
// the download's end reaches the window and the wizard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "app/global_config.h"
#include "app/progress_sinks.h"
#include "app_data_environment.h"
#include "fake_main_window.h"
#include "platform/volume_namespace.h"
#include "support/test_support.h"

namespace {

const std::string kStarting = "text:开始下载文件 ...";
const std::string kCompleteText = "text:下载完成";
const std::string kFailedText = "text:下载失败";
// A downloaded file's bytes: not text, which no image is.
const std::string kFiveBytes(
    "12\0"
    "45",
    5);
const std::string kCheckingText = "text:正在检查磁盘完整性 ...";

class DownloadSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::VolumeNamespace::Reset();
    // The data folder "T:\Data" is real: a download counts as complete only when its file is there.
    ASSERT_TRUE(platform::VolumeNamespace::SetMountPoint(u'T', root.path()));
    testsupport::Run("mkdir -p " + testsupport::ShellQuote(root / "Data"));
    testsupport::WriteFileBytes(root / "Data/pe.iso", kFiveBytes);
    SetEnvironment(&environment);
    task.key = &taskKey;
    task.kind = DownloadTask::kPeIso;
    task.urls = {"http://a.example/pe.iso", "http://b.example/pe.iso"};
    task.fileName = u"pe.iso";
  }
  void TearDown() override {
    SetEnvironment(nullptr);
    platform::VolumeNamespace::Reset();
  }

  // A sink whose addUri is queued; the window's events are cleared.
  Aria2RPCProgressHelper* Start() {
    auto* sink = new Aria2RPCProgressHelper(&window, &wizard, &engine);
    EXPECT_EQ(window.TakeEvents(), (Events{"value:0", kPreparing}));
    sink->StartDownload(task);
    EXPECT_EQ(engine.Count(), 1u);
    return sink;
  }
  // Builds the oldest held request (checking its method) and answers it.
  void Answer(const char* method, int code, const std::string& reply) {
    RpcClientCall* call = engine.Take();
    ASSERT_NE(call, nullptr);
    json_t* request = call->BuildRequest(7);
    EXPECT_STREQ(json_string_value(json_object_get(request, "method")), method) << JsonText(request);
    json_decref(request);
    json_t* response = reply.empty() ? nullptr : ParseJson(reply);
    call->OnResult(code, response);
    json_decref(response);
  }
  // A sink that aria2 has accepted and that is in the window's filter list.
  Aria2RPCProgressHelper* StartPolling() {
    Aria2RPCProgressHelper* sink = Start();
    Answer("aria2.addUri", 0, R"({"id":7,"jsonrpc":"2.0","result":"2089b05ecca3d829"})");
    EXPECT_EQ(window.TakeEvents(),
              (Events{"filter:" + std::to_string(sink->GetId()), "timer:200:600", "value:0", kStarting}));
    window.Pump();
    EXPECT_EQ(window.FilterCount(), 1u);
    return sink;
  }
  // One tick of timer 200 and the answer to the status request it queued.
  void Poll(const std::string& reply, int code = 0) {
    size_t before = engine.Count();
    window.Tick();
    ASSERT_EQ(engine.Count(), before + 1);
    Answer("aria2.tellStatus", code, reply);
  }
  // The window's events once there are `count` of them (a finished file is checked on a worker).
  Events EventsWhenThere(size_t count) {
    for (int i = 0; i < 1000 && window.Events().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return window.TakeEvents();
  }
  // Waits until the sink has posted its end: a download aria2 ended is concluded on a worker.
  void WaitForEnd() {
    auto posted = [&] {
      for (const std::string& e : window.Events())
        if (e.rfind("done:", 0) == 0) return true;
      return false;
    };
    for (int i = 0; i < 1000 && !posted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends a sink that is still polling.
  void EndDownload() {
    Poll(R"({"id":7,"jsonrpc":"2.0","result":{"status":"error"}})");
    WaitForEnd();
    window.Pump();
  }

  testsupport::TempDir root;
  int taskKey = 0;
  DownloadTask task;
  AppDataEnvironment environment{u"T:\\Data\\"};
  FakeMainWindow window;
  RecordingWizard wizard;
  HeldRequests engine;
};

TEST_F(DownloadSinkTest, AddUriRequestCarriesTheTask) {
  struct Case {
    const char16_t* appData;
    const char16_t* fileName;
    std::string params;  // JSON of "params", or "null" when the request goes without
    std::u16string localPath;
  } cases[] = {
      {u"C:\\Data\\", u"pe.iso",
       R"(["token:held-secret",["http://a.example/pe.iso","http://b.example/pe.iso"],)"
       R"({"allow-overwrite":"true","connect-timeout":"30","continue":"false","out":"pe.iso"}])",
       u"C:\\Data\\pe.iso"},
      {u"D:\\缓存", u"系统 镜像.iso",
       R"(["token:held-secret",["http://a.example/pe.iso","http://b.example/pe.iso"],)"
       R"({"allow-overwrite":"true","connect-timeout":"30","continue":"false","out":"系统 镜像.iso"}])",
       u"D:\\缓存\\系统 镜像.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8Of(c.appData));
    environment.SetAppDataDir(c.appData);
    task.fileName = c.fileName;
    Start();
    RpcClientCall* call = engine.Take();
    json_t* request = call->BuildRequest(41);
    EXPECT_EQ(json_integer_value(json_object_get(request, "id")), 41);
    EXPECT_STREQ(json_string_value(json_object_get(request, "method")), "aria2.addUri");
    EXPECT_EQ(JsonText(json_object_get(request, "params")), c.params);
    json_decref(request);
    call->OnResult(0, nullptr);
    std::vector<RecordingWizard::Step> steps = wizard.Steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().path, c.localPath);
  }
}

// A download that never got going ends with the wizard told failure, without joining the filter
// list: aria2's refusal, and (no better than a refusal) a request that got no answer at all.
TEST_F(DownloadSinkTest, AddingEndsAsFailureWithoutJoiningTheList) {
  struct Case {
    const char* name;
    int code;
    std::string reply;
  } cases[] = {
      {"refused", 0, R"({"id":7,"jsonrpc":"2.0","error":{"code":1,"message":"No URI to download."}})"},
      {"empty GID", 0, R"({"id":7,"jsonrpc":"2.0","result":""})"},
      {"connection closed", kRpcConnectionClosed, ""},
      {"not connected", kRpcNotConnected, ""},
      {"not serialisable", kRpcNotSerialisable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWizard told;
    auto* sink = new Aria2RPCProgressHelper(&window, &told, &engine);
    window.TakeEvents();
    sink->StartDownload(task);
    Answer("aria2.addUri", c.code, c.reply);
    // The sink is gone: no text 106, no filter, no timer, no WM_PROGRESS_DONE.
    EXPECT_EQ(window.TakeEvents(), Events{});
    std::vector<RecordingWizard::Step> steps = told.Steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].key, &taskKey);
    EXPECT_FALSE(steps[0].ok);
    EXPECT_EQ(steps[0].path, u"T:\\Data\\pe.iso");
    EXPECT_EQ(engine.Count(), 0u);
  }
}

TEST_F(DownloadSinkTest, StatusReplies) {
  struct Case {
    const char* name;
    std::string reply;
    Events shown;  // after the tick ("done" stands for WM_PROGRESS_DONE of the sink)
    bool ends;
    bool ok;
    std::u16string path;
    std::string file;   // written below the data folder's volume before the reply ("" none)
    std::string bytes;  // its content
  } cases[] = {
      {"active",
       R"({"result":{"status":"active","downloadSpeed":"2048","totalLength":"1000","completedLength":"250"}})",
       {"value:25", "text:正在下载文件中 ... 下载速度 2.00 KB/s"},
       false},
      {"no status, all there",
       R"({"result":{"totalLength":"200","completedLength":"200"}})",
       {"value:100", "text:正在下载文件中 ... 下载速度 0 B/s"},
       false},
      {"large file",
       R"({"result":{"status":"active","downloadSpeed":"5242880","totalLength":"8589934592",)"
       R"("completedLength":"6442450944"}})",
       {"value:75", "text:正在下载文件中 ... 下载速度 5.00 MB/s"},
       false},
      // Nothing has come yet: the page says that the server is being reached.
      {"length not known yet",
       R"({"result":{"status":"active","downloadSpeed":"100","totalLength":"0"}})",
       {"value:0", "text:正在连接服务器 ..."},
       false},
      {"numbers not strings",
       R"({"result":{"status":"waiting","totalLength":1000,"completedLength":10}})",
       {"value:0", "text:正在连接服务器 ..."},
       false},
      // aria2c's report names where it wrote the file, but the account it runs as can make it name any
      // file: only its last name is compared with the one given, and another ends the download with
      // nothing done to the file it names.
      {"complete under another name",
       R"({"result":{"status":"complete","totalLength":"5","completedLength":"5","files":[{"path":"@ROOT@/other dir/pe (1).iso"}]}})",
       {"value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso",
       "other dir/pe (1).iso",
       kFiveBytes},
      {"complete under the name in another case",
       R"({"result":{"status":"complete","totalLength":"5","files":[{"path":"@ROOT@/Data/PE.ISO"}]}})",
       {"value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso",
       "Data/PE.ISO",
       kFiveBytes},
      {"complete under its name in another folder",
       R"({"result":{"status":"complete","totalLength":"5","files":[{"path":"@ROOT@/other dir/pe.iso"}]}})",
       {"value:100", kCheckingText, "value:100", kCompleteText, "kill:200", "done"},
       true,
       true,
       u"T:\\Data\\pe.iso",
       "Data/pe.iso",
       kFiveBytes},
      {"complete without files",
       R"({"result":{"status":"complete","totalLength":"5","files":[]}})",
       {"value:100", kCheckingText, "value:100", kCompleteText, "kill:200", "done"},
       true,
       true,
       u"T:\\Data\\pe.iso",
       "Data/pe.iso",
       kFiveBytes},
      {"complete but not there",
       R"({"result":{"status":"complete","totalLength":"5","files":[{"path":"@ROOT@/Data/pe.iso"}]}})",
       {"value:100", kCheckingText, "value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso"},
      {"complete but shorter than announced",
       R"({"result":{"status":"complete","totalLength":"6"}})",
       {"value:100", kCheckingText, "value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso",
       "Data/pe.iso",
       kFiveBytes},
      {"complete but an HTML page",
       R"({"result":{"status":"complete","totalLength":"22"}})",
       {"value:100", kCheckingText, "value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso",
       "Data/pe.iso",
       "<html><body>404</body>"},
      {"error",
       R"({"result":{"status":"error","totalLength":"10","completedLength":"3","files":[{"path":"/x/y"}]}})",
       {"value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso"},
      {"removed",
       R"({"result":{"status":"removed"}})",
       {"value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso"},
      {"GID not known",
       R"({"error":{"code":1,"message":"GID 2089b05ecca3d829 is not found"}})",
       {"value:100", kFailedText, "kill:200", "done"},
       true,
       false,
       u"T:\\Data\\pe.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWizard told;
    auto* sink = new Aria2RPCProgressHelper(&window, &told, &engine);
    sink->StartDownload(task);
    window.TakeEvents();
    Answer("aria2.addUri", 0, R"({"result":"2089b05ecca3d829"})");
    window.Pump();
    window.TakeEvents();

    std::remove((root / "Data/pe.iso").c_str());
    if (!c.file.empty()) {
      const std::string host = root / c.file;
      testsupport::Run("mkdir -p " + testsupport::ShellQuote(host.substr(0, host.rfind('/'))));
      testsupport::WriteFileBytes(host, c.bytes);
    }
    std::string reply = c.reply;
    if (size_t at = reply.find("@ROOT@"); at != std::string::npos) reply.replace(at, 6, root.path());
    Poll(reply);
    Events shown = c.shown;
    if (!shown.empty() && shown.back() == "done") shown.back() = Done(-1, sink);
    // A finished file is checked and placed on a worker: its end comes from there.
    EXPECT_EQ(EventsWhenThere(shown.size()), shown);
    // The wizard hears of the end only once the window has let the sink go.
    EXPECT_TRUE(told.Steps().empty());
    if (!c.ends) {
      Poll(R"({"result":{"status":"error"}})");
      WaitForEnd();
      window.TakeEvents();
    }
    EXPECT_EQ(window.Pump(), 1);
    EXPECT_EQ(window.FilterCount(), 0u);
    std::vector<RecordingWizard::Step> steps = told.Steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].key, &taskKey);
    if (c.ends) {
      EXPECT_EQ(steps[0].ok, c.ok);
      EXPECT_EQ(steps[0].path, c.path);
    }
    // A file the report names elsewhere is left as it was.
    if (!c.file.empty() && c.file != "Data/pe.iso") {
      EXPECT_TRUE(testsupport::ReadFileBytes(root / c.file) == c.bytes);
    }
  }
}

TEST_F(DownloadSinkTest, StatusRequestAsksForTheGid) {
  Aria2RPCProgressHelper* sink = StartPolling();
  window.Tick();
  RpcClientCall* call = engine.Take();
  json_t* request = call->BuildRequest(9);
  EXPECT_EQ(
      JsonText(request),
      R"({"id":9,"jsonrpc":"2.0","method":"aria2.tellStatus","params":["token:held-secret","2089b05ecca3d829"]})");
  json_decref(request);
  call->OnResult(kRpcAnswered, nullptr);
  EndDownload();
  (void)sink;
}

TEST_F(DownloadSinkTest, NoAnswerWhilePollingChangesNothing) {
  StartPolling();
  for (int code : {kRpcConnectionClosed, kRpcNotConnected, kRpcNotSerialisable}) {
    SCOPED_TRACE(code);
    Poll("", code);
    EXPECT_EQ(window.TakeEvents(), Events{});
    EXPECT_TRUE(window.TimerRunning(ARIA2_STATUS_TIMER_ID));
  }
  // The next tick asks again.
  Poll(R"({"result":{"status":"active","totalLength":"4","completedLength":"1"}})");
  EXPECT_EQ(window.TakeEvents(), (Events{"value:25", "text:正在下载文件中 ... 下载速度 0 B/s"}));
  EndDownload();
  ASSERT_EQ(wizard.Steps().size(), 1u);
  EXPECT_FALSE(wizard.Steps()[0].ok);
}

TEST_F(DownloadSinkTest, OnlyTicksOfItsTimerAsk) {
  StartPolling();
  window.Dispatch(ui::WM_TIMER, ARIA2_STATUS_TIMER_ID + 1, 0);
  window.Dispatch(WM_PROGRESS_DONE, 0, 0);
  window.Dispatch(ui::WM_USER + 200, ARIA2_STATUS_TIMER_ID, 0);
  EXPECT_EQ(engine.Count(), 0u);
  EndDownload();
}

// Ticks that were already queued when the download ended ask nothing more and cannot finish the
// sink a second time: exactly one WM_PROGRESS_DONE, one report to the wizard.
TEST_F(DownloadSinkTest, TicksQueuedPastTheEnd) {
  Aria2RPCProgressHelper* sink = StartPolling();
  const std::string complete = R"({"result":{"status":"complete","totalLength":"5"}})";
  // Two ticks sent their requests before the first answer came; a third one is queued, not yet sent.
  window.Tick();
  window.Tick();
  window.Tick();
  ASSERT_EQ(engine.Count(), 3u);
  RpcClientCall* first = engine.Take();
  RpcClientCall* second = engine.Take();
  RpcClientCall* third = engine.Take();
  json_decref(first->BuildRequest(1));
  json_decref(second->BuildRequest(2));
  json_t* reply = ParseJson(complete);
  first->OnResult(kRpcAnswered, reply);
  // Sent after the end, the queued request has nothing to ask.
  EXPECT_EQ(third->BuildRequest(3), nullptr);
  third->OnResult(kRpcNotSerialisable, nullptr);
  second->OnResult(kRpcAnswered, reply);
  json_decref(reply);
  const Events ended{"value:100", kCheckingText, "value:100", kCompleteText, "kill:200", Done(-1, sink)};
  EXPECT_EQ(EventsWhenThere(ended.size()), ended);
  // A tick queued before the kill and handled before the post asks nothing.
  window.Tick();
  EXPECT_EQ(engine.Count(), 0u);
  EXPECT_EQ(window.Pump(), 1);
  EXPECT_EQ(window.StrayDone(), 0);
  ASSERT_EQ(wizard.Steps().size(), 1u);
  EXPECT_TRUE(wizard.Steps()[0].ok);
}

// The last reference may go on the download-engine thread, after the window already let go.
TEST_F(DownloadSinkTest, LastReferenceOnTheEngineThread) {
  Aria2RPCProgressHelper* sink = StartPolling();
  window.SetAfterPost([this] {
    window.Pump();                        // the UI thread takes the post at once
    EXPECT_TRUE(wizard.Steps().empty());  // the request in hand still holds the sink
  });
  Poll(R"({"result":{"status":"complete","totalLength":"5"}})");
  // The worker that checked the file holds the last share.
  for (int i = 0; i < 1000 && wizard.Steps().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(wizard.Steps().size(), 1u);
  EXPECT_TRUE(wizard.Steps()[0].ok);
  EXPECT_EQ(window.FilterCount(), 0u);
  window.SetAfterPost(nullptr);
  (void)sink;
}

TEST_F(DownloadSinkTest, WithoutOwnerOrSettings) {
  SetEnvironment(nullptr);
  auto* sink = new Aria2RPCProgressHelper(&window, nullptr, &engine);
  sink->StartDownload(task);
  RpcClientCall* call = engine.Take();
  json_t* request = call->BuildRequest(1);
  EXPECT_EQ(JsonText(json_object_get(json_array_get(json_object_get(request, "params"), 2), "out")), "\"pe.iso\"");
  json_decref(request);
  call->OnResult(kRpcConnectionClosed, nullptr);  // ends quietly: nobody to tell
  EXPECT_EQ(engine.Count(), 0u);
}

}  // namespace
