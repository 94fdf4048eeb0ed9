// The front end over loopback with a handler of the test's own, driven by
// raw sockets (from chosen source addresses: Linux routes all of 127/8 to
// the loopback) and by cpp-httplib's client as an independent peer.
#include "serverwire/http_front.h"
#include "serverwire/log_throttle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

using namespace std::chrono_literals;

// A client's connection from 127.0.0.octet, closed when it goes.
class Peer {
 public:
  Peer(int port, int octet = 1) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(octet));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Everything until the server ends the connection (*ended set) or
  // nothing came for wait.
  std::string Receive(bool* ended, std::chrono::milliseconds wait = 10s) {
    std::string got;
    *ended = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return got;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *ended = true;
        return got;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
  }

  // Whether the server ended the connection within wait, sending nothing.
  bool EndedQuietly(std::chrono::milliseconds wait = 10s) {
    bool ended = false;
    return Receive(&ended, wait).empty() && ended;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// How long the handler has the reply to "/delayed" held.
constexpr auto kDelay = 800ms;

class HttpFrontTest : public ::testing::Test {
 protected:
  void Start(FrontLimits limits = FrontLimits{}) {
    front_ = std::make_unique<HttpFront>(
        limits, std::vector<size_t>{1, 1},
        [](const FrontRequest& r) { return r.head.path.starts_with("/held") ? 1u : 0u; },
        [this](FrontRequest& r) { return Handle(r); },
        [this](LogKind, const std::string& line) {
          std::lock_guard<std::mutex> hold(lock_);
          log_ += line + "\n";
        });
    std::string error;
    const FrontPort* port = front_->Listen("test", "127.0.0.1", 0, &error);
    ASSERT_NE(port, nullptr) << error;
    port_ = port->port();
    ASSERT_EQ(front_->Start(), "");
  }

  void TearDown() override {
    Release();
    if (front_) front_->Stop();
  }

  FrontReply Handle(FrontRequest& r) {
    FrontReply reply;
    if (r.head.path == "/file") {
      reply.file = OwnedFd(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      reply.fileSize = fileSize_;
    } else if (r.head.path.starts_with("/held")) {
      std::unique_lock<std::mutex> hold(lock_);
      released_.wait(hold, [this] { return release_; });
    } else if (r.head.path == "/delayed") {
      reply.delay = kDelay;
    }
    reply.contentType = "text/plain";
    reply.body =
        r.head.method + " " + r.head.path + " from " + r.remoteAddress + ": " + r.body;
    return reply;
  }

  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      release_ = true;
    }
    released_.notify_all();
  }

  // Waits up to 10 s for text in the log.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (log_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string Exchange(const std::string& request, int octet = 1) {
    Peer peer(port_, octet);
    EXPECT_TRUE(peer.connected());
    EXPECT_TRUE(peer.Send(request));
    bool ended = false;
    std::string reply = peer.Receive(&ended);
    EXPECT_TRUE(ended) << "the connection ends after its reply";
    return reply;
  }

  const testsupport::ScratchFolder folder_{"tvx-front"};
  std::string file_ = (folder_ / "file").string();
  uint64_t fileSize_ = 0;
  std::unique_ptr<HttpFront> front_;
  int port_ = 0;
  std::mutex lock_;
  std::condition_variable released_;
  bool release_ = false;
  std::string log_;
};

TEST_F(HttpFrontTest, RequestsAsClientsSendThemAreAnsweredOnceAndTheConnectionEnds) {
  Start();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const std::string tail = "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::string body;  // of the reply
  } cases[] = {
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "POST / from 127.0.0.1: abc"},
      {"POST http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Connection: Keep-Alive\r\nContent-Length: 2\r\n\r\nxy",
       "POST http://127.0.0.1:8080/ from 127.0.0.1: xy"},
      {"GET /cores/a%20b HTTP/1.1\r\nHost: h\r\n\r\n", "GET /cores/a b from 127.0.0.1: "},
      // A second request behind the first is not read: one a connection.
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n1GET / HTTP/1.1\r\n\r\n",
       "POST / from 127.0.0.1: 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.request), ok + std::to_string(c.body.size()) + tail + c.body)
        << c.request;
  }
  // A head and body split into many small sends are read whole.
  Peer peer(port_);
  const std::string request =
      "POST /split HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
  for (char byte : request) {
    ASSERT_TRUE(peer.Send(std::string(1, byte)));
    std::this_thread::sleep_for(1ms);
  }
  bool ended = false;
  const std::string body = "POST /split from 127.0.0.1: 0123456789";
  EXPECT_EQ(peer.Receive(&ended), ok + std::to_string(body.size()) + tail + body);

  // An independent client reads the replies as HTTP.
  httplib::Client client("127.0.0.1", port_);
  httplib::Result post = client.Post("/x", std::string(100000, 'p'), "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "POST /x from 127.0.0.1: " + std::string(100000, 'p'));
}

TEST_F(HttpFrontTest, RefusalsReachTheClientEvenWhileItIsStillSending) {
  FrontLimits limits;
  limits.largestBody = 1 << 20;
  Start(limits);
  // The client sends the whole body before it reads the reply.
  httplib::Client client("127.0.0.1", port_);
  httplib::Result big = client.Post("/", std::string((1 << 20) + 1, 'b'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_TRUE(Logged("reply=http-413 reason=body-too-large"));

  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", "431"},
      {"POST / HTTP/1.1\r\n" + std::string(70000, 'h'), "431"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "411"},
      {"NOT HTTP AT ALL\r\n\r\n", "400"},
      {"GET / HTTP/3.0\r\n\r\n", "505"},
  };
  for (const Case& c : cases) {
    const std::string reply = Exchange(c.request);
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 " + c.status + " ")
        << c.request.substr(0, 40);
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
  }
}

TEST_F(HttpFrontTest, DeadlinesEndSlowAndSilentConnections) {
  FrontLimits limits;
  limits.headTimeout = 1s;
  limits.bodyTimeout = 1s;
  limits.writeTimeout = 1s;
  Start(limits);
  {
    Peer silent(port_);
    EXPECT_TRUE(silent.EndedQuietly());
  }
  {
    Peer partial(port_);
    ASSERT_TRUE(partial.Send("POST / HTTP/1.1\r\nContent-Le"));
    EXPECT_TRUE(partial.EndedQuietly());
  }
  EXPECT_TRUE(Logged("port=test from=127.0.0.1 role=none dropped=head-deadline"));
  {
    // A byte every 100 ms keeps every single read short: only a deadline for
    // the whole head ends it.
    Peer trickle(port_);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      trickle.Send("a");
      trickle.Receive(&ended, 100ms);
    }
    EXPECT_TRUE(ended);
  }
  {
    Peer body(port_);
    ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"));
    EXPECT_TRUE(body.EndedQuietly());
    EXPECT_TRUE(Logged("dropped=body-deadline"));
  }
  {
    // A reply far larger than the socket buffers, never read.
    testsupport::WriteWholeFile(file_, std::string(64 << 20, 'f'));
    fileSize_ = 64 << 20;
    Peer reader(port_);
    const int small = 4096;
    setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(reader.Send("GET /file HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(Logged("dropped=write-deadline"));
  }
}

// A stranger may open and drop connections as fast as it likes: the log
// gets the first few lines of each kind a minute and a count of the rest.
TEST_F(HttpFrontTest, ConnectionsDroppedInAFloodCostTheLogAFewLines) {
  FrontLimits limits;
  limits.perAddress = 1;
  Start(limits);
  Peer held(port_, 4);
  ASSERT_TRUE(held.connected());
  constexpr int kDropped = 40;
  for (int i = 0; i < kDropped; ++i) {
    Peer extra(port_, 4);
    ASSERT_TRUE(extra.EndedQuietly()) << "connection " << i;
  }
  front_->Stop();
  std::lock_guard<std::mutex> hold(lock_);
  size_t lines = 0;
  for (size_t at = log_.find("from=127.0.0.4 role=none dropped=address-limit\n");
       at != std::string::npos;
       at = log_.find("from=127.0.0.4 role=none dropped=address-limit\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kThrottleBurst) << log_;
  EXPECT_NE(log_.find("\nrole=none dropped=address-limit unlogged=" +
                      std::to_string(kDropped - kThrottleBurst) + " within=60s\n"),
            std::string::npos)
      << log_;
}

TEST_F(HttpFrontTest, AnAddressHoldsAtMostItsConnectionsAndTheServerAtMostItsTotal) {
  FrontLimits limits;
  limits.perAddress = 2;
  limits.total = 4;
  Start(limits);
  const std::string request = "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
  auto idle1 = std::make_unique<Peer>(port_, 2);
  Peer idle2(port_, 2);
  Peer third(port_, 2);
  EXPECT_TRUE(third.EndedQuietly()) << "a third connection from 127.0.0.2";
  EXPECT_TRUE(Logged("port=test from=127.0.0.2 role=none dropped=address-limit"));
  // Another address is served meanwhile.
  EXPECT_EQ(Exchange(request, 3).substr(0, 15), "HTTP/1.1 200 OK");
  // Once one of the two ends, the address is served again.
  idle1.reset();
  std::string reply;
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    Peer again(port_, 2);
    again.Send(request);
    bool ended = false;
    reply = again.Receive(&ended);
    if (reply.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");

  // Four open in all (idle2 and three more): the fifth is closed, whatever
  // its address.
  Peer a(port_, 4), b(port_, 5), c(port_, 6);
  EXPECT_TRUE(a.connected() && b.connected() && c.connected());
  Peer fifth(port_, 7);
  EXPECT_TRUE(fifth.EndedQuietly());
  EXPECT_TRUE(Logged("port=test from=127.0.0.7 role=none dropped=connection-limit"));
}

// A reply held back waits in the loop: its bytes are those it would have
// had at once, they leave no sooner than the delay, and meanwhile the lane's
// only thread answers others while the held connections still count against
// their address's limit.
TEST_F(HttpFrontTest, ADelayedReplyWaitsInTheLoopHoldingNoThread) {
  FrontLimits limits;
  limits.perAddress = 2;
  Start(limits);
  const std::string delayed = "GET /delayed HTTP/1.0\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  Peer first(port_, 7), second(port_, 7);
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(first.Send(delayed) && second.Send(delayed));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Exchange("GET /quick HTTP/1.0\r\n\r\n", 8).substr(0, 15), "HTTP/1.1 200 OK")
      << "the lane's one thread is free";
  Peer third(port_, 7);
  EXPECT_TRUE(third.EndedQuietly()) << "two held connections fill the address's limit";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay) << "the machine is too slow";
  const std::string body = "GET /delayed from 127.0.0.7: ";
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(body.size()) +
                               "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" +
                               body;
  for (Peer* peer : {&first, &second}) {
    bool ended = false;
    EXPECT_EQ(peer->Receive(&ended), expected);
    EXPECT_TRUE(ended);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
}

TEST_F(HttpFrontTest, BodiesHeldStayWithinTheBudget) {
  FrontLimits limits;
  limits.bodyBudget = 1 << 20;
  Start(limits);
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 700000\r\n\r\n";
  Peer first(port_);
  ASSERT_TRUE(first.Send(head + std::string(350000, 'x')));
  // The loop reads the first head before it accepts the second connection.
  EXPECT_EQ(Exchange(head).substr(0, 13), "HTTP/1.1 503 ");
  EXPECT_TRUE(Logged("reply=http-503 reason=body-budget"));
  ASSERT_TRUE(first.Send(std::string(350000, 'x')));
  bool ended = false;
  EXPECT_EQ(first.Receive(&ended).substr(0, 15), "HTTP/1.1 200 OK");
  // Given back once the first is answered.
  EXPECT_EQ(Exchange(head + std::string(700000, 'y')).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpFrontTest, ALaneThatWaitsHoldsUpOnlyItself) {
  Start();
  Peer held(port_);
  ASSERT_TRUE(held.Send("GET /held HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(Exchange("GET /quick HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  Release();
  bool ended = false;
  EXPECT_EQ(held.Receive(&ended).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpFrontTest, AFileReplyIsSentWholeFromTheFile) {
  std::string bytes(3 << 20, '\0');
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  testsupport::WriteWholeFile(file_, bytes);
  fileSize_ = bytes.size();
  Start();
  httplib::Client client("127.0.0.1", port_);
  httplib::Result r = client.Get("/file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
  EXPECT_TRUE(r->body == bytes) << "the bytes differ";
}

}  // namespace
