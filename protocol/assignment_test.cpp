// The assignment server exchange, the user-ID request and its retries,
// against loopback peers that play the two assignment servers.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "facts/benchmark.h"
#include "facts/machine.h"
#include "facts/options.h"
#include "protocol/protocol.h"
#include "protocol/protocol_internal.h"
#include "protocol/protocol_test_support.h"
#include "protocol/user_id_request.h"

namespace {

using ptest::GetBE;
using ptest::HttpResponse;
using ptest::PacketServer;
using ptest::PutBE;
using ptest::Request;

// The check constants as the servers know them, written out here rather
// than taken from the client's header.
uint32_t GenuineAnswer(uint32_t challenge) {
  // Adds one constant to the challenge modulo 2^32 and XORs the sum with another; the client
  // accepts replies built with it, so it serves as the genuine answer throughout.
  return static_cast<uint32_t>((uint64_t{challenge} + 0x1B873593u) & 0xFFFFFFFFu) ^
         0x5BD1E995u;
}

struct ReplyFields {
  // The client logs 0x0A000002 as 10.0.0.2.
  uint32_t workServer = 0x0A000002;
  std::string coreLocation = "cores.example:8081/x86";
  uint8_t flags = 0x10;
  std::string news = "hello volunteers";
  uint32_t word1 = 0xA1B2C3D4;
  uint32_t word2 = 0x00C0FFEE;
};

// A 272-byte assignment reply answering the challenge of request with
// answer(challenge).
std::string AssignmentReplyFor(const Request& request, const ReplyFields& fields,
                               uint32_t (*answer)(uint32_t)) {
  // The layout the client reads, each number big-endian: work server at 0, core location from 4,
  // flags at 131, 128 bytes of news from 132, the answer at 260 and the two words at 264 and 268.
  // The answer is computed from the challenge found at offset 204 of the request.
  std::string bytes(272, '\0');
  PutBE(&bytes, 0, fields.workServer, 4);
  bytes.replace(4, fields.coreLocation.size(), fields.coreLocation);
  bytes[131] = static_cast<char>(fields.flags);
  bytes.replace(132, fields.news.size(), fields.news);
  PutBE(&bytes, 260, answer(static_cast<uint32_t>(GetBE(request.body, 204, 4))), 4);
  PutBE(&bytes, 264, fields.word1, 4);
  PutBE(&bytes, 268, fields.word2, 4);
  return bytes;
}

std::string Endpoint(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

class AssignmentTest : public ptest::ScratchTest {
 protected:
  void SetUp() override {
    // Options and WorkServerPort are globals that the client code reads and writes, so each test
    // starts from their defaults.
    ScratchTest::SetUp();
    Options = OptionFlags{};
    WorkServerPort = ASSIGN_PRIMARY_PORT;
  }
  void TearDown() override {
    Options = OptionFlags{};
    ScratchTest::TearDown();
  }

  static void UseServers(uint16_t primary, uint16_t secondary) {
    ConfigSet(&SettingsFile, "servers", "assign1", Endpoint(primary).c_str());
    ConfigSet(&SettingsFile, "servers", "assign2", Endpoint(secondary).c_str());
  }

  // The server is held in keep so it outlives the exchange; fields is copied into the handler.
  static PacketServer* Genuine(std::vector<std::unique_ptr<PacketServer>>* keep,
                               const ReplyFields& fields = ReplyFields{}) {
    keep->push_back(std::make_unique<PacketServer>([fields](int, const Request& r) {
      return HttpResponse(AssignmentReplyFor(r, fields, GenuineAnswer));
    }));
    return keep->back().get();
  }

  std::vector<std::unique_ptr<PacketServer>> servers_;
};

// The machine's memory as the kernel reports it, capped as the client caps it.
uint64_t MemoryFromProc() {
  // Each line of /proc/meminfo reads as a key and a number of kilobytes; the rest of each line is
  // skipped until MemTotal: is found.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kilobytes = 0;
  while (meminfo >> key >> kilobytes) {
    if (key == "MemTotal:") break;
    meminfo.ignore(64, '\n');
  }
  const uint64_t bytes = kilobytes * 1024;
  return bytes < 0xFFFFFFFFull ? bytes : 0xFFFFFFFFull;
}

TEST_F(AssignmentTest, TheRequestByteForByte) {
  PacketServer* primary = Genuine(&servers_);
  // A FreePort endpoint stands for a server that does not answer, so only the primary is asked
  // here.
  UseServers(primary->port(), testpeers::FreePort());
  ConfigSet(&SettingsFile, "settings", "username", "Ada");
  Settings.userId = 0xFEDCBA9876543210ull;
  Settings.clientType = 1;
  BenchmarkFigure = 0x0102030405060708ull;
  WorkQueue queue{};
  queue.performanceFraction = 0.625f;
  // An upload rate of 10 KiB plus 1023 bytes checks that the client truncates: 10 is expected at
  // 192.
  queue.uploadRate = 10 * 1024 + 1023;
  queue.downloadRate = 3 * 1024;
  TimeValue before{};
  TimeNow(&before);
  AssignmentReply reply{};
  ASSERT_EQ(ContactAssignmentServer(&reply, &queue), 0);
  primary->Stop();
  ASSERT_EQ(primary->requests().size(), 1u);
  const std::string& body = primary->requests()[0].body;
  ASSERT_EQ(body.size(), 432u);

  // The 432-byte body has type 10 at 0, benchmark at 8 and user ID at 16. Version text is at 24,
  // with the constant 1 at 32 and 40 before the processor and OS codes, and the user name at 48.
  // Memory is at 176, with client type and subtype in two bytes each at 184 and 186. Fraction
  // bits, upload, download, the constant 1 and the challenge run from 188 to 204.
  std::string expected(432, '\0');
  PutBE(&expected, 0, 10, 4);
  PutBE(&expected, 8, 0x0102030405060708ull, 8);
  PutBE(&expected, 16, 0xFEDCBA9876543210ull, 8);
  expected.replace(24, 4, "4.00");
  PutBE(&expected, 32, 1, 4);
  PutBE(&expected, 36, ProcessorCode(), 4);
  PutBE(&expected, 40, 1, 4);
  PutBE(&expected, 44, OperatingSystemCode(), 4);
  expected.replace(48, 3, "Ada");
  PutBE(&expected, 176, MemoryFromProc(), 8);
  PutBE(&expected, 184, 1, 2);
  PutBE(&expected, 186, static_cast<uint32_t>(ClientSubtype), 2);
  uint32_t fractionBits;
  std::memcpy(&fractionBits, &queue.performanceFraction, 4);
  PutBE(&expected, 188, fractionBits, 4);
  PutBE(&expected, 192, 10, 4);
  PutBE(&expected, 196, 3, 4);
  PutBE(&expected, 200, 1, 4);
  // The challenge is the clock's low 32 bits of seconds since 2000.
  const uint32_t challenge = static_cast<uint32_t>(GetBE(body, 204, 4));
  // The challenge must lie within a minute after the clock read taken before the call.
  EXPECT_GE(challenge, static_cast<uint32_t>(before.seconds));
  EXPECT_LE(challenge, static_cast<uint32_t>(before.seconds) + 60);
  PutBE(&expected, 204, challenge, 4);
  EXPECT_EQ(body, expected);
}

TEST_F(AssignmentTest, TheClientTypeSentFollowsTheOptions) {
  // Each row sets the three options and expects the first one set, in the order betaTeam,
  // advMethods, internal, to decide the type; with none set, the settings' type 2 goes out.
  const struct {
    bool betaTeam, advMethods, internal;
    uint32_t sent;
  } cases[] = {
      {true, true, true, 4},
      {false, true, true, 3},
      {false, false, true, 5},
      {false, false, false, 2},
  };
  for (const auto& c : cases) {
    PacketServer* primary = Genuine(&servers_);
    UseServers(primary->port(), testpeers::FreePort());
    Settings.clientType = 2;
    Options.betaTeam = c.betaTeam;
    Options.advMethods = c.advMethods;
    Options.internal = c.internal;
    AssignmentReply reply{};
    ASSERT_EQ(ContactAssignmentServer(&reply, nullptr), 0);
    primary->Stop();
    // The client type sits in two bytes at offset 184.
    EXPECT_EQ(GetBE(primary->requests().at(0).body, 184, 2), c.sent);
  }
}

TEST_F(AssignmentTest, AGenuineReplyIsTakenWholeAndItsServerPortKept) {
  const ReplyFields fields;
  for (const bool special : {false, true}) {
    servers_.push_back(std::make_unique<PacketServer>([&](int, const Request& r) {
      return HttpResponse(AssignmentReplyFor(
          r, fields, special ? [](uint32_t) { return 0x7A3C91E5u; } : GenuineAnswer));
    }));
    PacketServer* primary = servers_.back().get();
    UseServers(primary->port(), testpeers::FreePort());
    AssignmentReply reply{};
    const std::string log = ptest::CaptureLog(
        [&] { EXPECT_EQ(ContactAssignmentServer(&reply, nullptr), 0) << special; });
    // Every parsed field must equal what the server put in the packet, and WorkServerPort must
    // become the port that answered.
    EXPECT_EQ(reply.workServer, fields.workServer);
    EXPECT_EQ(std::string(reply.coreLocation), fields.coreLocation);
    EXPECT_EQ(reply.locationFlags, fields.flags);
    EXPECT_EQ(std::string(reply.news), fields.news);
    EXPECT_EQ(reply.word1, fields.word1);
    EXPECT_EQ(reply.word2, fields.word2);
    EXPECT_EQ(WorkServerPort, primary->port());
    EXPECT_NE(log.find("- Connecting to assignment server\n"), std::string::npos) << log;
    // The two lines must be adjacent: the address line and the news line are logged together.
    EXPECT_NE(log.find("- Successful: assigned to (10.0.0.2).\n"
                       "+ News From Tarvex: hello volunteers\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(AssignmentTest, NewsOfTheMdnTypeAndNewsThatFillsItsField) {
  ReplyFields fields;
  fields.news = std::string(128, 'N');  // no terminator in the packet
  PacketServer* primary = Genuine(&servers_, fields);
  UseServers(primary->port(), testpeers::FreePort());
  // Client type 2 selects the other news prefix.
  Settings.clientType = 2;
  AssignmentReply reply{};
  const std::string log =
      ptest::CaptureLog([&] { ASSERT_EQ(ContactAssignmentServer(&reply, nullptr), 0); });
  // All 128 bytes come back, bounded by the terminator the client writes after the field.
  EXPECT_EQ(std::string(reply.news), fields.news);
  EXPECT_NE(log.find("+ News from Mordane: " + fields.news + "\n"), std::string::npos)
      << log;
}

TEST_F(AssignmentTest, AWrongAnswerIsRefusedWithoutAskingTheSecondary) {
  servers_.push_back(std::make_unique<PacketServer>([](int, const Request& r) {
    return HttpResponse(AssignmentReplyFor(
        r, ReplyFields{}, [](uint32_t c) { return GenuineAnswer(c) + 1; }));
  }));
  PacketServer* primary = servers_.back().get();
  PacketServer* secondary = Genuine(&servers_);
  UseServers(primary->port(), secondary->port());
  AssignmentReply reply{};
  const std::string log =
      ptest::CaptureLog([&] { EXPECT_EQ(ContactAssignmentServer(&reply, nullptr), -1); });
  secondary->Stop();
  // The secondary is never asked after a reply that fails authentication.
  EXPECT_TRUE(secondary->requests().empty());
  EXPECT_NE(log.find("+ Could not authenticate Assignment Server response\n"),
            std::string::npos)
      << log;
  // The reply is cleared, and WorkServerPort keeps the default set in SetUp.
  EXPECT_EQ(reply.workServer, 0u);
  EXPECT_EQ(WorkServerPort, ASSIGN_PRIMARY_PORT);
}

TEST_F(AssignmentTest, ThePrimaryDownTheSecondaryAnswersAndGivesItsPort) {
  PacketServer* secondary = Genuine(&servers_);
  // Nothing listens at the primary endpoint, so the first exchange fails and the secondary is
  // asked.
  UseServers(testpeers::FreePort(), secondary->port());
  AssignmentReply reply{};
  const std::string log =
      ptest::CaptureLog([&] { EXPECT_EQ(ContactAssignmentServer(&reply, nullptr), 0); });
  EXPECT_EQ(WorkServerPort, secondary->port());
  EXPECT_NE(log.find("+ Could not connect to Assignment Server\n"), std::string::npos);

  // A secondary that fails the check names itself.
  servers_.push_back(std::make_unique<PacketServer>([](int, const Request& r) {
    return HttpResponse(
        AssignmentReplyFor(r, ReplyFields{}, [](uint32_t) { return 0u; }));
  }));
  UseServers(testpeers::FreePort(), servers_.back()->port());
  const std::string refused =
      ptest::CaptureLog([&] { EXPECT_EQ(ContactAssignmentServer(&reply, nullptr), -1); });
  EXPECT_NE(refused.find("+ Could not authenticate Assignment Server 2 response\n"),
            std::string::npos)
      << refused;
}

TEST_F(AssignmentTest, NeitherServerAnswering) {
  UseServers(testpeers::FreePort(), testpeers::FreePort());
  AssignmentReply reply{};
  const std::string log =
      ptest::CaptureLog([&] { EXPECT_EQ(ContactAssignmentServer(&reply, nullptr), -1); });
  EXPECT_NE(log.find("+ Could not connect to Assignment Server\n"), std::string::npos);
  EXPECT_NE(log.find("+ Could not connect to Assignment Server 2\n"), std::string::npos);
}

TEST_F(AssignmentTest, ACoreLocationThatCouldChangeTheDownloadIsRefused) {
  // One location holds a blank and the other a CR LF pair followed by more text; both must be
  // refused.
  for (const char* location : {"cores.example/x 86", "cores.example/x\r\nHost: evil"}) {
    ReplyFields fields;
    fields.coreLocation = location;
    UseServers(Genuine(&servers_, fields)->port(), testpeers::FreePort());
    AssignmentReply reply{};
    EXPECT_EQ(ContactAssignmentServer(&reply, nullptr), -1) << location;
  }
}

TEST_F(AssignmentTest, EndpointsFromTheSettingsOrBuiltIn) {
  // Without a key, the built-in host is used with port 8080 for the primary and 80 for the
  // secondary, and a host alone takes the same default. A port must be 1 to 65535 in plain
  // decimal; an empty host, a blank or a slash in the host, or an empty value fails.
  const struct {
    const char* value;  // nullptr: no key
    int secondary;
    int status;
    const char* host;
    uint16_t port;
  } cases[] = {
      {nullptr, 0, 0, "assign1.tarvex.quellwerk.org", 8080},
      {nullptr, 1, 0, "assign2.tarvex.quellwerk.org", 80},
      {"as.example", 0, 0, "as.example", 8080},
      {"as.example", 1, 0, "as.example", 80},
      {"as.example:81", 1, 0, "as.example", 81},
      {"10.1.2.3:65535", 0, 0, "10.1.2.3", 65535},
      {"as.example:0", 0, -1, "", 0},
      {"as.example:65536", 0, -1, "", 0},
      {"as.example:8o", 0, -1, "", 0},
      {"as.example:", 0, -1, "", 0},
      {":80", 0, -1, "", 0},
      {"as example", 0, -1, "", 0},
      {"as.example/x:80", 0, -1, "", 0},
      {"", 0, -1, "", 0},
  };
  for (const auto& c : cases) {
    // Settings are reset for each row so no earlier key carries over.
    ResetSettings();
    if (c.value != nullptr) {
      ConfigSet(&SettingsFile, "servers", c.secondary != 0 ? "assign2" : "assign1",
                c.value);
    }
    char host[RK_HTTP_HOST_SIZE];
    // Starting port at 1 shows that a failure resets it to 0.
    uint16_t port = 1;
    const std::string value = c.value != nullptr ? c.value : "(none)";
    EXPECT_EQ(AssignmentEndpoint(c.secondary, host, sizeof host, &port), c.status)
        << value;
    EXPECT_STREQ(host, c.host) << value;
    EXPECT_EQ(port, c.port) << value;
  }
}

std::string IdReply(uint64_t id) {
  // The reply body is the eight-byte ID, big-endian.
  std::string bytes(8, '\0');
  PutBE(&bytes, 0, id, 8);
  return HttpResponse(bytes, 200, "\r\n");
}

TEST_F(AssignmentTest, AUserIdRequestByteForByte) {
  servers_.push_back(std::make_unique<PacketServer>(
      [](int, const Request&) { return IdReply(0x00000ABCDEF01234ull); }));
  PacketServer* primary = servers_.back().get();
  UseServers(primary->port(), testpeers::FreePort());
  ConfigSet(&SettingsFile, "settings", "username", "Ada");
  ConfigSet(&SettingsFile, "settings", "team", "77");
  Settings.userId = 99;  // not sent
  uint64_t id = 0;
  ASSERT_EQ(RequestUserId(&id), 0);
  EXPECT_EQ(id, 0x00000ABCDEF01234ull);
  // Getting an ID also records the answering server's port.
  EXPECT_EQ(WorkServerPort, primary->port());
  primary->Stop();
  std::string expected(432, '\0');
  // The user-ID request is type 11 and carries only the identity fields, with the name at 48 and
  // the team at 112; the benchmark, user ID and memory are left zero.
  PutBE(&expected, 0, 11, 4);
  expected.replace(24, 4, "4.00");
  PutBE(&expected, 32, 1, 4);
  PutBE(&expected, 36, ProcessorCode(), 4);
  PutBE(&expected, 40, 1, 4);
  PutBE(&expected, 44, OperatingSystemCode(), 4);
  expected.replace(48, 3, "Ada");
  expected.replace(112, 2, "77");
  EXPECT_EQ(primary->requests().at(0).body, expected);
}

TEST_F(AssignmentTest, AUserIdFromTheSecondary) {
  servers_.push_back(std::make_unique<PacketServer>(
      [](int, const Request&) { return IdReply(0x1234); }));
  UseServers(testpeers::FreePort(), servers_.back()->port());
  uint64_t id = 0;
  const std::string log = ptest::CaptureLog([&] { ASSERT_EQ(RequestUserId(&id), 0); });
  EXPECT_EQ(id, 0x1234u);
  EXPECT_EQ(WorkServerPort, servers_.back()->port());
  // The progress line starts the log, and the failed primary is reported before the secondary
  // answers.
  EXPECT_EQ(log.find("- Getting ID from AS: \n"), 0u) << log;
  EXPECT_NE(log.find("+ Could not connect to Primary Assignment Server for ID\n"),
            std::string::npos)
      << log;
}

// The back-off's waits, recorded instead of slept.
std::vector<uint32_t> waits;
// The retry back-off calls this in place of sleeping, and it records each wait in waits; returning
// 0 lets the retries go on.
int RecordWait(uint32_t ms) {
  waits.push_back(ms);
  return 0;
}

class GetUserIdTest : public AssignmentTest {
 protected:
  void SetUp() override {
    AssignmentTest::SetUp();
    waits.clear();
    // The hook is installed for each test and removed again in TearDown.
    RetryWaitSetSleep(RecordWait);
  }
  void TearDown() override {
    RetryWaitSetSleep(nullptr);
    AssignmentTest::TearDown();
  }

  // Both servers fail the first failures attempts (a status 500), then
  // the primary gives an ID.
  int Run(int failures, char* text) {
    // attempts counts failed attempts. The secondary is asked last in each failed attempt and adds
    // one every time; the primary adds one only once the failures are used up. So with failures
    // 10, the first ten attempts get 500 from both servers and the eleventh gets an ID from the
    // primary.
    int attempts = 0;
    const auto answer = [&](int, const Request&) {
      return attempts < failures ? HttpResponse("", 500) : IdReply(0x00000001DEADBEEFull);
    };
    PacketServer primary([&](int index, const Request& r) {
      const std::string reply = answer(index, r);
      if (attempts >= failures) ++attempts;
      return reply;
    });
    PacketServer secondary([&](int index, const Request& r) {
      const std::string reply = answer(index, r);
      ++attempts;  // the secondary is asked last in every failed attempt
      return reply;
    });
    UseServers(primary.port(), secondary.port());
    return GetUserId(text);
  }
};

TEST_F(GetUserIdTest, AnIdOnTheTenthRetryIsTaken) {
  char text[USER_ID_TEXT_SIZE];
  ASSERT_EQ(Run(10, text), 0);
  char expected[32];
  // The ID is expected in uppercase hex without leading zeros.
  std::snprintf(expected, sizeof expected, "%" PRIX64, uint64_t{0x00000001DEADBEEFull});
  EXPECT_STREQ(text, expected);
  // Ten failed attempts mean ten waits. Each is at least 5000, 10000, 20000 ms and so on,
  // doubling, and less than 15000 ms above that floor.
  ASSERT_EQ(waits.size(), 10u);
  uint32_t wait = 5000;
  for (const uint32_t w : waits) {
    EXPECT_GE(w, wait);
    EXPECT_LT(w, wait + 15000);
    wait *= 2;
  }
}

TEST_F(GetUserIdTest, ElevenFailedAttemptsGiveUp) {
  char text[USER_ID_TEXT_SIZE] = "stale";
  std::string log;
  log = ptest::CaptureLog([&] { EXPECT_EQ(Run(11, text), -1); });
  // Giving up clears the text.
  EXPECT_STREQ(text, "");
  // Eleven attempts have only ten waits between them: none follows the last.
  EXPECT_EQ(waits.size(), 10u);
  size_t retries = 0;
  // Moving past each match counts every retry line once; each line begins after a newline.
  for (size_t at = 0; (at = log.find("\n+ Could not get ID from server. Retrying...\n",
                                     at)) != std::string::npos;
       ++at) {
    ++retries;
  }
  EXPECT_EQ(retries, 10u);
}

}  // namespace
