// Requests and responses against a scripted loopback peer: the exact request
// bytes, and the responses that real servers will not send on demand
// (no status line, a head that never ends, a peer that stalls or hangs up,
// chunk extensions, malformed chunk sizes).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netlib/http.h"
#include "netlib/test_peers.h"

namespace {

using testpeers::ScriptedPeer;

constexpr uint32_t LONG_MS = 30000;
// For the cases that wait for a peer that never sends: long enough that data
// already sent has surely arrived, short enough to keep the test quick.
constexpr uint32_t STALL_MS = 1500;

enum class After { kClose, kWait };

// One response the peer sends after it has read a whole request; with a
// split, in two sends with a pause between, so that the client meets the
// first part alone.
struct Reply {
  std::string bytes;
  After after = After::kWait;
  size_t split = 0;
};

// Reads one request: the head, then as many body bytes as it announces.
std::string ReadRequest(int fd) {
  std::string request = testpeers::ReadUntil(fd, "\r\n\r\n");
  const size_t field = request.find("Content-Length: ");
  if (field != std::string::npos) {
    request += testpeers::ReadExactly(fd, std::stoul(request.substr(field + 16)));
  }
  return request;
}

// A peer that answers the n-th request on its c-th connection with
// replies[c][n], and records every request.
class HttpPeer {
 public:
  explicit HttpPeer(std::vector<std::vector<Reply>> replies)
      : replies_(std::move(replies)),
        peer_([this](int fd, int index) { Serve(fd, index); }) {}

  uint16_t port() const { return peer_.port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }
  // Valid after Stop.
  const std::vector<std::string>& requests() const { return requests_; }
  int connections() const { return peer_.accepted(); }
  void Stop() { peer_.Stop(); }

 private:
  void Serve(int fd, int index) {
    if (index >= static_cast<int>(replies_.size())) return;
    for (const Reply& reply : replies_[static_cast<size_t>(index)]) {
      requests_.push_back(ReadRequest(fd));
      if (reply.split > 0) {
        testpeers::SendAll(fd, reply.bytes.substr(0, reply.split));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      testpeers::SendAll(fd, reply.bytes.substr(reply.split));
      if (reply.after == After::kClose) return;
    }
    testpeers::ReadToClose(fd);
  }

  std::vector<std::vector<Reply>> replies_;
  std::vector<std::string> requests_;
  ScriptedPeer peer_;
};

struct OpenRecord {
  RkHTTP record{};
  ~OpenRecord() { RkHTTPClose(&record); }
};

// Reads until a read delivers fewer bytes than asked.
std::string ReadBody(RkHTTP* record, uint32_t portion, uint32_t timeoutMs) {
  std::string body;
  std::vector<char> buffer(portion);
  for (;;) {
    uint32_t delivered = 0;
    EXPECT_EQ(RkHTTPRead(buffer.data(), &delivered, record, portion, timeoutMs), 0);
    body.append(buffer.data(), delivered);
    if (delivered < portion) return body;
  }
}

const char OK_CHUNKED[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct ResponseCase {
  const char* name;
  std::string response;
  After after;
  int32_t status;
  int32_t keepAlive;
  int32_t bodyMode;
  std::string body;
  int32_t finalState;  // after the reads
};

TEST(HttpResponse, HeadsAndBodiesAreReadAsTheyCome) {
  const ResponseCase cases[] = {
      {"1.0 with a length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       After::kClose, 200, 0, RK_HTTP_LENGTH, "hello", RK_HTTP_BODY},
      {"small letters", "http/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc",
       After::kWait, 404, 1, RK_HTTP_LENGTH, "abc", RK_HTTP_BODY},
      {"mixed letters", "hTtP/1.0 201 Created\r\nContent-Length: 2\r\n\r\nok",
       After::kWait, 201, 0, RK_HTTP_LENGTH, "ok", RK_HTTP_BODY},
      {"no status line", "<html>no status line</html>", After::kClose, 200, 0,
       RK_HTTP_RAW, "<html>no status line</html>", RK_HTTP_OPENED},
      {"another version", "HTTP/1.2 200 OK\r\n\r\nbody", After::kClose, 200, 0,
       RK_HTTP_RAW, "HTTP/1.2 200 OK\r\n\r\nbody", RK_HTTP_OPENED},
      {"hangs up after two bytes", "HT", After::kClose, 200, 0, RK_HTTP_RAW, "HT",
       RK_HTTP_OPENED},
      {"length wins over chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\nabcd",
       After::kWait, 200, 1, RK_HTTP_LENGTH, "abcd", RK_HTTP_BODY},
      {"chunk extension", std::string(OK_CHUNKED) + "5;name=value\r\nhello\r\n0\r\n\r\n",
       After::kWait, 200, 1, RK_HTTP_CHUNKED, "hello", RK_HTTP_IDLE},
      {"several chunks",
       std::string(OK_CHUNKED) + "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", After::kWait,
       200, 1, RK_HTTP_CHUNKED, "abc0123456789", RK_HTTP_IDLE},
      {"field names are case-sensitive",
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nuntil the end", After::kClose, 200, 0,
       RK_HTTP_TO_CLOSE, "until the end", RK_HTTP_OPENED},
      {"neither length nor chunks", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nuntil close",
       After::kClose, 200, 0, RK_HTTP_TO_CLOSE, "until close", RK_HTTP_OPENED},
      {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nrest",
       After::kClose, 200, 0, RK_HTTP_TO_CLOSE, "rest", RK_HTTP_OPENED},
      {"malformed chunk size", std::string(OK_CHUNKED) + "zz\r\nabc", After::kWait, 200,
       1, RK_HTTP_CHUNKED, "", RK_HTTP_OPENED},
      {"chunk size line too long", std::string(OK_CHUNKED) + "0000000000000005\r\nhello",
       After::kWait, 200, 1, RK_HTTP_CHUNKED, "", RK_HTTP_OPENED},
      {"size line without carriage return", std::string(OK_CHUNKED) + "5\nhello",
       After::kWait, 200, 1, RK_HTTP_CHUNKED, "", RK_HTTP_OPENED},
      {"hangs up inside a chunk", std::string(OK_CHUNKED) + "a\r\n01234", After::kClose,
       200, 1, RK_HTTP_CHUNKED, "01234", RK_HTTP_OPENED},
      {"hangs up before the final line end", std::string(OK_CHUNKED) + "2\r\nab\r\n0\r\n",
       After::kClose, 200, 1, RK_HTTP_CHUNKED, "ab", RK_HTTP_OPENED},
  };
  for (const auto& c : cases) {
    HttpPeer peer({{{c.response, c.after}}});
    OpenRecord client;
    ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                         nullptr, nullptr),
              0);
    int32_t status = -1;
    ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", STALL_MS), 0) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(client.record.keepAlive, c.keepAlive) << c.name;
    EXPECT_EQ(client.record.bodyMode, c.bodyMode) << c.name;
    EXPECT_EQ(ReadBody(&client.record, 64, STALL_MS), c.body) << c.name;
    EXPECT_EQ(client.record.state, c.finalState) << c.name;
    RkHTTPClose(&client.record);
  }
}

TEST(HttpResponse, LengthDelimitedBodyEndsOnTheReadThatFindsNothingLeft) {
  HttpPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0);
  char part[4];
  uint32_t delivered = 0;
  ASSERT_EQ(RkHTTPRead(part, &delivered, &client.record, 4, LONG_MS), 0);
  EXPECT_EQ(std::string(part, delivered), "abcd");
  ASSERT_EQ(RkHTTPRead(part, &delivered, &client.record, 4, LONG_MS), 0);
  EXPECT_EQ(std::string(part, delivered), "ef");
  EXPECT_EQ(client.record.state, RK_HTTP_BODY);
  ASSERT_EQ(RkHTTPRead(part, &delivered, &client.record, 4, LONG_MS), 0);
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(client.record.state, RK_HTTP_IDLE);
  EXPECT_EQ(RkHTTPRead(part, &delivered, &client.record, 4, LONG_MS),
            RK_HTTP_WRONG_STATE);
}

TEST(HttpResponse, UnreadableStatusGivesStatusZeroAndNoBody) {
  HttpPeer peer({{{"HTTP/1.1 abc\r\n\r\n"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = -1;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(client.record.keepAlive, 0);
  EXPECT_EQ(client.record.state, RK_HTTP_IDLE);
  EXPECT_STREQ(reinterpret_cast<const char*>(RkBufferData(&client.record.head)),
               "HTTP/1.1 abc");
  char byte;
  uint32_t delivered = 0;
  EXPECT_EQ(RkHTTPRead(&byte, &delivered, &client.record, 1, LONG_MS),
            RK_HTTP_WRONG_STATE);
}

TEST(HttpResponse, StalledBodyDeliversWhatCameThenGivesUp) {
  HttpPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0);
  char body[10];
  uint32_t delivered = 0;
  ASSERT_EQ(RkHTTPRead(body, &delivered, &client.record, 10, STALL_MS), 0);
  EXPECT_EQ(std::string(body, delivered), "abc");
  EXPECT_EQ(client.record.state, RK_HTTP_BODY);
  EXPECT_EQ(client.record.remaining, 7u);
  ASSERT_EQ(RkHTTPRead(body, &delivered, &client.record, 10, STALL_MS), 0);
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(client.record.state, RK_HTTP_OPENED);
}

TEST(HttpResponse, LostHeadsFailAndCloseTheConnection) {
  const std::string filler = "X-Filler: " + std::string(100, 'f') + "\r\n";
  std::string oversized = "HTTP/1.1 200 OK\r\n";
  while (oversized.size() <= RK_HTTP_MAX_HEAD) oversized += filler;
  const struct {
    const char* name;
    std::string response;
    After after;
  } cases[] = {
      {"hangs up at once", "", After::kClose},
      {"hangs up inside the status code", "HTTP/1.1 2", After::kClose},
      {"hangs up inside the head", "HTTP/1.1 200 OK\r\nContent-Le", After::kClose},
      {"head never ends", "HTTP/1.1 200 OK\r\nServer: slow\r\n", After::kWait},
      {"head beyond 64 KiB", oversized + "\r\n", After::kWait},
  };
  for (const auto& c : cases) {
    HttpPeer peer({{{c.response, c.after}}});
    OpenRecord client;
    ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                         nullptr, nullptr),
              0);
    int32_t status = -1;
    EXPECT_EQ(RkHTTPGet(&client.record, &status, "/", STALL_MS), RK_HTTP_EXCHANGE)
        << c.name;
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(client.record.state, RK_HTTP_OPENED) << c.name;
    EXPECT_EQ(client.record.socket.state, 0) << c.name;
  }
}

// Two responses on one kept-alive connection, each split at every offset:
// however the bytes come, the head ends where it ends and what follows is
// body, up to the next response.
TEST(HttpResponse, ResponsesSplitAtEveryOffsetReadTheSame) {
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked =
      std::string(OK_CHUNKED) + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  for (size_t split = 0; split < length.size() + chunked.size(); ++split) {
    // The split falls into the first response, or into the second.
    const size_t first = split < length.size() ? split : 0;
    const size_t second = split < length.size() ? 0 : split - length.size();
    HttpPeer peer({{{length, After::kWait, first}, {chunked, After::kWait, second}}});
    OpenRecord client;
    ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                         nullptr, nullptr),
              0);
    int32_t status = 0;
    ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0) << split;
    EXPECT_EQ(status, 200) << split;
    // Read to the empty delivery that frees the connection.
    EXPECT_EQ(ReadBody(&client.record, 5, LONG_MS), "hello") << split;
    ASSERT_EQ(client.record.state, RK_HTTP_IDLE) << split;
    ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0) << split;
    EXPECT_EQ(client.record.bodyMode, RK_HTTP_CHUNKED) << split;
    EXPECT_EQ(ReadBody(&client.record, 8, LONG_MS), "abcde") << split;
    EXPECT_EQ(client.record.state, RK_HTTP_IDLE) << split;
    RkHTTPClose(&client.record);
    peer.Stop();
    EXPECT_EQ(peer.connections(), 1) << split;
  }
}

// The bound counts every byte of the head, its final empty line included.
TEST(HttpResponse, HeadsAreBoundedAtExactly64KiB) {
  for (const uint32_t size : {RK_HTTP_MAX_HEAD, RK_HTTP_MAX_HEAD + 1}) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX: ";
    head += std::string(size - head.size() - 4, 'y') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    HttpPeer peer({{{head + "body"}}});
    OpenRecord client;
    ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                         nullptr, nullptr),
              0);
    int32_t status = 0;
    if (size == RK_HTTP_MAX_HEAD) {
      ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0);
      EXPECT_EQ(RkBufferLength(&client.record.head), size + 1u);
      EXPECT_EQ(ReadBody(&client.record, 8, LONG_MS), "body");
    } else {
      EXPECT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), RK_HTTP_EXCHANGE);
      EXPECT_EQ(client.record.state, RK_HTTP_OPENED);
    }
  }
}

TEST(HttpResponse, HeadJustBelowTheBoundIsRead) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n";
  while (head.size() + 40 < RK_HTTP_MAX_HEAD) head += "X: y\r\n";
  HttpPeer peer({{{head + "\r\nbody"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(RkBufferLength(&client.record.head), head.size() + 2 + 1);
  EXPECT_EQ(ReadBody(&client.record, 8, LONG_MS), "body");
}

TEST(HttpRequest, GetHeadIsExact) {
  HttpPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, (peer.Url() + "ignored").c_str(), 0, 0, nullptr,
                       nullptr, nullptr, nullptr),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/Core_a1.tvx?x=1", LONG_MS), 0);
  RkHTTPClose(&client.record);
  peer.Stop();
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], "GET http://" + host +
                                    "/Core_a1.tvx?x=1 HTTP/1.1\r\nHost: " + host +
                                    "\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST(HttpRequest, ThroughAProxyWithBothCredentialLines) {
  HttpPeer proxy({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, "http://assign.tarvex.invalid:8080/", 0x7F000001,
                       proxy.port(), "proxyuser", "proxypass", "user", "pass"),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0);
  RkHTTPClose(&client.record);
  proxy.Stop();
  ASSERT_EQ(proxy.requests().size(), 1u);
  // cHJveHl1c2VyOnByb3h5cGFzcw== and dXNlcjpwYXNz are the Base64 of
  // "proxyuser:proxypass" and "user:pass".
  EXPECT_EQ(proxy.requests()[0],
            "GET http://assign.tarvex.invalid:8080/ HTTP/1.1\r\n"
            "Host: assign.tarvex.invalid:8080\r\n"
            "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n"
            "Authorization: Basic dXNlcjpwYXNz\r\n"
            "Connection: Keep-Alive\r\n\r\n");
}

TEST(HttpRequest, PostHeadAndBodyAreExact) {
  const std::string payload("pay\0load\r\n", 10);
  HttpPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                  {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPPost(&client.record, &status, "/", payload.data(), 10, LONG_MS), 0);
  EXPECT_EQ(ReadBody(&client.record, 2, LONG_MS), "ok");
  // An empty body sends the head alone, and the answer is still read.
  ASSERT_EQ(RkHTTPPost(&client.record, &status, "/", nullptr, 0, LONG_MS), 0);
  EXPECT_EQ(status, 200);
  RkHTTPClose(&client.record);
  peer.Stop();
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  const std::string head = "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                           "\r\nConnection: Keep-Alive\r\nContent-Length: ";
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[0], head + "10\r\n\r\n" + payload);
  EXPECT_EQ(peer.requests()[1], head + "0\r\n\r\n");
  EXPECT_EQ(peer.connections(), 1);  // the second POST reused the connection
}

TEST(HttpRequest, ConnectionsAreKeptOnlyAfterAnHttp11BodyReadToItsEnd) {
  const std::string empty11 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  HttpPeer peer({
      {{empty11}, {"HTTP/1.1 200 OK\r\n\r\nto close", After::kClose}},
      {{"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}},
      {{empty11}},
  });
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = 0;
  for (int request = 0; request < 4; ++request) {
    ASSERT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), 0) << request;
    ReadBody(&client.record, 16, LONG_MS);
  }
  RkHTTPClose(&client.record);
  peer.Stop();
  EXPECT_EQ(peer.requests().size(), 4u);
  EXPECT_EQ(peer.connections(), 3);
}

TEST(HttpRequest, RefusesBadCallsBeforeSendingAnything) {
  HttpPeer peer({});
  OpenRecord client;
  int32_t status = -1;
  EXPECT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), RK_HTTP_WRONG_STATE);
  ASSERT_EQ(RkHTTPOpen(&client.record, peer.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  EXPECT_EQ(RkHTTPGet(nullptr, &status, "/", LONG_MS), RK_HTTP_ARGUMENT);
  EXPECT_EQ(RkHTTPGet(&client.record, &status, nullptr, LONG_MS), RK_HTTP_ARGUMENT);
  EXPECT_EQ(RkHTTPPost(&client.record, &status, "/", nullptr, 5, LONG_MS),
            RK_HTTP_ARGUMENT);
  for (const char* path : {"/a b", "/a\r\nX-Injected: 1", "/\t", "/\x7F"}) {
    status = -1;
    EXPECT_EQ(RkHTTPGet(&client.record, &status, path, LONG_MS), RK_HTTP_ARGUMENT)
        << path;
    EXPECT_EQ(status, 0);
  }
  char byte;
  uint32_t delivered = 0;
  EXPECT_EQ(RkHTTPRead(&byte, &delivered, &client.record, 1, LONG_MS),
            RK_HTTP_WRONG_STATE);
  RkHTTPClose(&client.record);
  peer.Stop();
  EXPECT_EQ(peer.connections(), 0);
}

TEST(HttpRequest, RefusedConnectionFails) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testpeers::FreePort()) + "/";
  OpenRecord client;
  ASSERT_EQ(
      RkHTTPOpen(&client.record, url.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr),
      0);
  int32_t status = -1;
  EXPECT_EQ(RkHTTPGet(&client.record, &status, "/", LONG_MS), RK_HTTP_EXCHANGE);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(client.record.state, RK_HTTP_OPENED);
}

}  // namespace
