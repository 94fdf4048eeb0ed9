#include "cores/core_download.h"

#include <filesystem>
#include <regex>
#include <thread>

#include "cores/core_bundle_test_support.h"
#include "cores/fetch_internal.h"
#include "protocol/network_limits.h"

namespace {

using bundletest::Bytes;

constexpr uint32_t kCoreNumber = 0x7a;
constexpr const char* kCore = "TvxCore_7a.exe";
constexpr const char* kBundle = "Core_7a.tvx";

std::string RequestLine(const ptest::Request& request) {
  return request.head.substr(0, request.head.find("\r\n"));
}

// Every "+ N bytes downloaded" count in log, in order.
std::vector<uint64_t> DownloadedCounts(const std::string& log) {
  std::vector<uint64_t> counts;
  const std::regex line(R"(\+ (\d+) bytes downloaded\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    counts.push_back(std::stoull((*it)[1].str()));
  }
  return counts;
}

std::string ChunkedResponse(const Bytes& body, size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += chunk) {
    const Bytes part = body.substr(at, chunk);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class CoreDownloadTest : public ptest::ScratchTest {
 protected:
  static void SetUpTestSuite() { key_ = new bundletest::DevKey; }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    ScratchTest::SetUp();
    bounds_ = CoreFetchBounds;
    LogVerbosity = 3;
    core_ = bundletest::SampleCore(60000) + bundletest::RandomBytes(30000, 21);
    bundle_ = key_->Bundle(bundletest::Bzip2(core_));
  }

  void TearDown() override {
    CoreFetchBounds = bounds_;
    ScratchTest::TearDown();
  }

  // Serves answer to every request and runs DownloadCore with location
  // (behind "127.0.0.1:<port>") and flags. The log; *result and the
  // requests received are kept.
  std::string Download(const std::string& answer, const std::string& location,
                       uint8_t flags, int* result) {
    ptest::PacketServer server([&](int, const ptest::Request&) { return answer; });
    host_ = "127.0.0.1:" + std::to_string(server.port());
    const std::string full = host_ + location;
    const std::string log = ptest::CaptureLog(
        [&] { *result = DownloadCore(kCoreNumber, kCore, full.c_str(), flags); });
    server.Stop();
    requests_ = server.requests();
    return log;
  }

  // Serves answer and fetches "/c" into kBundle.
  std::string Fetch(const std::string& answer, int* result,
                    const char* localName = kBundle) {
    ptest::PacketServer server([&](int, const ptest::Request&) { return answer; });
    host_ = "127.0.0.1:" + std::to_string(server.port());
    const std::string log =
        ptest::CaptureLog([&] { *result = FetchToFile(host_.c_str(), "/c", localName); });
    server.Stop();
    requests_ = server.requests();
    return log;
  }

  std::string Engaged() const {
    return "Verifying core Core_7a.tvx...\nSignature is VALID\n\n"
           "Trying to unzip core TvxCore_7a.exe\nDecompressed TvxCore_7a.exe (" +
           std::to_string(core_.size()) +
           " bytes) successfully\n+ Core successfully engaged\n";
  }

  // Runs FetchToFile of "/c" into kBundle against a server that sends answer
  // and then holds the connection until the client ends it or holdMs pass.
  int FetchFromPeer(const std::string& answer, int holdMs, std::string* log) {
    testpeers::ScriptedPeer peer([&](int fd, int) {
      ptest::ReadHttpRequest(fd);
      testpeers::SendAll(fd, answer);
      pollfd waiting{fd, POLLIN, 0};
      poll(&waiting, 1, holdMs);
    });
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    int result = 0;
    *log = ptest::CaptureLog([&] { result = FetchToFile(host.c_str(), "/c", kBundle); });
    peer.Stop();
    return result;
  }

  FetchBounds bounds_{};
  static bundletest::DevKey* key_;
  Bytes core_, bundle_;
  std::string host_;
  std::vector<ptest::Request> requests_;
};

bundletest::DevKey* CoreDownloadTest::key_ = nullptr;

TEST_F(CoreDownloadTest, LocationAndFlagsGiveHostAndPath) {
  struct Case {
    const char* location;  // behind the host
    uint8_t flags;
    const char* path;
  };
  const Case cases[] = {
      {"/dir/x86", 0, "/dir/x86/Core_7a.tvx"},
      {"/pub/Core_65.tvx", 0x10, "/pub/Core_7a.tvx"},
      {"/pub/Core_65.tvx", 0, "/pub/Core_65.tvx/Core_7a.tvx"},
      {"/pub/", 0x10, "/pub/Core_7a.tvx"},
      {"", 0, "/Core_7a.tvx"},
  };
  LogVerbosity = 6;
  for (const Case& c : cases) {
    std::filesystem::remove(kCore);
    int result = -1;
    const std::string log =
        Download(ptest::HttpResponse(bundle_), c.location, c.flags, &result);
    EXPECT_EQ(result, 0) << c.location;
    ASSERT_EQ(requests_.size(), 1u) << c.location;
    EXPECT_EQ(RequestLine(requests_[0]), "GET http://" + host_ + c.path + " HTTP/1.1")
        << c.location;
    EXPECT_NE(
        log.find("Downloading core (" + std::string(c.path) + " from " + host_ + ")\n"),
        std::string::npos)
        << log;
    EXPECT_TRUE(ptest::ReadWholeFile(kCore) == core_) << c.location;
    EXPECT_FALSE(std::filesystem::exists(kBundle)) << c.location;
  }
}

TEST_F(CoreDownloadTest, SuccessOverEachTransport) {
  for (bool system : {false, true}) {
    Settings.useSystemSettings = system;
    std::filesystem::remove(kCore);
    int result = -1;
    const std::string log = Download(ptest::HttpResponse(bundle_), "/dir", 0, &result);
    EXPECT_EQ(result, 0) << system;
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(RequestLine(requests_[0]),
              system ? "GET /dir/Core_7a.tvx HTTP/1.0"
                     : "GET http://" + host_ + "/dir/Core_7a.tvx HTTP/1.1");
    const std::vector<uint64_t> counts = DownloadedCounts(log);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), bundle_.size());
    const std::string start = "+ Downloading new core: TvxCore_7a.exe\n";
    EXPECT_EQ(log.substr(0, start.size()), start) << log;
    EXPECT_EQ(log.substr(log.find("Verifying")), Engaged());
    EXPECT_TRUE(ptest::ReadWholeFile(kCore) == core_);
    EXPECT_FALSE(std::filesystem::exists(kBundle));
  }
}

TEST_F(CoreDownloadTest, FailuresSayWhatFailedAndKeepTheBundle) {
  Bytes changed = bundle_;
  changed[600] ^= 1;
  struct Case {
    const char* what;
    bool system;
    std::string answer;
    std::string location;  // empty: behind the server's host
    std::string messages;  // what the log ends with, "%h" standing for the host
    bool bundleKept;
  };
  const Case cases[] = {
      {"status 404", false, ptest::HttpResponse("gone", 404), "",
       "- Error: HTTP GET returned error code 404\n+ Error: Could not download core\n",
       true},
      {"unusable host", false, "", "bad host/dir",
       "Could not download 'bad host'\n+ Error: Could not download core\n", true},
      // The server's text is shown escaped, so that it cannot drive the terminal.
      {"a host with an escape sequence", false, "", "\x1b]0;x\x07/dir",
       "Could not download '\\x1b]0;x\\x07'\n+ Error: Could not download core\n", true},
      {"a host with an escape sequence (system)", true, "", "\x1b[2J/dir",
       "Error: Couldn't connect on opened Internet handle\nCouldn't download "
       "\\x1b[2J\n+ Error: Could not download core\n",
       true},
      {"system transport, status 404", true, ptest::HttpResponse("gone", 404), "",
       "Error: Got status code 404 from server\nCouldn't download %h\n"
       "+ Error: Could not download core\n",
       true},
      {"a changed bundle", false, ptest::HttpResponse(changed), "",
       "Signature is _NOT_ valid on given file.\nFailed to verify core\n"
       "+ Error: Could not extract core\n",
       true},
  };
  for (const Case& c : cases) {
    Settings.useSystemSettings = c.system;
    std::filesystem::remove(kBundle);
    int result = 0;
    std::string log;
    if (c.location.empty()) {
      log = Download(c.answer, "/dir", 0, &result);
    } else {
      log = ptest::CaptureLog(
          [&] { result = DownloadCore(kCoreNumber, kCore, c.location.c_str(), 0); });
    }
    EXPECT_EQ(result, -1) << c.what;
    const std::string messages = std::regex_replace(c.messages, std::regex("%h"), host_);
    ASSERT_GE(log.size(), messages.size()) << c.what << "\n" << log;
    EXPECT_EQ(log.substr(log.size() - messages.size()), messages) << c.what;
    EXPECT_FALSE(std::filesystem::exists(kCore)) << c.what;
    EXPECT_TRUE(std::filesystem::exists(kBundle)) << c.what;
  }
  // A refused bundle stays as it came, for the next attempt to overwrite.
  EXPECT_TRUE(ptest::ReadWholeFile(kBundle) == changed);
}

// Random bytes under a bundle header that accounts for all of them.
Bytes ShapedAsBundle(Bytes body) {
  body.replace(0, 4, "\xDE\xAF\x0F\xAD");
  bundletest::PutBE64(&body, 16, body.size() - 512 - 100);
  bundletest::PutBE64(&body, 24, 100);
  return body;
}

TEST_F(CoreDownloadTest, LibraryTransportReadsUntilABlockComesShort) {
  const Bytes body = ShapedAsBundle(bundletest::RandomBytes(25000, 31));
  struct Case {
    const char* what;
    std::string answer;
    Bytes received;
    std::vector<uint64_t> counts;
  };
  const Case cases[] = {
      {"empty", ptest::HttpResponse(""), "", {0}},
      {"one short block",
       ptest::HttpResponse(body.substr(0, 10239)),
       body.substr(0, 10239),
       {10239}},
      {"one whole block",
       ptest::HttpResponse(body.substr(0, 10240)),
       body.substr(0, 10240),
       {10240, 10240}},
      {"two whole blocks",
       ptest::HttpResponse(body.substr(0, 20480)),
       body.substr(0, 20480),
       {10240, 20480, 20480}},
      {"until the server closes",
       "HTTP/1.0 200 OK\r\n\r\n" + body,
       body,
       {10240, 20480, 25000}},
      {"chunked", ChunkedResponse(body, 7000), body, {10240, 20480, 25000}},
      {"carriage return and line feed are body bytes",
       ptest::HttpResponse("\r\nab"),
       "\r\nab",
       {4}},
  };
  for (const Case& c : cases) {
    int result = -1;
    const std::string log = Fetch(c.answer, &result);
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(DownloadedCounts(log), c.counts) << c.what << "\n" << log;
    EXPECT_TRUE(ptest::ReadWholeFile(kBundle) == c.received) << c.what;
  }
}

TEST_F(CoreDownloadTest, LibraryTransportRefusesABodyCutShort) {
  const Bytes body = bundletest::RandomBytes(15000, 32);
  int result = 0;
  const std::string log = Fetch(
      "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\nConnection: close\r\n\r\n" + body,
      &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(log, "+ 10240 bytes downloaded\nNetwork Receive Timeout\n");
  // What came in whole blocks stays, for the next attempt to overwrite.
  EXPECT_TRUE(ptest::ReadWholeFile(kBundle) == body.substr(0, 10240));
}

// A body that ends only when its connection does is whole only when it holds
// the whole bundle its header announces: an early close, a server that gives
// up, and a client time-out all look like its end.
TEST_F(CoreDownloadTest, BodiesWithoutALengthMustHoldTheWholeBundle) {
  CoreFetchBounds.stallMs = 300;
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const Bytes half = bundle_.substr(0, bundle_.size() / 2);
  ASSERT_GT(bundle_.size(), 2 * CORE_TRANSFER_BLOCK);
  ASSERT_NE(bundle_.size() % CORE_TRANSFER_BLOCK, 0u);
  struct Case {
    const char* what;
    bool system;
    std::string answer;
    int holdMs;  // before the server closes; the client may end it first
    int result;
  };
  const Case cases[] = {
      {"whole, closed", false, head + bundle_, 0, 0},
      {"whole, closed (system)", true, head + bundle_, 0, 0},
      // A time-out with bytes in hand says that more may follow.
      {"whole, held open until the client times out", false, head + bundle_, 20000, -1},
      {"no status line, whole", false, bundle_, 0, 0},
      {"cut in the data", false, head + half, 0, -1},
      {"cut in the data (system)", true, head + half, 0, -1},
      {"cut in the header", false, head + bundle_.substr(0, 300), 0, -1},
      {"cut in the header (system)", true, head + bundle_.substr(0, 300), 0, -1},
      {"no status line, cut", false, half, 0, -1},
      {"not a bundle", false, head + bundletest::RandomBytes(30000, 5), 0, -1},
      {"not a bundle (system)", true, head + bundletest::RandomBytes(30000, 5), 0, -1},
      // Nothing at all before the time-out looks like a close.
      {"stalled at a block's end until the client times out", false,
       head + bundle_.substr(0, 2 * CORE_TRANSFER_BLOCK), 20000, -1},
      {"stalled until the server gives up (system)", true, head + half, 500, -1},
  };
  for (const Case& c : cases) {
    Settings.useSystemSettings = c.system;
    std::string log;
    EXPECT_EQ(FetchFromPeer(c.answer, c.holdMs, &log), c.result) << c.what << "\n" << log;
    if (c.result != 0 && !c.system) {
      EXPECT_NE(log.find("Network Receive Timeout\n"), std::string::npos) << c.what;
    }
  }
}

// A server that sends without end has the download stopped at the limit; the
// part that came is deleted, and the attempt fails.
TEST_F(CoreDownloadTest, ABundleBeyondTheLimitIsStoppedAndDeleted) {
  CoreFetchBounds.bundleLimit = 100000;
  const Bytes endless = bundletest::RandomBytes(3 * 100000, 41);
  const std::string limitMessage =
      "- Error: Core bundle larger than 100000 bytes, download stopped\n";
  struct Case {
    const char* what;
    bool system;
    std::string head;
  };
  const Case cases[] = {
      {"no length", false, "HTTP/1.0 200 OK\r\n\r\n"},
      {"no length (system)", true, "HTTP/1.0 200 OK\r\n\r\n"},
      {"a length beyond the limit", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n"},
      {"a length beyond the limit (system)", true,
       "HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Settings.useSystemSettings = c.system;
    std::string log;
    EXPECT_EQ(FetchFromPeer(c.head + endless, 0, &log), -1) << c.what;
    EXPECT_NE(log.find(limitMessage), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("Disk full?"), std::string::npos) << c.what;
    const std::vector<uint64_t> counts = DownloadedCounts(log);
    ASSERT_FALSE(counts.empty()) << c.what;
    EXPECT_LE(counts.back(), 100000u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(kBundle)) << c.what;
  }

  // Up to the limit itself a bundle is taken.
  CoreFetchBounds.bundleLimit = bundle_.size();
  int result = -1;
  const std::string log = Download(ptest::HttpResponse(bundle_), "/dir", 0, &result);
  EXPECT_EQ(result, 0) << log;
  EXPECT_TRUE(ptest::ReadWholeFile(kCore) == core_);
}

// Sends text to fd a piece at a time, waiting pauseMs before each piece,
// until all is sent or the client has gone.
void Trickle(int fd, const std::string& text, size_t piece, int pauseMs) {
  for (size_t at = 0; at < text.size(); at += piece) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    const std::string part = text.substr(at, piece);
    if (send(fd, part.data(), part.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(part.size()))
      return;
  }
}

// A server that sends a byte now and then, each well within the stall limit,
// is cut off by the deadline wherever it trickles, on both transports; one
// that sends steadily above the floor rate may take longer than the grace.
// Each trickle here ends after ten seconds; without the deadline it would
// hold the download that long, and a real one for as long as it liked.
TEST_F(CoreDownloadTest, AServerThatTricklesIsCutOffByTheDeadline) {
  CoreFetchBounds.stallMs = 5000;
  CoreFetchBounds.graceMs = 500;
  CoreFetchBounds.floorRate = 20000;
  const std::string sized =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle_.size()) + "\r\n\r\n";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (char byte : bundle_.substr(0, 200))
    chunked += "1\r\n" + std::string(1, byte) + "\r\n";
  struct Case {
    const char* what;
    std::string sent;      // at once
    std::string trickled;  // then a piece every pause
    size_t piece;
    int pauseMs;
    int result;
  };
  const Case cases[] = {
      {"a head a byte at a time", "HTTP/1.1 200 OK\r\n",
       "X-Padding: " + std::string(200, 'a'), 1, 50, -1},
      {"a sized body a byte at a time", sized + bundle_.substr(0, 20000),
       bundle_.substr(20000, 200), 1, 50, -1},
      {"chunks of one byte", "", chunked, 6, 50, -1},
      {"steadily at twice the floor rate", sized, bundle_, 4000, 100, 0},
  };
  ASSERT_GT(bundle_.size() * 1000 / 40000, CoreFetchBounds.graceMs * 2)
      << "the steady case must outlast the grace";
  for (const bool system : {false, true}) {
    Settings.useSystemSettings = system;
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (system ? " (system)" : "");
      testpeers::ScriptedPeer peer([&](int fd, int) {
        ptest::ReadHttpRequest(fd);
        testpeers::SendAll(fd, c.sent);
        Trickle(fd, c.trickled, c.piece, c.pauseMs);
      });
      const std::string host = "127.0.0.1:" + std::to_string(peer.port());
      int result = 0;
      const std::string log =
          ptest::CaptureLog([&] { result = FetchToFile(host.c_str(), "/c", kBundle); });
      peer.Stop();
      EXPECT_EQ(result, c.result) << what << "\n" << log;
      const bool cut = log.find("- Error: Core download too slow (") != std::string::npos;
      EXPECT_EQ(cut, c.result != 0) << what << "\n" << log;
    }
  }
}

// A download cap below the floor rate must not have the client cut its own
// capped download as too slow: the floor follows the cap down, and a bundle
// that comes at the cap arrives, on both transports. At the floor set here
// the same transfer would miss the deadline by more than the grace.
TEST_F(CoreDownloadTest, ADownloadHeldToItsCapIsNotCutAsTooSlow) {
  // The grace must still cover the first block at the cap, as the real one
  // (30 minutes) does at the least cap.
  CoreFetchBounds.graceMs = 1000;
  CoreFetchBounds.floorRate = 1 << 20;
  constexpr uint64_t kCap = 32 * 1024;
  const Bytes bundle = key_->Bundle(
      bundletest::Bzip2(bundletest::SampleCore(60000) + bundletest::RandomBytes(90000, 5)));
  ASSERT_GT(bundle.size() * 1000 / kCap, 2 * CoreFetchBounds.graceMs)
      << "the capped download must outlast the uncapped deadline";
  NetworkLimitsStart(kCap, 0, false, 0);
  for (const bool system : {false, true}) {
    Settings.useSystemSettings = system;
    int result = -1;
    const std::string log = Fetch(ptest::HttpResponse(bundle), &result);
    EXPECT_EQ(result, 0) << system << "\n" << log;
    EXPECT_EQ(log.find("too slow"), std::string::npos) << log;
    EXPECT_TRUE(ptest::ReadWholeFile(kBundle) == bundle) << system;
  }
  NetworkLimitsStart(0, 0, false, 0);
}

TEST_F(CoreDownloadTest, SystemTransportPortRulesAndWholeBody) {
  Settings.useSystemSettings = true;
  const Bytes body = bundletest::RandomBytes(25000, 33);
  int result = -1;
  std::string log = Fetch(ptest::HttpResponse(body), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(DownloadedCounts(log).back(), 25000u);
  EXPECT_TRUE(ptest::ReadWholeFile(kBundle) == body);

  for (const char* host : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x"}) {
    log = ptest::CaptureLog([&] { FetchToFile(host, "/c", kBundle); });
    const std::string badPort = "Bad server port specified for download. Using default\n";
    EXPECT_EQ(log.substr(0, badPort.size()), badPort) << host;
  }
}

// Port 80 on loopback can be had by root only; elsewhere the test says so.
TEST_F(CoreDownloadTest, SystemTransportFallsBackToPort80) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(testpeers::LOOPBACK);
  address.sin_port = htons(80);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    close(listener);
    GTEST_SKIP() << "127.0.0.1:80 cannot be listened on here";
  }
  Settings.useSystemSettings = true;
  int result = -1;
  std::string log;
  std::thread fetch([&] {
    log = ptest::CaptureLog([&] { result = FetchToFile("127.0.0.1:0", "/c", kBundle); });
  });
  ptest::Request request;
  const int connection = testpeers::WaitReadable(listener)
                             ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                             : -1;
  if (connection >= 0) {
    request = ptest::ReadHttpRequest(connection);
    testpeers::SendAll(connection, ptest::HttpResponse("served on 80"));
    close(connection);
  }
  close(listener);  // a client still waiting is refused and gives up
  fetch.join();
  EXPECT_EQ(RequestLine(request), "GET /c HTTP/1.0");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log,
            "Bad server port specified for download. Using default\n"
            "+ 12 bytes downloaded\n");
  EXPECT_EQ(ptest::ReadWholeFile(kBundle), "served on 80");
}

TEST_F(CoreDownloadTest, LocalFileProblems) {
  int result = 0;
  std::string log = Fetch(ptest::HttpResponse("x"), &result, "no/such/dir/Core_7a.tvx");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(log, "- Could not open no/such/dir/Core_7a.tvx for writing");
  EXPECT_TRUE(requests_.empty());

  for (bool system : {false, true}) {
    Settings.useSystemSettings = system;
    log = Fetch(ptest::HttpResponse("some bytes"), &result, "/dev/full");
    EXPECT_EQ(result, -1) << system;
    EXPECT_EQ(log, system ? "Couldn't write core data to disk. Disk full?\n" : "")
        << system;
  }
}

}  // namespace
