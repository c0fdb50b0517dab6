#include "app/rpc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/aria2_rpc_requests.h"
#include "app/aria2_service.h"
#include "platform/settings_store.h"
#include "rpc_test_call.h"
#include "support/test_support.h"
#include "ws_test_peer.h"

namespace {

const char kSecret[] = "s3cr:et$";
const char kSwitching[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";

// The service talking to an in-test peer instead of aria2c.
class RpcClientPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(peer.port(), 0);
    platform::SettingsStore::SetFilePath(settings / "settings.json");
    ASSERT_TRUE(platform::SettingsStore::WriteString(u"Software\\YRV", u"RpcSecret", u"s3cr:et$"));
    Aria2Service::SetOptions(PeerOptions());
    ASSERT_NE(Aria2Service::Instance(), nullptr);
  }
  void TearDown() override {
    Aria2Service::DestroyInstance();
    Aria2Service::SetOptions({});
    platform::SettingsStore::SetFilePath("");
  }

  // The peer instead of aria2c, on a quick clock: reconnects come after a tick, not a second.
  Aria2Service::Options PeerOptions() {
    Aria2Service::Options options;
    options.peerPortForTesting = peer.port();
    options.tickMs = 20;
    return options;
  }

  std::string AnswerHeader(const std::string& request) {
    return kSwitching + std::string("Sec-WebSocket-Accept: ") +
           RpcClient::AcceptKeyFor(WsTestPeer::HeaderValue(request, "Sec-Websocket-Key")) + "\r\n\r\n";
  }

  // Accepts the client, answers its upgrade, and proves the WebSocket is open by a ping the client
  // answers: the ping travels in the same piece as the header.
  void OpenConnection(std::string* request = nullptr) {
    ASSERT_TRUE(peer.Accept());
    std::string header;
    ASSERT_TRUE(peer.ReadRequestHeader(&header));
    if (request) *request = header;
    ASSERT_TRUE(peer.Send(AnswerHeader(header) + WsTestPeer::MakeFrame(0x9, "hi")));
    ExpectPong();
  }

  void ExpectPong() {
    WsTestPeer::Frame pong;
    ASSERT_TRUE(peer.ReadFrame(&pong));
    EXPECT_EQ(pong.opcode, 0xA);
    EXPECT_EQ(pong.payload, "hi");
    EXPECT_TRUE(pong.masked);
  }

  // Reads one request frame and gives back its JSON text.
  std::string ReadRequest() {
    WsTestPeer::Frame f;
    if (!peer.ReadFrame(&f)) return "";
    EXPECT_EQ(f.opcode, 0x1);
    EXPECT_TRUE(f.fin);
    EXPECT_TRUE(f.masked);
    return f.payload;
  }

  // Calls live until after TearDown has ended the service, so a failed check cannot leave one in flight.
  RecordingCall* NewCall(RecordingCall::Builder build) {
    calls_.push_back(std::make_unique<RecordingCall>(std::move(build)));
    return calls_.back().get();
  }
  RecordingCall* TellStatusCall(const char* gid = "00000000000000a1") {
    return NewCall([gid](int id) { return BuildTellStatusRequest(id, kSecret, gid); });
  }

  testsupport::TempDir settings;
  std::vector<std::unique_ptr<RecordingCall>> calls_;
  WsTestPeer peer;
};

TEST_F(RpcClientPeerTest, UpgradeRequestAndAnswerMatching) {
  std::string request;
  OpenConnection(&request);
  // The request line and headers, in order.
  std::string key = WsTestPeer::HeaderValue(request, "Sec-Websocket-Key");
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(request, "GET /jsonrpc HTTP/1.1\r\nHost: localhost:" + std::to_string(peer.port()) +
                         "\r\nAuthorization: dG9rZW4lM0ElMjQlMjRzM2NyJTNBZXQlMjQlMjQlMjQ=\r\n"
                         "Connection: upgrade\r\nUpgrade: websocket\r\nSec-Websocket-Key: " +
                         key + "\r\nSec-Websocket-Version: 13\r\n\r\n");

  auto call = TellStatusCall();
  Aria2Service::Instance()->Submit(call);
  std::string text = ReadRequest();
  EXPECT_EQ(text, "{\"id\":" + std::to_string(call->id()) +
                      ",\"jsonrpc\":\"2.0\",\"method\":\"aria2.tellStatus\",\"params\":[\"token:s3cr:et$\","
                      "\"00000000000000a1\"]}");
  // Notifications, other ids, a string id, text that is no JSON and a binary frame without data are
  // all dropped; only the matching answer reaches the call.
  std::string id = std::to_string(call->id());
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x1, "{\"jsonrpc\":\"2.0\",\"method\":\"aria2.onDownloadStart\"}") +
                        WsTestPeer::MakeFrame(0x1, "{\"id\":" + id + "0,\"result\":\"other\"}") +
                        WsTestPeer::MakeFrame(0x1, "{\"id\":\"" + id + "\",\"result\":\"string id\"}") +
                        WsTestPeer::MakeFrame(0x1, "{\"id\":" + id + ",\"result\":") + WsTestPeer::MakeFrame(0x2, "")));
  EXPECT_FALSE(call->Wait(300));
  ASSERT_TRUE(peer.Send(
      WsTestPeer::MakeFrame(0x1, "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"active\"}}")));
  ASSERT_TRUE(call->Wait());
  EXPECT_EQ(call->code(), kRpcAnswered);
  EXPECT_EQ(call->ResponseText(), "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"active\"}}");
  // A repeated answer finds nothing in flight any more.
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":" + id + ",\"result\":1}")));
  auto probe = TellStatusCall();
  Aria2Service::Instance()->Submit(probe);
  ReadRequest();
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":" + std::to_string(probe->id()) + ",\"result\":2}")));
  ASSERT_TRUE(probe->Wait());
  EXPECT_EQ(call->results(), 1);
}

// Answers the client must refuse end the connection; the next tick connects again with a fresh key.
TEST_F(RpcClientPeerTest, RefusedUpgradeAnswersCloseAndRetry) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& request)> answer;
  } cases[] = {
      {"status 200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }},
      {"not HTTP/1.",
       [this](const std::string& r) {
         return "HTTP/2 101 x\r\n" + AnswerHeader(r).substr(std::strlen("HTTP/1.1 101 Switching Protocols\r\n"));
       }},
      {"wrong accept key",
       [](const std::string&) {
         return std::string(kSwitching) + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
       }},
      {"no accept key", [](const std::string&) { return std::string(kSwitching) + "\r\n"; }},
      {"oversized header",
       [](const std::string&) { return std::string(kSwitching) + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n"; }},
      {"garbage", [](const std::string&) { return std::string("\x01\x02\x03\x04\x05\r\n\r\n"); }},
  };
  std::string lastKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.Accept());
    std::string request;
    ASSERT_TRUE(peer.ReadRequestHeader(&request));
    std::string key = WsTestPeer::HeaderValue(request, "Sec-Websocket-Key");
    EXPECT_NE(key, lastKey);
    lastKey = key;
    ASSERT_TRUE(peer.Send(c.answer(request)));
    EXPECT_TRUE(peer.ClientCloses());
    // While not connected, requests are answered with -3.
    auto call = TellStatusCall();
    EXPECT_EQ(SubmitAndWait(*call), kRpcNotConnected);
  }
  OpenConnection();
}

// A header in pieces is collected until its empty line; a lower-case accept header name is fine.
TEST_F(RpcClientPeerTest, SplitUpgradeAnswer) {
  ASSERT_TRUE(peer.Accept());
  std::string request;
  ASSERT_TRUE(peer.ReadRequestHeader(&request));
  std::string answer = AnswerHeader(request);
  answer.replace(answer.find("Sec-WebSocket-Accept"), 20, "sec-websocket-accept");
  const size_t cuts[] = {0, 3, 12, 40, answer.size() - 3, answer.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(peer.Send(answer.substr(cuts[i], cuts[i + 1] - cuts[i])));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x9, "hi")));
  ExpectPong();
}

TEST_F(RpcClientPeerTest, ResultCodesWithoutAnAnswer) {
  // Before the first connection: not connected.
  auto early = TellStatusCall();
  EXPECT_EQ(SubmitAndWait(*early), kRpcNotConnected);
  EXPECT_EQ(early->response(), nullptr);
  OpenConnection();
  // Request objects that cannot be sent.
  RecordingCall* none = NewCall([](int) { return nullptr; });
  RecordingCall* text = NewCall([](int) { return json_string("aria2.tellStatus"); });
  EXPECT_EQ(SubmitAndWait(*none), kRpcNotSerialisable);
  EXPECT_EQ(SubmitAndWait(*text), kRpcNotSerialisable);
  // A request in flight when the connection closes; the string id answer does not match it.
  auto inFlight = TellStatusCall();
  Aria2Service::Instance()->Submit(inFlight);
  ReadRequest();
  ASSERT_TRUE(
      peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":\"" + std::to_string(inFlight->id()) + "\",\"result\":\"x\"}")));
  peer.CloseClient();
  ASSERT_TRUE(inFlight->Wait());
  EXPECT_EQ(inFlight->code(), kRpcConnectionClosed);
  EXPECT_EQ(inFlight->response(), nullptr);
  // The next tick reconnects.
  OpenConnection();
  auto later = TellStatusCall();
  Aria2Service::Instance()->Submit(later);
  std::string sent = ReadRequest();
  EXPECT_NE(sent.find("\"id\":" + std::to_string(later->id()) + ","), std::string::npos);
  EXPECT_GT(later->id(), inFlight->id());
  peer.CloseClient();
  ASSERT_TRUE(later->Wait());
  EXPECT_EQ(later->code(), kRpcConnectionClosed);
}

// Twenty requests leave the loop in one go: the queue refuses the tenth chunk while nine wait, and
// the held frames follow as soon as writes complete, with no further request to push them.
TEST_F(RpcClientPeerTest, FramesHeldBackAreSentWhenWritesComplete) {
  OpenConnection();
  std::vector<RecordingCall*> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(TellStatusCall());
  RecordingCall* trigger = TellStatusCall("trigger");
  trigger->SetAfterResult([burst] {
    for (RecordingCall* c : burst) Aria2Service::Instance()->Submit(c);
  });
  Aria2Service::Instance()->Submit(trigger);
  json_t* first = json_loads(ReadRequest().c_str(), 0, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(
      0x1, "{\"id\":" + std::to_string(json_integer_value(json_object_get(first, "id"))) + ",\"result\":{}}")));
  json_decref(first);
  // All twenty arrive before any is answered: answers coming in must not be what pushes them out.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    std::string text = ReadRequest();
    ASSERT_FALSE(text.empty()) << "request " << i << " never came";
    json_t* req = json_loads(text.c_str(), 0, nullptr);
    ASSERT_NE(req, nullptr);
    ids.push_back(std::to_string(json_integer_value(json_object_get(req, "id"))));
    json_decref(req);
  }
  for (const std::string& id : ids)
    ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":" + id + ",\"result\":{}}")));
  for (RecordingCall* c : burst) {
    ASSERT_TRUE(c->Wait());
    EXPECT_EQ(c->code(), kRpcAnswered);
  }
}

TEST_F(RpcClientPeerTest, OversizedMessageClosesTheConnection) {
  OpenConnection();
  auto call = TellStatusCall();
  Aria2Service::Instance()->Submit(call);
  ReadRequest();
  // A frame header announcing 1 GiB: refused before anything is buffered.
  std::string header = "\x81\x7f";
  for (int i = 7; i >= 0; --i) header += static_cast<char>((uint64_t{1} << 30) >> (8 * i) & 0xFF);
  ASSERT_TRUE(peer.Send(header + "{\"id\":"));
  EXPECT_TRUE(peer.ClientCloses());
  ASSERT_TRUE(call->Wait());
  EXPECT_EQ(call->code(), kRpcConnectionClosed);
}

TEST_F(RpcClientPeerTest, ShutdownSendsForceShutdownAndStopsReconnecting) {
  OpenConnection();
  Aria2Service::Shutdown();
  std::string text = ReadRequest();
  EXPECT_NE(text.find("\"method\":\"aria2.forceShutdown\",\"params\":[\"token:s3cr:et$\"]"), std::string::npos) << text;
  peer.CloseClient();
  EXPECT_FALSE(peer.Accept(250));  // a dozen ticks without a new connection
  // Requests still go through the queue and are answered.
  auto call = TellStatusCall();
  EXPECT_EQ(SubmitAndWait(*call), kRpcNotConnected);
}

TEST_F(RpcClientPeerTest, RequestsAfterTheServiceEndedAreAnsweredAtOnce) {
  OpenConnection();
  auto inFlight = TellStatusCall();
  Aria2Service* service = Aria2Service::Instance();
  service->Submit(inFlight);
  ReadRequest();
  Aria2Service::DestroyInstance();
  ASSERT_TRUE(inFlight->Wait());
  EXPECT_EQ(inFlight->code(), kRpcConnectionClosed);
}

// A peer that answers with other ids only: the request ends with the transport failure code after its
// bounded wait, and the connection goes on serving other requests.
TEST_F(RpcClientPeerTest, UnansweredRequestEndsAfterItsWait) {
  Aria2Service::Options options = PeerOptions();
  options.requestTimeoutMs = 1500;
  Aria2Service::SetOptions(options);
  OpenConnection();
  auto stalled = TellStatusCall();
  Aria2Service::Instance()->Submit(stalled);
  ReadRequest();
  ASSERT_TRUE(
      peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":" + std::to_string(stalled->id() + 100) + ",\"result\":{}}")));
  ASSERT_TRUE(stalled->Wait(8000)) << "the request waits for ever";
  EXPECT_EQ(stalled->code(), kRpcConnectionClosed);
  EXPECT_EQ(stalled->response(), nullptr);
  // A late answer finds nothing; the next request is answered on the same connection.
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":" + std::to_string(stalled->id()) + ",\"result\":{}}")));
  auto next = TellStatusCall();
  Aria2Service::Instance()->Submit(next);
  ReadRequest();
  ASSERT_TRUE(peer.Send(WsTestPeer::MakeFrame(0x1, "{\"id\":" + std::to_string(next->id()) + ",\"result\":{}}")));
  ASSERT_TRUE(next->Wait());
  EXPECT_EQ(next->code(), kRpcAnswered);
  EXPECT_EQ(stalled->results(), 1);
}

// A peer that floods pings and never reads the answers: what the client holds for it is bounded, and
// past the bound the connection is closed, ending the request in flight.
TEST_F(RpcClientPeerTest, PingFloodThatIsNeverReadClosesTheConnection) {
  OpenConnection();
  auto inFlight = TellStatusCall();
  Aria2Service::Instance()->Submit(inFlight);
  ReadRequest();
  const std::string ping = WsTestPeer::MakeFrame(0x9, std::string(125, 'p'));
  std::string flood;
  flood.reserve(ping.size() * 160000);
  for (int i = 0; i < 160000; ++i) flood += ping;
  peer.Send(flood);  // fails once the client has closed
  EXPECT_TRUE(peer.ReadsEndOfStream()) << "the client keeps answering";
  ASSERT_TRUE(inFlight->Wait());
  EXPECT_EQ(inFlight->code(), kRpcConnectionClosed);
}

// Without the setting each run draws a secret of its own from the system's random source; it reaches
// the peer only inside the upgrade.
TEST(Aria2ServiceSecret, FreshForEachRunWhenUnset) {
  testsupport::TempDir settings;
  platform::SettingsStore::SetFilePath(settings / "settings.json");
  WsTestPeer peer;
  Aria2Service::Options options;
  options.peerPortForTesting = peer.port();
  options.tickMs = 20;  // the first connection comes after a tick
  Aria2Service::SetOptions(options);
  std::vector<std::string> secrets;
  for (int run = 0; run < 2; ++run) {
    ASSERT_NE(Aria2Service::Instance(), nullptr);
    std::string secret = Aria2Service::Instance()->rpcSecret();
    EXPECT_EQ(secret.size(), 2 * Aria2Service::kRandomSecretBytes);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    ASSERT_TRUE(peer.Accept());
    std::string header;
    ASSERT_TRUE(peer.ReadRequestHeader(&header));
    EXPECT_EQ(WsTestPeer::HeaderValue(header, "Authorization"),
              WsTestPeer::HeaderValue(RpcClient::FormatUpgradeRequest(peer.port(), secret, "k"), "Authorization"));
    secrets.push_back(secret);
    Aria2Service::DestroyInstance();
  }
  EXPECT_NE(secrets[0], secrets[1]);
  Aria2Service::SetOptions({});
  platform::SettingsStore::SetFilePath("");
}

}  // namespace
