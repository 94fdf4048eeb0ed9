// SOCKS connections: the exact handshake bytes against a scripted proxy, and
// interoperation with real SOCKS servers (microsocks for SOCKS 5 with user
// name and password, Dante for SOCKS 4).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netlib/socket.h"
#include "netlib/test_peers.h"
#include "testsupport/scratch_folder.h"

namespace {

using testpeers::LOOPBACK;
using testpeers::ScriptedPeer;

// The port goes on the wire as the bytes 0x1F 0x90, which the expected requests below spell out.
constexpr uint16_t DESTINATION_PORT = 8080;  // 0x1F90

struct OpenSocket {
  RkSocket record{};
  // The record is declared after the proxy peer, so it is closed first.
  ~OpenSocket() { RkSocketClose(&record); }
};

int ConnectVia(RkSocket* socket, uint16_t proxyPort, const char* credentials,
               uint16_t destinationPort = DESTINATION_PORT,
               int32_t type = RK_SOCK_STREAM) {
  // The destination is LOOPBACK at destinationPort, reached through a proxy at LOOPBACK and
  // proxyPort, with no local bind.
  return RkSocketConnect(socket, LOOPBACK, destinationPort, 0, 0, type, LOOPBACK,
                         proxyPort, credentials);
}

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  // Each value is cut to a char, so values such as 0xFF and 0x90 become single bytes.
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// What the client must send to ask for 127.0.0.1:8080.
const std::string SOCKS4_HEAD = Bytes({4, 1, 0x1F, 0x90, 127, 0, 0, 1});
// Version 5, one method offered, method 2 (user name and password).
const std::string SOCKS5_GREETING = Bytes({5, 1, 2});
const std::string SOCKS5_CONNECT = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

// One exchange of the scripted proxy: read this many bytes, then answer.
struct Step {
  // The proxy reads exactly this many bytes before answering. A client message that is too long or
  // too short shifts everything after it, and the mismatch shows in the bytes collected.
  size_t expect;
  std::string reply;
};

struct HandshakeCase {
  const char* name;
  const char* credentials;
  std::vector<Step> steps;
  std::string expectedRequest;  // every byte the client sent, in order
  int expectedCode;
};

TEST(SocksHandshake, SendsTheExactMessagesAndMapsEveryReply) {
  // Status 0x5A grants a SOCKS 4 request; status 0 grants a SOCKS 5 request.
  const std::string granted4 = Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0});
  const std::string granted5 = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  // 1, 4, "user", 6, "secret": the 13 bytes of the user name and password message.
  const std::string userPassword = Bytes({1, 4}) + "user" + Bytes({6}) + "secret";
  // "user;" and null credentials both lead to SOCKS 4: the id goes out zero-terminated, and with
  // no credentials only the zero byte is sent (9 bytes). ";pw" sends an empty user name (1, 0, 2,
  // "pw"). A 3-byte reply followed by a close must fail as RK_SOCKET_LOST.
  const HandshakeCase cases[] = {
      {"socks4 with user id", "user", {{13, granted4}}, SOCKS4_HEAD + "user" + '\0', 0},
      {"socks4, empty password",
       "user;",
       {{13, granted4}},
       SOCKS4_HEAD + "user" + '\0',
       0},
      {"socks4, no credentials", nullptr, {{9, granted4}}, SOCKS4_HEAD + '\0', 0},
      {"socks4 no ident",
       "u",
       {{10, Bytes({0, 0x5C, 0, 0, 0, 0, 0, 0})}},
       SOCKS4_HEAD + "u" + '\0',
       RK_SOCKET_CREDENTIALS},
      {"socks4 ident mismatch",
       "u",
       {{10, Bytes({0, 0x5D, 0, 0, 0, 0, 0, 0})}},
       SOCKS4_HEAD + "u" + '\0',
       RK_SOCKET_CREDENTIALS},
      {"socks4 rejected",
       "u",
       {{10, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}},
       SOCKS4_HEAD + "u" + '\0',
       RK_SOCKET_FAILED},
      {"socks4 short reply",
       "u",
       {{10, Bytes({0, 0x5A, 0})}},
       SOCKS4_HEAD + "u" + '\0',
       RK_SOCKET_LOST},
      {"socks5 user and password",
       "user;secret",
       {{3, Bytes({5, 2})}, {13, Bytes({1, 0})}, {10, granted5}},
       SOCKS5_GREETING + userPassword + SOCKS5_CONNECT,
       0},
      {"socks5 empty user name",
       ";pw",
       {{3, Bytes({5, 2})}, {5, Bytes({1, 0})}, {10, granted5}},
       SOCKS5_GREETING + Bytes({1, 0, 2}) + "pw" + SOCKS5_CONNECT,
       0},
      {"socks5 proxy wants no authentication",
       "user;secret",
       {{3, Bytes({5, 0})}, {10, granted5}},
       SOCKS5_GREETING + SOCKS5_CONNECT,
       0},
      {"socks5 no acceptable method",
       "user;secret",
       {{3, Bytes({5, 0xFF})}},
       SOCKS5_GREETING,
       RK_SOCKET_CREDENTIALS},
      {"socks5 other method",
       "user;secret",
       {{3, Bytes({5, 1})}},
       SOCKS5_GREETING,
       RK_SOCKET_CREDENTIALS},
      {"socks5 password refused",
       "user;secret",
       {{3, Bytes({5, 2})}, {13, Bytes({1, 1})}},
       SOCKS5_GREETING + userPassword,
       RK_SOCKET_CREDENTIALS},
      {"socks5 connect refused",
       "user;secret",
       {{3, Bytes({5, 2})},
        {13, Bytes({1, 0})},
        {10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       SOCKS5_GREETING + userPassword + SOCKS5_CONNECT,
       RK_SOCKET_FAILED},
      {"socks5 proxy hangs up",
       "user;secret",
       {{3, ""}},
       SOCKS5_GREETING,
       RK_SOCKET_LOST},
  };
  for (const auto& c : cases) {
    std::string seen;
    // Each case gets its own proxy; seen collects every byte the client sent, in order.
    ScriptedPeer proxy([&](int fd, int) {
      for (const Step& step : c.steps) {
        seen += testpeers::ReadExactly(fd, step.expect);
        testpeers::SendAll(fd, step.reply);
      }
      // On success the proxy keeps reading until the client closes, so a stray extra byte from the
      // client would show in seen.
      if (c.expectedCode == 0) seen += testpeers::ReadToClose(fd);
    });
    OpenSocket client;
    EXPECT_EQ(ConnectVia(&client.record, proxy.port(), c.credentials), c.expectedCode)
        << c.name;
    if (c.expectedCode == 0) {
      EXPECT_EQ(client.record.state, 1) << c.name;
      EXPECT_EQ(client.record.remoteAddress, LOOPBACK) << c.name;
      EXPECT_EQ(client.record.remotePort, DESTINATION_PORT) << c.name;
      EXPECT_EQ(client.record.socksAddress, LOOPBACK) << c.name;
      EXPECT_EQ(client.record.socksPort, proxy.port()) << c.name;
      EXPECT_STREQ(client.record.socksCredentials,
                   c.credentials == nullptr ? "" : c.credentials)
          << c.name;
      // This close ends the proxy's ReadToClose; the destructor then finds the record already
      // closed.
      EXPECT_EQ(RkSocketClose(&client.record), 0);
    } else {
      // A refused handshake must leave the record closed.
      EXPECT_EQ(client.record.state, 0) << c.name;
    }
    proxy.Stop();
    // seen is compared only after proxy.Stop().
    EXPECT_EQ(seen, c.expectedRequest) << c.name;
  }
}

TEST(SocksHandshake, BadRequestsAreRefusedBeforeAnyConnection) {
  // 64 characters are one too many. The 63-character text below, 31 + ";" + 31, is still accepted.
  const std::string sixtyFour(64, 'a');
  const std::string sixtyThree = std::string(31, 'u') + ";" + std::string(31, 'p');
  ScriptedPeer proxy([](int fd, int) { testpeers::ReadToClose(fd); });
  const struct {
    const char* name;
    const char* credentials;
    uint16_t proxyPort;
    int32_t type;
    int expected;
  } cases[] = {
      {"datagram", "u;p", proxy.port(), RK_SOCK_DGRAM, RK_SOCKET_TYPE},
      {"proxy port 0", "u;p", 0, RK_SOCK_STREAM, RK_SOCKET_PROXY_PORT},
      {"64 characters", sixtyFour.c_str(), proxy.port(), RK_SOCK_STREAM,
       RK_SOCKET_CREDENTIALS},
      {"second semicolon", "u;p;q", proxy.port(), RK_SOCK_STREAM, RK_SOCKET_CREDENTIALS},
      {"only semicolons", ";;", proxy.port(), RK_SOCK_STREAM, RK_SOCKET_CREDENTIALS},
  };
  for (const auto& c : cases) {
    RkSocket socket{};
    EXPECT_EQ(RkSocketConnect(&socket, LOOPBACK, DESTINATION_PORT, 0, 0, c.type, LOOPBACK,
                              c.proxyPort, c.credentials),
              c.expected)
        << c.name;
    EXPECT_EQ(socket.state, 0) << c.name;
  }
  proxy.Stop();
  // No case reached the proxy, which shows the type, proxy port and credentials are checked before
  // any connection.
  EXPECT_EQ(proxy.accepted(), 0);
  ASSERT_EQ(sixtyThree.size(), 63u);  // the longest text still accepted, below
  ScriptedPeer greeting([&](int fd, int) {
    testpeers::ReadExactly(fd, 3);
    testpeers::SendAll(fd, Bytes({5, 2}));
    // 2 + 31 + 1 + 31 = 65 bytes: version, user length, 31 'u', password length, 31 'p'.
    testpeers::ReadExactly(fd, 2 + 31 + 1 + 31);
    testpeers::SendAll(fd, Bytes({1, 0}));
    testpeers::ReadExactly(fd, 10);
    testpeers::SendAll(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  });
  OpenSocket client;
  EXPECT_EQ(ConnectVia(&client.record, greeting.port(), sixtyThree.c_str()), 0);
}

TEST(SocksHandshake, UnreachableProxyIsReportedAsSuch) {
  RkSocket socket{};
  // Failing to reach the proxy has its own code, separate from RK_SOCKET_FAILED for a destination
  // the proxy refused.
  EXPECT_EQ(ConnectVia(&socket, testpeers::FreePort(), "u;p"),
            RK_SOCKET_PROXY_UNREACHABLE);
  EXPECT_EQ(socket.state, 0);
}

// A destination that echoes one line, to show that data flows end to end.
class EchoPeer {
 public:
  EchoPeer()
      : peer_([](int fd, int) {
          // ExpectEcho expects the 13 bytes "echo through\n", so the echoed line must keep its
          // newline.
          const std::string line = testpeers::ReadUntil(fd, "\n");
          testpeers::SendAll(fd, "echo " + line);
          testpeers::ReadToClose(fd);
        }) {}
  uint16_t port() const { return peer_.port(); }

 private:
  ScriptedPeer peer_;
};

void ExpectEcho(RkSocket* socket) {
  uint32_t count = 0;
  ASSERT_EQ(RkSocketSend(socket, &count, "through\n", 8), 0);
  char reply[13] = {};
  // Thirteen bytes with a 20 s limit for the whole read, as relayed through the proxy.
  EXPECT_EQ(RkSocketRecv(reply, &count, socket, 13, 20000), 0);
  EXPECT_EQ(std::string(reply, count), "echo through\n");
}

// microsocks speaks SOCKS 5 only, with one user name and password.
class Microsocks {
 public:
  Microsocks()
      : port_(testpeers::FreePort()),
        server_("microsocks",
                {"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "tvxuser", "-P",
                 "s3cret pass"},
                port_) {}
  uint16_t port() const { return port_; }
  bool ready() const { return server_.ready(); }

 private:
  uint16_t port_;
  testpeers::ServerProcess server_;
};

TEST(SocksServers, Socks5WithPasswordThroughMicrosocks) {
  EchoPeer destination;
  Microsocks proxy;
  ASSERT_TRUE(proxy.ready());
  OpenSocket client;
  // The space in the password must pass through the "user;password" split and the handshake
  // unchanged.
  ASSERT_EQ(
      ConnectVia(&client.record, proxy.port(), "tvxuser;s3cret pass", destination.port()),
      0);
  // remotePort records the destination, not the proxy; the proxy port is kept in socksPort.
  EXPECT_EQ(client.record.remotePort, destination.port());
  EXPECT_EQ(client.record.socksPort, proxy.port());
  ExpectEcho(&client.record);
}

TEST(SocksServers, Socks5WrongPasswordIsRefusedByMicrosocks) {
  EchoPeer destination;
  Microsocks proxy;
  ASSERT_TRUE(proxy.ready());
  RkSocket socket{};
  // The server answers the user name and password message with a nonzero status, which maps to
  // RK_SOCKET_CREDENTIALS.
  EXPECT_EQ(ConnectVia(&socket, proxy.port(), "tvxuser;guess", destination.port()),
            RK_SOCKET_CREDENTIALS);
  EXPECT_EQ(socket.state, 0);
}

// Dante with no authentication: SOCKS 4 is granted, and a SOCKS 5 greeting
// that offers only user name and password finds no acceptable method. It
// relays to loopback only.
class Dante {
 public:
  // The initialisers use folder_.path(). This works because folder_ is declared before port_ and
  // config_, and members are built in declaration order.
  Dante() : port_(testpeers::FreePort()), config_(folder_.path() / "danted.conf") {
    std::ofstream conf(config_);
    conf << "logoutput: " << (folder_.path() / "danted.log").string() << "\n"
         << "internal: 127.0.0.1 port = " << port_ << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\n"
         << "socksmethod: none\n";
    // As root it must be told whom to run as; as anyone else it stays itself.
    if (geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
    conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n";
    // Closing flushes the file before the server starts and reads it.
    conf.close();
    // The server is created in the body, after the configuration is written, hence the unique_ptr.
    server_ = std::make_unique<testpeers::ServerProcess>(
        "danted",
        std::vector<std::string>{"-f", config_.string(), "-N", "1", "-p",
                                 (folder_.path() / "danted.pid").string()},
        port_);
  }
  uint16_t port() const { return port_; }
  bool ready() const { return server_->ready(); }

 private:
  // Must stay declared first: config_ depends on it being built already.
  testsupport::ScratchFolder folder_{"tvxnet"};
  uint16_t port_;
  std::filesystem::path config_;
  std::unique_ptr<testpeers::ServerProcess> server_;
};

TEST(SocksServers, Socks4ThroughDante) {
  EchoPeer destination;
  Dante proxy;
  ASSERT_TRUE(proxy.ready());
  // A plain id, a trailing semicolon (empty password) and an empty string all take the SOCKS 4
  // path.
  for (const char* credentials : {"volunteer", "volunteer;", ""}) {
    OpenSocket client;
    ASSERT_EQ(ConnectVia(&client.record, proxy.port(), credentials, destination.port()),
              0)
        << credentials;
    ExpectEcho(&client.record);
    // Closed here so each pass ends its connection; the destructor then finds the record already
    // closed.
    RkSocketClose(&client.record);
  }
}

TEST(SocksServers, DanteRejectsAClosedDestinationAndAnUnofferedMethod) {
  Dante proxy;
  ASSERT_TRUE(proxy.ready());
  RkSocket socket{};
  // No one listens on the destination port, so the proxy refuses the relay and the result is
  // RK_SOCKET_FAILED.
  EXPECT_EQ(ConnectVia(&socket, proxy.port(), "volunteer", testpeers::FreePort()),
            RK_SOCKET_FAILED);
  EXPECT_EQ(socket.state, 0);
  // A password selects SOCKS 5 offering only user name and password. This server uses no
  // authentication, so no method is acceptable and the result is RK_SOCKET_CREDENTIALS. The same
  // record can be reused because the failure left it closed.
  EXPECT_EQ(ConnectVia(&socket, proxy.port(), "volunteer;password"),
            RK_SOCKET_CREDENTIALS);
  EXPECT_EQ(socket.state, 0);
}

}  // namespace
