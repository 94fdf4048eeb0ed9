// The HTTP client against real peers: Python's own HTTP/1.1 server (fixed,
// chunked and close-delimited bodies, GET, POST, connection reuse) and
// tinyproxy with Basic proxy authentication.
#include "netlib/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netlib/test_peers.h"
#include "testsupport/scratch_folder.h"

namespace {

using testpeers::LOOPBACK;

constexpr uint32_t TIMEOUT_MS = 30000;
constexpr uint32_t READ_SIZE = 10240;  // what the client's core download asks for

// The server's body pattern, computed independently of the server.
std::string Pattern(size_t count) {
  std::string bytes(count, '\0');
  // Byte i is (i * 31 + 7) mod 251, so the body starts 7, 38, 69, and byte 8 is 255 mod 251 = 4.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
  return bytes;
}

class PythonServer {
 public:
  // Starts python3 on the test data's http_server.py with the free port as its argument;
  // ServerProcess is given the same port.
  PythonServer()
      : port_(testpeers::FreePort()),
        server_(
            "python3",
            {(testpeers::TestData() / "http_server.py").string(), std::to_string(port_)},
            port_) {}
  uint16_t port() const { return port_; }
  bool ready() const { return server_.ready(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // port_ is declared before server_, so it is already set when server_'s initializer reads it.
  uint16_t port_;
  testpeers::ServerProcess server_;
};

struct OpenRecord {
  RkHTTP record{};
  // Closing in the destructor also runs when an ASSERT leaves a test early.
  ~OpenRecord() { RkHTTPClose(&record); }
};

// Reads the body as the client does: portions of READ_SIZE until one comes
// back short.
std::string ReadBody(RkHTTP* record, uint32_t portion = READ_SIZE) {
  std::string body;
  std::vector<char> buffer(portion);
  // Stops at the first short read. A 10240-byte body takes a second read that returns 0, while a
  // 10241-byte body ends on a read of 1. A failed read leaves delivered at 0 and so also ends the
  // loop.
  for (;;) {
    uint32_t delivered = 0;
    EXPECT_EQ(RkHTTPRead(buffer.data(), &delivered, record, portion, TIMEOUT_MS), 0);
    body.append(buffer.data(), delivered);
    if (delivered < portion) return body;
  }
}

// The field "name value" of an /echo description.
std::string EchoField(const std::string& echo, const std::string& name) {
  // When the field is the last one and has no newline, end is npos and the oversized count makes
  // substr take the rest.
  const size_t start = echo.find(name + " ");
  if (start == std::string::npos) return "<missing>";
  const size_t end = echo.find('\n', start);
  return echo.substr(start + name.size() + 1, end - start - name.size() - 1);
}

TEST(HttpServer, BodiesOfEveryFramingArriveWhole) {
  PythonServer server;
  ASSERT_TRUE(server.ready());
  const struct {
    const char* framing;
    int32_t bodyMode;
    int32_t keepAlive;
    int32_t finalState;  // after one more read behind the body's end
  } framings[] = {
      {"fixed", RK_HTTP_LENGTH, 1, RK_HTTP_IDLE},
      {"chunked", RK_HTTP_CHUNKED, 1, RK_HTTP_IDLE},
      {"close", RK_HTTP_TO_CLOSE, 0, RK_HTTP_OPENED},
      {"old", RK_HTTP_LENGTH, 0, RK_HTTP_IDLE},
  };
  for (const auto& f : framings) {
    // The sizes sit on either side of READ_SIZE, and 300000 needs about thirty reads.
    for (size_t size : {0, 1, 10239, 10240, 10241, 300000}) {
      const std::string what = std::string(f.framing) + "/" + std::to_string(size);
      OpenRecord client;
      ASSERT_EQ(RkHTTPOpen(&client.record, server.Url().c_str(), 0, 0, nullptr, nullptr,
                           nullptr, nullptr),
                0);
      int32_t status = 0;
      ASSERT_EQ(RkHTTPGet(&client.record, &status, ("/" + what).c_str(), TIMEOUT_MS), 0)
          << what;
      EXPECT_EQ(status, 200) << what;
      EXPECT_EQ(client.record.bodyMode, f.bodyMode) << what;
      EXPECT_EQ(client.record.keepAlive, f.keepAlive) << what;
      // Comparing inside EXPECT_TRUE keeps a failure from printing bodies of up to 300000 bytes.
      EXPECT_TRUE(ReadBody(&client.record) == Pattern(size)) << what;
      char extra;
      uint32_t delivered = 1;
      // A length-framed body that ended on a read still leaves the record in RK_HTTP_BODY; one
      // more read finds nothing remaining and moves it to RK_HTTP_IDLE. A close-framed body ends
      // when the server closes, which drops the connection and leaves RK_HTTP_OPENED.
      if (client.record.state == RK_HTTP_BODY) {
        EXPECT_EQ(RkHTTPRead(&extra, &delivered, &client.record, 1, TIMEOUT_MS), 0)
            << what;
        EXPECT_EQ(delivered, 0u) << what;
      }
      EXPECT_EQ(client.record.state, f.finalState) << what;
    }
  }
}

TEST(HttpServer, PostCarriesTheBodyAndTheAbsoluteUri) {
  PythonServer server;
  ASSERT_TRUE(server.ready());
  std::string body = Pattern(70000);
  body[5] = '\0';  // binary bodies pass unchanged
  // The empty body makes the request send only its head, with Content-Length 0.
  for (const std::string& sent : {body, std::string()}) {
    OpenRecord client;
    ASSERT_EQ(RkHTTPOpen(&client.record, server.Url().c_str(), 0, 0, nullptr, nullptr,
                         nullptr, nullptr),
              0);
    int32_t status = 0;
    ASSERT_EQ(RkHTTPPost(&client.record, &status, "/echo", sent.data(),
                         static_cast<uint32_t>(sent.size()), TIMEOUT_MS),
              0);
    EXPECT_EQ(status, 200);
    const std::string echo = ReadBody(&client.record);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(EchoField(echo, "method"), "POST");
    // The request line carries the absolute URI with the host, not just the path.
    EXPECT_EQ(EchoField(echo, "target"), "http://" + host + "/echo");
    EXPECT_EQ(EchoField(echo, "host"), host);
    EXPECT_EQ(EchoField(echo, "length"), std::to_string(sent.size()));
    // No server credentials were given, so the request has no Authorization line.
    EXPECT_EQ(EchoField(echo, "authorization"), "None");
    // The echo description ends with the received body, so its tail must equal what was sent.
    EXPECT_TRUE(echo.size() >= sent.size() &&
                echo.compare(echo.size() - sent.size(), sent.size(), sent) == 0);
  }
}

TEST(HttpServer, KeptConnectionsAreReusedOthersAreRenewed) {
  PythonServer server;
  ASSERT_TRUE(server.ready());
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, server.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  // Each step: the request, then whether its answer came on the connection of
  // the step before.
  const struct {
    const char* path;
    bool sameConnection;
  } steps[] = {
      {"/echo", false},        {"/fixed/5000", true}, {"/echo", true},
      {"/chunked/3000", true}, {"/echo", true},       {"/close/10", true},
      {"/echo", false},        {"/old/10", true},     {"/echo", false},
  };
  std::string previous;
  // Reading a close-framed body to its end drops the connection. An "old" response has keepAlive
  // 0, so the request after it drops the connection before sending. Either way the next /echo
  // opens a new connection, and the first step has nothing to compare with.
  for (const auto& step : steps) {
    int32_t status = 0;
    ASSERT_EQ(RkHTTPGet(&client.record, &status, step.path, TIMEOUT_MS), 0) << step.path;
    const std::string head(
        reinterpret_cast<const char*>(RkBufferData(&client.record.head)));
    const size_t at = head.find("X-Connection: ");
    ASSERT_NE(at, std::string::npos) << step.path;
    // 14 is the length of "X-Connection: ", and the value runs to the next carriage return.
    const std::string connection = head.substr(at + 14, head.find('\r', at) - at - 14);
    if (!previous.empty()) {
      EXPECT_EQ(connection == previous, step.sameConnection) << step.path;
    }
    previous = connection;
    ReadBody(&client.record);
    char extra;
    uint32_t delivered = 0;
    // The extra read moves a finished length-framed body out of RK_HTTP_BODY; without it the next
    // GET would be refused.
    if (client.record.state == RK_HTTP_BODY) {
      RkHTTPRead(&extra, &delivered, &client.record, 1, TIMEOUT_MS);
    }
  }
}

TEST(HttpServer, UnreadBodyOnAKeptConnectionBlocksTheNextRequest) {
  PythonServer server;
  ASSERT_TRUE(server.ready());
  OpenRecord client;
  ASSERT_EQ(RkHTTPOpen(&client.record, server.Url().c_str(), 0, 0, nullptr, nullptr,
                       nullptr, nullptr),
            0);
  int32_t status = 0;
  ASSERT_EQ(RkHTTPGet(&client.record, &status, "/fixed/100", TIMEOUT_MS), 0);
  char part[10];
  uint32_t delivered = 0;
  ASSERT_EQ(RkHTTPRead(part, &delivered, &client.record, sizeof part, TIMEOUT_MS), 0);
  // On a kept connection the record stays in RK_HTTP_BODY while body bytes are unread, so the GET
  // is refused after status is zeroed. With keepAlive other than 1, the connection would be
  // dropped first and the request sent.
  EXPECT_EQ(RkHTTPGet(&client.record, &status, "/echo", TIMEOUT_MS), RK_HTTP_WRONG_STATE);
  EXPECT_EQ(status, 0);
  // The body goes on where it stopped.
  EXPECT_TRUE(std::string(part, delivered) + ReadBody(&client.record) == Pattern(100));
}

// tinyproxy with one user; it runs in the foreground with its configuration
// in a temporary folder, and as root it is told to become nobody.
class Tinyproxy {
 public:
  Tinyproxy() : port_(testpeers::FreePort()) {
    const auto config = folder_.path() / "tinyproxy.conf";
    std::ofstream conf(config);
    // Listen and Allow confine the proxy to loopback, and the one BasicAuth user is the pair in
    // the first case below.
    conf << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
         << "MaxClients 8\nBasicAuth tvxproxy pr0xy-s3cret\n";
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
  // server_ is a pointer so the process starts only in the constructor body, after the
  // configuration is written and closed. folder_ is declared first, so its path exists by then.
  std::unique_ptr<testpeers::ServerProcess> server_;
};

TEST(HttpProxy, TinyproxyForwardsWithTheRightCredentialsOnly) {
  PythonServer server;
  Tinyproxy proxy;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(proxy.ready());
  // A wrong user or password is expected to give 401 and no credentials 407, all as completed
  // exchanges whose call returns 0.
  const struct {
    const char* user;
    const char* password;
    int32_t status;
  } cases[] = {
      {"tvxproxy", "pr0xy-s3cret", 200},
      {"tvxproxy", "wrong", 401},
      {"someone", "pr0xy-s3cret", 401},
      {nullptr, nullptr, 407},
  };
  for (const auto& c : cases) {
    const std::string who =
        c.user == nullptr ? "none" : std::string(c.user) + ":" + c.password;
    OpenRecord client;
    ASSERT_EQ(RkHTTPOpen(&client.record, server.Url().c_str(), LOOPBACK, proxy.port(),
                         c.user, c.password, nullptr, nullptr),
              0);
    // Through a proxy the server's name is never resolved.
    EXPECT_EQ(client.record.serverAddress, 0u);
    int32_t status = 0;
    ASSERT_EQ(RkHTTPGet(&client.record, &status, "/echo", TIMEOUT_MS), 0) << who;
    EXPECT_EQ(status, c.status) << who;
    const std::string body = ReadBody(&client.record);
    if (c.status == 200) {
      EXPECT_EQ(EchoField(body, "method"), "GET");
      EXPECT_EQ(EchoField(body, "host"), "127.0.0.1:" + std::to_string(server.port()));
      // The proxy keeps the credentials meant for it.
      EXPECT_EQ(EchoField(body, "proxy-authorization"), "None");
    } else {
      // A refused request never reaches the server, so the body is the proxy's own page, not an
      // echo.
      EXPECT_EQ(body.find("method GET"), std::string::npos) << who;
    }
  }
}

}  // namespace
