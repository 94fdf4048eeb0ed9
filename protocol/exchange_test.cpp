// ServerExchange and doReadBytes over both transports against a loopback
// HTTP peer, and the system transport through a real proxy (tinyproxy).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "protocol/protocol.h"
#include "protocol/protocol_test_support.h"
#include "testsupport/scratch_folder.h"

namespace {

using ptest::HttpResponse;
using ptest::PacketServer;
using ptest::Request;

// Bytes that are not text, so that nothing can be mistaken for a head.
std::string Pattern(size_t count, int seed = 7) {
  // (i * 31 + seed) % 251 repeats every 251 bytes; with seed 7, byte 0 is 7 and byte 1 is 38, and
  // patterns with different seeds below 251 differ at every position.
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

// One exchange with a peer that answers with response; the reply bytes
// and the status.
int Exchange(const std::string& response, std::string* reply, size_t replyLength,
             const std::string& request, Request* seen = nullptr,
             std::string* log = nullptr) {
  // Every connection gets the same response, whatever it sent.
  PacketServer server([&](int, const Request&) { return response; });
  reply->assign(replyLength, '\0');
  int status = 0;
  const std::string printed = ptest::CaptureLog([&] {
    status = ServerExchange("127.0.0.1", server.port(), request.data(),
                            static_cast<uint32_t>(request.size()), reply->data(),
                            static_cast<uint32_t>(replyLength), 0, nullptr);
  });
  server.Stop();
  if (seen != nullptr && !server.requests().empty()) *seen = server.requests()[0];
  if (log != nullptr) *log = printed;
  return status;
}

class ExchangeTest : public ptest::ScratchTest,
                     public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // True sends ServerExchange down SystemExchange and false down LibraryExchange, so each
    // parameterized test runs once per transport.
    Settings.useSystemSettings = GetParam();
  }
};

TEST_P(ExchangeTest, PostsThePacketAsTheBodyToTheRoot) {
  const std::string packet = Pattern(432);
  std::string reply;
  Request seen;
  ASSERT_EQ(Exchange(HttpResponse(Pattern(272, 3)), &reply, 272, packet, &seen), 0);
  EXPECT_EQ(reply, Pattern(272, 3));
  EXPECT_EQ(seen.body, packet);
  // The system transport sends an origin-form request line with its own agent and no-cache headers
  // and no Content-Type; the library transport names the full URL in the request line.
  if (GetParam()) {
    EXPECT_EQ(seen.head.rfind("POST / HTTP/1.0\r\n", 0), 0u) << seen.head;
    EXPECT_NE(seen.head.find("\r\nUser-Agent: Tarvex/4.00\r\n"), std::string::npos);
    EXPECT_NE(seen.head.find("\r\nPragma: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(seen.head.find("Content-Type"), std::string::npos);
  } else {
    EXPECT_EQ(seen.head.rfind("POST http://127.0.0.1:", 0), 0u) << seen.head;
  }
}

TEST_P(ExchangeTest, RepliesOfEveryShape) {
  const std::string body = Pattern(512, 11);
  // Each case asks for 512 bytes. A CR LF before the body is skipped and bytes past 512 are
  // ignored. A body that ends short of 512 after that skip fails with -1: 510 bytes, or 511 behind
  // a CR LF. A non-200 status and an empty answer fail too.
  const struct {
    const char* what;
    std::string response;
    int status;
  } cases[] = {
      {"exact", HttpResponse(body), 0},
      {"CR LF in front", HttpResponse(body, 200, "\r\n"), 0},
      {"longer than expected", HttpResponse(body + "tail"), 0},
      {"two bytes short", HttpResponse(body.substr(0, 510)), -1},
      {"CR LF in front, then short", HttpResponse(body.substr(0, 511), 200, "\r\n"), -1},
      {"status 404", HttpResponse(body, 404), -1},
      {"no response at all", "", -1},
  };
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(Exchange(c.response, &reply, 512, "x"), c.status) << c.what;
    // The reply is compared only where the exchange should succeed.
    if (c.status == 0) {
      EXPECT_EQ(reply, body) << c.what;
    }
  }
}

class LibraryExchangeTest : public ptest::ScratchTest {};

// A head with status 100 and nothing after it is taken as final by the
// library's client; HTTP makes 100 an interim status, and libcurl waits for
// the final head behind it, so only the library transport can see this.
TEST_F(LibraryExchangeTest, StatusOneHundredIsAcceptedByTheLibraryTransport) {
  const std::string body = Pattern(512, 11);
  std::string reply;
  EXPECT_EQ(Exchange(HttpResponse(body, 100), &reply, 512, "x"), 0);
  EXPECT_EQ(reply, body);
}

TEST_P(ExchangeTest, FailuresSayWhatWentWrong) {
  std::string reply, log;
  // The two transports word a status failure differently, so the expected message is picked by the
  // parameter.
  Exchange(HttpResponse("abc", 404), &reply, 3, "x", nullptr, &log);
  if (GetParam()) {
    EXPECT_NE(log.find("Error: Got status code 404 from server\n"), std::string::npos)
        << log;
  } else {
    EXPECT_NE(log.find("- Couldn't send HTTP request to server\n  (Got status 404)\n"),
              std::string::npos)
        << log;
  }
  // A port nobody listens on.
  const uint16_t closed = testpeers::FreePort();
  // A refused connection must fail as well; the system transport's message still names wininet.
  log = ptest::CaptureLog([&] {
    EXPECT_EQ(ServerExchange("127.0.0.1", closed, "x", 1, reply.data(), 3, 0, nullptr),
              -1);
  });
  EXPECT_NE(log.find(GetParam() ? "Couldn't send HTTP request to server (wininet)\n"
                                : "- Couldn't send HTTP request to server\n"),
            std::string::npos)
      << log;
}

TEST_F(LibraryExchangeTest, TheCrLfRuleIsLoggedAtVerbosityNine) {
  std::string reply, log;
  // Verbosity nine shows the first two reply bytes as hex, second byte first: a leading CR LF
  // appears as 0A0D and is skipped, while a body starting with AB appears as 4241.
  ASSERT_EQ(Exchange(HttpResponse("ABCD", 200, "\r\n"), &reply, 4, "x", nullptr, &log),
            0);
  EXPECT_NE(log.find("Initial: 0A0D; CliHTTPRecv: Got seq (0A0D), ignoring\n"),
            std::string::npos)
      << log;
  ASSERT_EQ(Exchange(HttpResponse("ABCD"), &reply, 4, "x", nullptr, &log), 0);
  EXPECT_NE(log.find("Initial: 4241; "), std::string::npos) << log;
}

TEST_P(ExchangeTest, AKeptConversationDeliversThePayloadAfterTheHeader) {
  // Large enough to pass through the system transport's pending buffer
  // many times over.
  const std::string header = Pattern(512, 1);
  const std::string payload = Pattern(3 * 1024 * 1024 + 5, 2);
  PacketServer server(
      [&](int, const Request&) { return HttpResponse(header + payload, 200, "\r\n"); });
  std::string reply(512, '\0');
  Connection connection{};
  // keepOpen 1 leaves the payload behind the 512-byte header unread in the connection for
  // doReadBytes.
  ASSERT_EQ(ServerExchange("127.0.0.1", server.port(), "req", 3, reply.data(), 512, 1,
                           &connection),
            0);
  EXPECT_EQ(reply, header);
  EXPECT_EQ(connection.kind, GetParam() ? CONNECTION_SYSTEM : CONNECTION_LIBRARY);
  ASSERT_NE(connection.state, nullptr);
  std::string first(1000, '\0');
  // keepOpen 1 keeps the conversation for the next read; the second read, with 0, takes the
  // remaining 3144733 bytes and then clears state.
  ASSERT_EQ(doReadBytes(&connection, first.data(), 1000, 1), 0);
  std::string rest(payload.size() - 1000, '\0');
  ASSERT_EQ(doReadBytes(&connection, rest.data(), static_cast<uint32_t>(rest.size()), 0),
            0);
  EXPECT_EQ(first + rest, payload);
  EXPECT_EQ(connection.state, nullptr);
}

TEST_P(ExchangeTest, AReadPastTheEndFailsAndStillCloses) {
  // 520 body bytes against a 512-byte reply leave 8, so asking for 100 fails, yet keepOpen 0 still
  // releases the state.
  PacketServer server([&](int, const Request&) { return HttpResponse(Pattern(520)); });
  std::string reply(512, '\0');
  Connection connection{};
  ASSERT_EQ(ServerExchange("127.0.0.1", server.port(), "r", 1, reply.data(), 512, 1,
                           &connection),
            0);
  std::string payload(100, '\0');
  EXPECT_EQ(doReadBytes(&connection, payload.data(), 100, 0), -1);
  EXPECT_EQ(connection.state, nullptr);
}

TEST_P(ExchangeTest, HostsThatCouldChangeTheUrlAreRefusedBeforeConnecting) {
  PacketServer server([&](int, const Request&) { return HttpResponse("abc"); });
  std::string reply(3, '\0');
  // An empty host, a trailing space, a slash, a CR LF that would start a new header line and a tab
  // are all refused, and the server records no request.
  for (const char* host :
       {"", "127.0.0.1 ", "127.0.0.1/x", "127.0.0.1\r\nX: y", "a\tb"}) {
    EXPECT_EQ(ServerExchange(host, server.port(), "x", 1, reply.data(), 3, 0, nullptr),
              -1)
        << host;
  }
  server.Stop();
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, ExchangeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& transport) {
                           // Names the instances Library and System instead of 0 and 1.
                           return transport.param ? "System" : "Library";
                         });

class ReadBytesTest : public ptest::ScratchTest {};

TEST_F(ReadBytesTest, UnusableConnectionsAreNamed) {
  char buffer[4];
  // wrongKind has state, so only its kind can reject it; empty is zero-initialized and is expected
  // to fail on its null state.
  Connection wrongKind{7, buffer};
  Connection empty{};
  const struct {
    Connection* connection;
    const char* message;
  } cases[] = {
      {nullptr, "Empty connection\n"},
      {&wrongKind, "Bad connection type received by doReadBytes\n"},
      {&empty, "Connection not vaild for doReadBytes\n"},
  };
  for (const auto& c : cases) {
    const std::string log = ptest::CaptureLog(
        [&] { EXPECT_EQ(doReadBytes(c.connection, buffer, 4, 0), -1) << c.message; });
    // The log must equal the message exactly, so nothing else is logged on these paths.
    EXPECT_EQ(log, c.message);
  }
}

class SystemRequestTest : public ptest::ScratchTest {};

TEST_F(SystemRequestTest, GetReadsTheBodyInParts) {
  // No length in the head: the body ends when the server closes.
  const std::string body = Pattern(100000, 5);
  PacketServer server(
      [&](int, const Request&) { return "HTTP/1.0 200 OK\r\n\r\n" + body; });
  Connection connection{};
  ASSERT_EQ(SystemRequest("GET", "127.0.0.1", server.port(), "/dir/Core_7a.tvx", nullptr,
                          0, &connection),
            0);
  std::string received;
  char block[10240];
  uint32_t delivered = 0;
  // At the end of the body SystemRead returns 0 with delivered 0, which ends the loop after the
  // last block is appended.
  do {
    ASSERT_EQ(SystemRead(&connection, block, sizeof block, &delivered), 0);
    EXPECT_LE(delivered, sizeof block);
    received.append(block, delivered);
  } while (delivered > 0);
  // A final zero-byte read with keepOpen 0 is expected to succeed once the body is drained.
  EXPECT_EQ(doReadBytes(&connection, nullptr, 0, 0), 0);
  EXPECT_EQ(received, body);
  server.Stop();
  ASSERT_EQ(server.requests().size(), 1u);
  // The request line carries the path as given, in HTTP/1.0.
  EXPECT_EQ(server.requests()[0].head.rfind("GET /dir/Core_7a.tvx HTTP/1.0\r\n", 0), 0u);
}

TEST_F(SystemRequestTest, PathsThatCouldSplitTheRequestLineAreRefused) {
  PacketServer server([&](int, const Request&) { return HttpResponse("abc"); });
  Connection connection{};
  // A space, a CR LF or a tab could split the request line, and a path without a leading slash is
  // refused too; each leaves state null, and a PUT method is refused as well.
  for (const char* path : {"/a b", "/a\r\nX: y", "relative", "/tab\t"}) {
    EXPECT_EQ(
        SystemRequest("GET", "127.0.0.1", server.port(), path, nullptr, 0, &connection),
        -1)
        << path;
    EXPECT_EQ(connection.state, nullptr);
  }
  EXPECT_EQ(
      SystemRequest("PUT", "127.0.0.1", server.port(), "/", nullptr, 0, &connection), -1);
  server.Stop();
  EXPECT_TRUE(server.requests().empty());
}

// tinyproxy on loopback; as root it is told to become nobody.
class Tinyproxy {
 public:
  // The port is picked before the config is written, since tinyproxy listens on the port it is
  // told; -d keeps it in the foreground and -c names the config.
  Tinyproxy() : port_(testpeers::FreePort()) {
    const auto config = folder_.path() / "tinyproxy.conf";
    std::ofstream conf(config);
    conf << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
         << "MaxClients 8\n";
    if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    conf.close();
    server_ = std::make_unique<testpeers::ServerProcess>(
        "tinyproxy", std::vector<std::string>{"-d", "-c", config.string()}, port_);
  }
  uint16_t port() const { return port_; }
  bool ready() const { return server_->ready(); }

 private:
  testsupport::ScratchFolder folder_{"tvxnet"};
  uint16_t port_;
  std::unique_ptr<testpeers::ServerProcess> server_;
};

TEST_F(SystemRequestTest, TheSystemTransportGoesThroughTheProxyOfTheEnvironment) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready());
  const std::string reply = Pattern(272, 9);
  PacketServer server(
      [&](int, const Request&) { return HttpResponse(reply, 200, "\r\n"); });
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Set only for this exchange: the system transport is expected to take its proxy from
  // http_proxy, and unsetting it afterwards keeps other tests direct.
  setenv("http_proxy", proxyUrl.c_str(), 1);
  Settings.useSystemSettings = true;
  std::string received(272, '\0');
  const std::string packet = Pattern(432, 4);
  EXPECT_EQ(ServerExchange("127.0.0.1", server.port(), packet.data(), 432,
                           received.data(), 272, 0, nullptr),
            0);
  unsetenv("http_proxy");
  server.Stop();
  EXPECT_EQ(received, reply);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, packet);
  // Only a request that passed the proxy carries its mark.
  EXPECT_NE(server.requests()[0].head.find("tinyproxy"), std::string::npos)
      << server.requests()[0].head;
}

}  // namespace
