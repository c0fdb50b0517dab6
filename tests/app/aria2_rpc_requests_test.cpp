/*
 * Tests the aria2 JSON-RPC request builders, the readers of aria2 replies, and RpcClient's
 * WebSocket upgrade handshake, each against literal expected text or a table of cases. Each
 * builder returns a new json_t, which Compact turns into compact JSON text and then releases, so
 * the expected strings list members in the order the builder added them. Reply tests load a
 * literal reply with json_loads, read it, and release it. Handshake tests cover the request text,
 * the accept key made from a client key, and how an answer buffer is judged along with the header
 * length it takes.
 */
#include "app/aria2_rpc_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "app/rpc_client.h"

namespace {

// Takes ownership of value and releases it after serialising, so a builder's fresh result can be
// passed straight in; when no text comes back the result is "(null)", which no expectation
// matches.
std::string Compact(json_t* value) {
  char* text = json_dumps(value, JSON_COMPACT);
  std::string s = text ? text : "(null)";
  free(text);
  json_decref(value);
  return s;
}

// Every option value is a JSON string, even connect-timeout's "30", and the out name keeps its
// space as given; the fifth argument adds a header array whose If-Range line carries the tag with
// its quotes, escaped in the JSON text.
TEST(Aria2Requests, CompactTextWithStringOptions) {
  std::string out = "Win PE.iso";
  EXPECT_EQ(
      Compact(BuildAddUriRequest(7, "quorle", {"http://127.0.0.1/a.iso", "http://127.0.0.1/b.iso"}, &out)),
      "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"aria2.addUri\",\"params\":[\"token:quorle\","
      "[\"http://127.0.0.1/a.iso\",\"http://127.0.0.1/b.iso\"],"
      "{\"continue\":\"false\",\"allow-overwrite\":\"true\",\"out\":\"Win PE.iso\",\"connect-timeout\":\"30\"}]}");
  // Every request of a download of one version asks its ranges only of that version.
  EXPECT_EQ(Compact(BuildAddUriRequest(7, "quorle", {"http://127.0.0.1/a.iso"}, &out, "\"v1\"")),
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"aria2.addUri\",\"params\":[\"token:quorle\","
            "[\"http://127.0.0.1/a.iso\"],{\"continue\":\"false\",\"allow-overwrite\":\"true\",\"out\":\"Win "
            "PE.iso\",\"connect-timeout\":\"30\",\"header\":[\"If-Range: \\\"v1\\\"\"]}]}");
  EXPECT_EQ(Compact(BuildTellStatusRequest(8, "quorle", "2089b05ecca3d829")),
            "{\"id\":8,\"jsonrpc\":\"2.0\",\"method\":\"aria2.tellStatus\",\"params\":[\"token:quorle\","
            "\"2089b05ecca3d829\"]}");
  EXPECT_EQ(Compact(BuildForceShutdownRequest(9, "quorle")),
            "{\"id\":9,\"jsonrpc\":\"2.0\",\"method\":\"aria2.forceShutdown\",\"params\":[\"token:quorle\"]}");
}

// A null out name, an out name or URL that is not valid UTF-8, or such a GID still yields a
// request with id, jsonrpc and method, but with no params member at all.
TEST(Aria2Requests, UnconvertibleNamesGoWithoutParams) {
  std::string invalidUtf8 = "bad\xff.iso";
  struct Case {
    const char* name;
    const std::string* out;
    std::vector<std::string> urls;
  } cases[] = {
      {"no name", nullptr, {"http://127.0.0.1/a"}},
      {"name not UTF-8", &invalidUtf8, {"http://127.0.0.1/a"}},
      {"URL not UTF-8", nullptr, {"http://127.0.0.1/\xfe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compact(BuildAddUriRequest(3, "quorle", c.urls, c.out)),
              "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"aria2.addUri\"}");
  }
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  EXPECT_EQ(Compact(BuildTellStatusRequest(4, "quorle", "\xc3")),
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"aria2.tellStatus\"}");
}

// Only a string result gives a GID; an error reply or a numeric result both read as the empty
// string.
TEST(Aria2Replies, AddUriGid) {
  struct Case {
    const char* reply;
    const char* gid;
  } cases[] = {
      {"{\"id\":1,\"result\":\"2089b05ecca3d829\"}", "2089b05ecca3d829"},
      {"{\"id\":1,\"error\":{\"code\":1,\"message\":\"Unauthorized\"}}", ""},
      {"{\"id\":1,\"result\":12}", ""},
  };
  for (const Case& c : cases) {
    json_t* reply = json_loads(c.reply, 0, nullptr);
    EXPECT_EQ(ReadAddUriGid(reply), c.gid) << c.reply;
    json_decref(reply);
  }
}

// Counts arrive as decimal strings: a non-string speed, "12x", "-1" and 99999999999 (past
// uint32_t) all read as 0. Only the first file's path is used, and a missing, empty or non-object
// files entry gives "". known is false only for the error reply; complete, error and removed are
// final, while active, waiting and an absent status are not.
TEST(Aria2Replies, TellStatusMembers) {
  struct Case {
    const char* reply;
    bool known;
    const char* status;
    bool final;
    uint32_t speed;
    uint64_t total, completed;
    const char* path;
  } cases[] = {
      {"{\"id\":2,\"result\":{\"status\":\"active\",\"downloadSpeed\":\"1048576\",\"totalLength\":\"6442450944\","
       "\"completedLength\":\"1024\",\"files\":[{\"path\":\"/data/pe.iso\"},{\"path\":\"/data/x\"}]}}",
       true, "active", false, 1048576, 6442450944ull, 1024, "/data/pe.iso"},
      {"{\"id\":2,\"result\":{\"status\":\"complete\",\"totalLength\":\"10\",\"completedLength\":\"10\"}}", true,
       "complete", true, 0, 10, 10, ""},
      {"{\"id\":2,\"result\":{\"status\":\"error\",\"files\":[]}}", true, "error", true, 0, 0, 0, ""},
      {"{\"id\":2,\"result\":{\"status\":\"removed\",\"files\":[\"x\"]}}", true, "removed", true, 0, 0, 0, ""},
      {"{\"id\":2,\"result\":{\"status\":\"waiting\",\"downloadSpeed\":5,\"totalLength\":\"12x\",\"completedLength\":"
       "\"-1\"}}",
       true, "waiting", false, 0, 0, 0, ""},
      {"{\"id\":2,\"result\":{\"downloadSpeed\":\"99999999999\"}}", true, "", false, 0, 0, 0, ""},
      {"{\"id\":2,\"error\":{\"code\":1,\"message\":\"GID 00 is not found\"}}", false, "", false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    json_t* reply = json_loads(c.reply, 0, nullptr);
    // ASSERT ends the whole test, not just this case, so ReadTellStatus never sees a null reply.
    ASSERT_NE(reply, nullptr);
    Aria2DownloadStatus s = ReadTellStatus(reply);
    json_decref(reply);
    EXPECT_EQ(s.known, c.known);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.IsFinal(), c.final);
    EXPECT_EQ(s.downloadSpeed, c.speed);
    EXPECT_EQ(s.totalLength, c.total);
    EXPECT_EQ(s.completedLength, c.completed);
    EXPECT_EQ(s.firstFilePath, c.path);
  }
}

TEST(WebSocketUpgrade, RequestTextAndAcceptKey) {
  // The sample key and answer of RFC 6455.
  EXPECT_EQ(RpcClient::AcceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The request targets /jsonrpc on localhost at the given port, carries an Authorization header
  // derived from the secret, and passes the client key through unchanged with version 13.
  EXPECT_EQ(RpcClient::FormatUpgradeRequest(5566, "quorle", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /jsonrpc HTTP/1.1\r\nHost: localhost:5566\r\n"
            "Authorization: dG9rZW4lM0ElMjQlMjRxdW9ybGUlMjQlMjQ=\r\n"
            "Connection: upgrade\r\nUpgrade: websocket\r\n"
            "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-Websocket-Version: 13\r\n\r\n");
}

// headerLength is nonzero only when the answer is accepted; it counts bytes through the blank
// line, so frame bytes that follow are left to the caller. Beyond the size bound, an answer is
// refused even when it is complete.
TEST(WebSocketUpgrade, AnswerParsing) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  using R = RpcClient::HandshakeResult;
  struct Case {
    const char* name;
    std::string answer;
    R::Kind kind;
    size_t header;
  } cases[] = {
      {"whole", good, R::kAccepted, good.size()},
      {"with frame bytes after it", good + "\x81\x02{}", R::kAccepted, good.size()},
      {"no empty line yet", good.substr(0, good.size() - 2), R::kIncomplete, 0},
      {"first bytes", "HTTP", R::kIncomplete, 0},
      {"HTTP/1.0 and padded accept", "HTTP/1.0 101\r\nsec-websocket-accept:\t s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n\r\n",
       R::kAccepted, 70},
      {"status 200", "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", R::kRefused, 0},
      {"status 1010", "HTTP/1.1 1010 X\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", R::kRefused, 0},
      {"HTTP/2", "HTTP/2 101 X\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", R::kRefused, 0},
      {"short status line", "HTTP/1.1 10\r\n\r\n", R::kRefused, 0},
      {"wrong accept", "HTTP/1.1 101 X\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", R::kRefused, 0},
      {"accept with tail", "HTTP/1.1 101 X\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=x\r\n\r\n", R::kRefused,
       0},
      {"no accept", "HTTP/1.1 101 X\r\nUpgrade: websocket\r\n\r\n", R::kRefused, 0},
      {"oversized", "HTTP/1.1 101 X\r\nX: " + std::string(RpcClient::kMaxHandshakeBytes, 'a'), R::kRefused, 0},
      {"oversized with end", "HTTP/1.1 101 X\r\nX: " + std::string(RpcClient::kMaxHandshakeBytes, 'a') + "\r\n\r\n",
       R::kRefused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed from an exact-size copy, so reading past the answer would show under the sanitizers.
    std::vector<uint8_t> bytes(c.answer.begin(), c.answer.end());
    R r = RpcClient::ParseUpgradeAnswer(bytes.data(), bytes.size(), key);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.headerLength, c.header);
  }
}

}  // namespace
