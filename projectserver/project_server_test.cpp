// The project server in process on a scratch SQLite store, driven over
// loopback by an HTTP client with packets laid out from the published
// offsets (serverwire/test_packets.h): whole cycles, deadlines, and bad
// input of every kind answered with the protocol's refusal or an HTTP error.
#include "projectserver/project_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "projectserver/project_admin.h"
#include "projectserver/store.h"
#include "serverwire/test_flood.h"
#include "serverwire/test_packets.h"
#include "serverwire/user_tag.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

using namespace test_packets;
namespace fs = std::filesystem;
using testsupport::WriteWholeFile;

constexpr uint32_t kCore = 0xD1;

// Seconds since 2000, as the client's challenge counts them.
uint32_t Challenge() {
  return static_cast<uint32_t>(std::time(nullptr) - 946684800);
}

class ProjectServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "cores");
    std::string error;
    store_ = Store::OpenAndMigrate(db_, &error);
    ASSERT_TRUE(store_) << error;
    ASSERT_EQ(store_->IssueUserId("volunteer", "0", 0, &user_), "");
    ASSERT_EQ(store_->IssueUserId("other", "0", 0, &other_), "");
  }

  void TearDown() override {
    if (server_) server_->Stop();
  }

  void Start(int resultPort = -1, FrontLimits limits = FrontLimits{},
             RateLimit requests = kRequestsPerAddress, RateLimit ids = kIdsPerAddress) {
    ProjectSetup setup;
    setup.limits = limits;
    setup.requests = requests;
    setup.ids = ids;
    setup.db = db_;
    setup.coresFolder = (folder_ / "cores").string();
    setup.assign1Port = 0;
    setup.assign2Port = 0;
    setup.resultPort = resultPort;
    setup.readyPath = (folder_ / "ready").string();
    setup.faultsOnly = faultsOnly_;
    server_ = std::make_unique<ProjectServer>(setup);
    ASSERT_EQ(server_->Start(), "");
    std::ifstream ready(folder_ / "ready");
    for (std::string line; std::getline(ready, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        ports_[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
    port_ = ports_["assign1"];
    ASSERT_GT(port_, 0);
  }

  uint64_t Add(int32_t deadline = kDefaultDeadline,
               const std::string& payload = "payload") {
    uint64_t n = 0;
    EXPECT_EQ(store_->AddUnit({kCore, payload, deadline, "Lab core"}, 0, &n), "");
    return n;
  }

  // Posts body from the loopback address from (any other than 127.0.0.1
  // is another volunteer's machine to the server).
  httplib::Result Post(const std::string& body, int port = 0,
                       const std::string& from = "127.0.0.1") {
    httplib::Client client("127.0.0.1", port != 0 ? port : port_);
    client.set_interface(from);
    // Far beyond what an answer takes, unless the server is starved.
    client.set_connection_timeout(10);
    client.set_read_timeout(10);
    client.set_write_timeout(10);
    return client.Post("/", body, "application/octet-stream");
  }

  // The assignment words of a genuine assignment.
  std::pair<uint32_t, uint32_t> Assign() {
    const uint32_t challenge = Challenge();
    httplib::Result r = Post(AssignmentRequest(user_, challenge));
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->body.size() != 272) return {0, 0};
    EXPECT_EQ(Get32(r->body, 0), kLoopback);
    EXPECT_EQ(Get32(r->body, 260), GenuineAnswer(challenge));
    return {Get32(r->body, 264), Get32(r->body, 268)};
  }

  // A work reply for host (user, machine) after a fresh assignment.
  httplib::Result Work(uint64_t user, uint32_t machine) {
    auto [word1, word2] = Assign();
    return Post(WorkRequest(user, machine, word1, word2));
  }

  StoreCounts Counts() {
    StoreCounts c{};
    EXPECT_EQ(store_->Counts(&c), "");
    return c;
  }

  uint32_t UploadCode(uint64_t user, uint32_t machine, const std::string& result) {
    httplib::Result r = Post(Upload(user, machine, kCore, result));
    if (!r || r->status != 200 || r->body.size() != 512) return 0;
    return Get32(r->body, 0);
  }

  const testsupport::ScratchFolder folder_{"tvx-projectd"};  // outlives the server
  const std::string db_ = (folder_ / "project.db").string();
  std::unique_ptr<Store> store_;
  std::unique_ptr<ProjectServer> server_;
  int port_ = 0;
  std::map<std::string, int> ports_;  // from the ready file
  uint64_t user_ = 0, other_ = 0;  // issued by the store
  bool faultsOnly_ = false;        // the server logs its faults alone
};

// The ticket in front of a work reply's payload, which a core echoes.
std::string TicketOf(const httplib::Result& work) {
  return work && work->body.size() >= 512 + 32 ? work->body.substr(512, 32) : "";
}

TEST_F(ProjectServerTest, AWholeCycleHandsOutTheUnitAndKeepsItsResult) {
  Add(3600, "the payload");
  Start();
  httplib::Result id = Post(UserIdRequest());
  ASSERT_TRUE(id);
  ASSERT_EQ(id->status, 200);
  ASSERT_EQ(id->body.size(), 8u);
  const uint64_t user = Get64(id->body, 0);
  EXPECT_NE(user, 0u);

  httplib::Result work = Work(user, 2);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->status, 200);
  ASSERT_EQ(work->body.size(), 512u + 32 + 11);
  EXPECT_EQ(Get32(work->body, 0), 200u);
  EXPECT_EQ(Get32(work->body, 4), kCore);
  EXPECT_EQ(Get32(work->body, 12), 32u + 11);
  EXPECT_EQ(work->body.substr(512, 4), "TVXT");
  EXPECT_EQ(work->body.substr(512 + 32), "the payload");
  // Little-endian: the address's last octet, 1, comes first.
  EXPECT_EQ(work->body.substr(88, 4), std::string("\x01\x00\x00\x7F", 4));
  EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(work->body[92])) |
                static_cast<unsigned char>(work->body[93]) << 8,
            port_);
  EXPECT_EQ(work->body.substr(96, 9), std::string("Lab core\0", 9));
  EXPECT_EQ(Get32(work->body, 320), 3600u);

  EXPECT_EQ(UploadCode(user, 2, "the result"), 404u) << "no ticket";
  EXPECT_EQ(UploadCode(user, 2, TicketOf(work) + "the result"), 400u);
  EXPECT_EQ(UploadCode(user, 2, TicketOf(work) + "the result"), 434u)
      << "sent again after a lost 400";
  StoreCounts c{};
  ASSERT_EQ(store_->Counts(&c), "");
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.valid, 1);
  EXPECT_EQ(c.users, 3);
  // Only issued user IDs get work.
  httplib::Result stranger = Work(0x0123456789ABCDEFull, 1);
  ASSERT_TRUE(stranger);
  ASSERT_EQ(stranger->status, 200);
  EXPECT_EQ(Get32(stranger->body, 0), 460u);
}

// Every volunteer's client shows the work header's core name: a unit added
// without --name names its core there, and no path of the lab's machine
// reaches any byte of the reply.
TEST_F(ProjectServerTest, AUnitAddedWithoutANameShowsNoPathOfTheLabsMachine) {
  const fs::path payload = folder_ / "lab data" / "run 7" / "input.dat";
  fs::create_directories(payload.parent_path());
  WriteWholeFile(payload, "the payload");
  std::vector<std::string> words = {"tvx-project", "add-units", "--db",          db_,
                                    "--core",      "d1",        payload.string()};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  testing::internal::CaptureStdout();
  ASSERT_EQ(RunProjectCommand(static_cast<int>(argv.size()), argv.data()), 0);
  testing::internal::GetCapturedStdout();
  Start();
  httplib::Result work = Work(user_, 1);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->status, 200);
  ASSERT_GE(work->body.size(), 512u);
  // The name field, from offset 96, is NUL-terminated.
  EXPECT_EQ(work->body.substr(96, 15), std::string("TvxCore_d1.exe\0", 15));
  for (const std::string& part :
       {folder_.path().string(), std::string("lab data"), std::string("input.dat")}) {
    EXPECT_EQ(work->body.find(part), std::string::npos) << part;
  }
}

// A user ID is what a client proves itself with: the log of its issue and
// of the requests that carry it shows a short tag, never the ID.
TEST_F(ProjectServerTest, TheLogShowsNoUserIdInFull) {
  Add();
  testing::internal::CaptureStdout();
  Start();
  httplib::Result id = Post(UserIdRequest());
  ASSERT_TRUE(id && id->status == 200 && id->body.size() == 8);
  const uint64_t user = Get64(id->body, 0);
  httplib::Result work = Work(user, 3);
  ASSERT_TRUE(work && work->status == 200);
  EXPECT_EQ(UploadCode(user, 3, TicketOf(work) + "r"), 400u);
  server_->Stop();
  const std::string log = testing::internal::GetCapturedStdout();
  // The work request's assignment came for the fixture's user.
  for (const uint64_t u : {user, user_}) {
    char upper[17], lower[17];
    std::snprintf(upper, sizeof upper, "%016llX", static_cast<unsigned long long>(u));
    std::snprintf(lower, sizeof lower, "%016llx", static_cast<unsigned long long>(u));
    for (const std::string& form :
         {std::string(upper), std::string(lower), std::to_string(u), std::to_string(u + 3),
          std::to_string(static_cast<int64_t>(u))}) {
      EXPECT_EQ(log.find(form), std::string::npos) << form << " in\n" << log;
    }
  }
  const std::string tag = " user=" + UserTag(user);
  for (const char* role : {"role=id ", "role=work ", "role=upload "}) {
    const size_t line = log.find(role);
    ASSERT_NE(line, std::string::npos) << role << log;
    EXPECT_LT(log.find(tag, line), log.find('\n', line)) << role << " names its tag\n" << log;
  }
  EXPECT_NE(log.find(" user=" + UserTag(user_) + " "), std::string::npos) << log;
}

// Logging errors only, the server is silent about requests, refused ones
// too, and still tells a request that its store failed.
TEST_F(ProjectServerTest, LoggingErrorsOnlyKeepsTheStoresFailures) {
  Add();
  faultsOnly_ = true;
  testing::internal::CaptureStdout();
  Start();
  httplib::Result work = Work(user_, 1);
  const bool handed = work && work->status == 200;
  httplib::Result faulty = Post("not a packet");
  std::string error;
  std::unique_ptr<SqlConnection> db = OpenDatabase(db_, &error);
  const bool broken = db && db->RunScript("DROP TABLE users").empty();
  httplib::Result id = Post(UserIdRequest());
  server_->Stop();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(handed);
  ASSERT_TRUE(faulty && faulty->status == 400);
  ASSERT_TRUE(broken) << error;
  ASSERT_TRUE(id);
  EXPECT_EQ(id->status, 503);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("role=id"), std::string::npos) << log;
  EXPECT_NE(log.find("reply=http-503 reason=sqlite"), std::string::npos) << log;
}

TEST_F(ProjectServerTest, AUnitPastItsDeadlineGoesToTheNextHostAndTheLateResultGets440) {
  Add(1);
  Start();
  httplib::Result first = Work(user_, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  httplib::Result none = Work(other_, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503) << "the only unit is out within its deadline";
  // Whole seconds: the deadline has passed once the clock moved two on.
  const std::time_t start = std::time(nullptr);
  while (std::time(nullptr) < start + 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  httplib::Result again = Work(other_, 1);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(again->body.substr(512 + 32), "payload");
  EXPECT_EQ(UploadCode(user_, 1, TicketOf(first) + "late"), 440u);
  EXPECT_EQ(UploadCode(other_, 1, TicketOf(again) + "in time"), 400u);
}

TEST_F(ProjectServerTest, FaultyPacketsGetTheProtocolsRefusalOrAnHttpError) {
  Add();
  Start();
  auto [word1, word2] = Assign();
  std::string badVersion = AssignmentRequest(user_, Challenge());
  badVersion[24] = '5';
  std::string oldChallenge = AssignmentRequest(user_, Challenge() - 3 * 86400);
  std::string idWithByte = UserIdRequest();
  idWithByte[300] = 1;
  std::string workMachine9 = WorkRequest(user_, 9, word1, word2);
  std::string workAddress = WorkRequest(user_, 1, word1, word2);
  Put32(&workAddress, 88, 0x0A000001);
  std::string uploadName = Upload(user_, 1, kCore, "r");
  uploadName[160 + 63] = 'x';  // the name is not terminated
  std::string uploadShort = Upload(user_, 1, kCore, "result");
  uploadShort.pop_back();
  std::string uploadZero = Upload(user_, 1, kCore, "");

  struct Case {
    const char* what;
    std::string body;
    int status;           // HTTP status
    uint32_t packetCode;  // with 200: the reply's first word
  } cases[] = {
      {"empty body", "", 400, 0},
      {"three bytes", "abc", 400, 0},
      {"unknown type", std::string(432, '\x07'), 400, 0},
      {"assignment one byte short", AssignmentRequest(user_, Challenge()).substr(0, 431),
       400, 0},
      {"assignment with a wrong version", badVersion, 400, 0},
      {"assignment with a challenge days old", oldChallenge, 400, 0},
      {"user-ID request with a stray byte", idWithByte, 400, 0},
      {"work with words never given", WorkRequest(user_, 1, 77, 88), 200, 460},
      {"work with machine ID 9", workMachine9, 200, 460},
      {"work naming another server address", workAddress, 200, 460},
      {"upload with an unterminated name", uploadName, 400, 0},
      {"upload a byte short", uploadShort, 200, 454},
      {"upload of nothing", uploadZero, 200, 450},
  };
  for (const Case& c : cases) {
    httplib::Result r = Post(c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 200) {
      ASSERT_GE(r->body.size(), 4u) << c.what;
      EXPECT_EQ(Get32(r->body, 0), c.packetCode) << c.what;
    } else {
      EXPECT_EQ(r->body, "") << c.what;
    }
  }
  // The words survived the refused work requests that named them, and the
  // unit is still there for a genuine one.
  httplib::Result work = Post(WorkRequest(user_, 1, word1, word2));
  ASSERT_TRUE(work);
  EXPECT_EQ(work->status, 200);
}

TEST_F(ProjectServerTest, OversizedBodiesAndOtherMethodsAreRefusedByStatus) {
  Start();
  httplib::Client client("127.0.0.1", port_);
  httplib::Result big = client.Post("/", std::string(512 + 5242880 + 70000, '\0'),
                                    "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  httplib::Result put = client.Put("/", "x", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_GE(put->status, 400);
  // And the server still answers.
  httplib::Result id = Post(UserIdRequest());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->status, 200);
}

TEST_F(ProjectServerTest, CoreBundlesAreServedByPlainNameOnly) {
  WriteWholeFile(folder_ / "cores" / "Core_d1.tvx", "bundle");
  WriteWholeFile(folder_ / "cores" / ".hidden", "secret");
  WriteWholeFile(folder_ / "outside", "outside");
  Start();
  httplib::Client client("127.0.0.1", port_);
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"/cores/Core_d1.tvx", 200},    {"/cores/Core_e1.tvx", 404},
      {"/cores/../outside", 404},     {"/cores/..%2Foutside", 404},
      {"/cores/%2E%2E/outside", 404}, {"/cores/.hidden", 404},
      {"/Core_d1.tvx", 404},          {"/cores/", 404},
      {"/cores/Core_d1.tvx%00", 404},
  };
  for (const Case& c : cases) {
    httplib::Result r = client.Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "bundle");
    }
  }
}

TEST_F(ProjectServerTest, AResultServerOfItsOwnIsNamedInWorkReplies) {
  Add();
  Start(0);
  std::ifstream ready(folder_ / "ready");
  int resultPort = 0;
  for (std::string line; std::getline(ready, line);) {
    if (line.rfind("result=", 0) == 0) resultPort = std::stoi(line.substr(7));
  }
  ASSERT_GT(resultPort, 0);
  httplib::Result work = Work(user_, 1);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->status, 200);
  EXPECT_EQ(static_cast<unsigned char>(work->body[92]) |
                static_cast<unsigned char>(work->body[93]) << 8,
            resultPort);
  httplib::Client client("127.0.0.1", resultPort);
  httplib::Result r = client.Post("/", Upload(user_, 1, kCore, TicketOf(work) + "r"),
                                  "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), 512u);
  EXPECT_EQ(Get32(r->body, 0), 400u);
}

TEST_F(ProjectServerTest, WholeCyclesCompleteWhileSlowConnectionsFloodEveryPort) {
  for (int i = 0; i < 5; ++i) Add(3600, "payload " + std::to_string(i));
  FrontLimits limits;
  limits.headTimeout = std::chrono::seconds(2);
  Start(0, limits);
  // 300 a port, far more than a thread each would allow, from 60 addresses
  // (within 16 each): half send a head a byte a second, half nothing.
  test_flood::SlowFlood flood({ports_["assign1"], ports_["assign2"], ports_["result"]},
                              900, 60);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int i = 0; i < 5; ++i) {
    httplib::Result id = Post(UserIdRequest(), ports_["assign2"]);
    ASSERT_TRUE(id) << "user ID request " << i << " starved";
    ASSERT_EQ(id->status, 200);
    const uint64_t user = Get64(id->body, 0);
    httplib::Result work = Work(user, 1);
    ASSERT_TRUE(work) << "work request " << i << " starved";
    ASSERT_EQ(work->status, 200);
    httplib::Result upload = Post(Upload(user, 1, kCore, TicketOf(work) + "result"), ports_["result"]);
    ASSERT_TRUE(upload) << "upload " << i << " starved";
    ASSERT_EQ(upload->body.size(), 512u);
    EXPECT_EQ(Get32(upload->body, 0), 400u);
  }
  flood.Stop();
  EXPECT_EQ(flood.Failed(), 0u);
  // The flood was there: the server held its connections to the deadline.
  EXPECT_GE(flood.Dropped(), 900u);
}

TEST_F(ProjectServerTest, ABundleLargerThanTheMemoryAllowedIsSentWholeFromItsFile) {
  // Each 8-byte word holds its own offset, so any byte lost, doubled or
  // moved shows.
  constexpr uint64_t kSize = uint64_t{256} << 20;
  {
    std::ofstream out(folder_ / "cores" / "Core_big.tvx", std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t at = 0; at < kSize; at += block.size() * 8) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = at + i * 8;
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
    ASSERT_TRUE(out.good());
  }
  Start();
  // The peak of resident memory from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  auto peakKiB = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  const uint64_t before = peakKiB();

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /cores/Core_big.tvx HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  std::vector<char> buffer(1 << 20);
  std::string head;
  uint64_t offset = 0, wrong = 0;
  bool inBody = false;
  for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    size_t from = 0;
    if (!inBody) {
      head.append(buffer.data(), static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      inBody = true;
      from = static_cast<size_t>(n) - (head.size() - end - 4);
      head.resize(end + 4);
    }
    for (size_t i = from; i < static_cast<size_t>(n); ++i, ++offset) {
      const uint64_t word = offset & ~uint64_t{7};
      if (static_cast<unsigned char>(buffer[i]) != ((word >> (8 * (offset & 7))) & 0xFF))
        ++wrong;
    }
  }
  close(fd);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(offset, kSize);
  EXPECT_EQ(wrong, 0u);
  const uint64_t grown = peakKiB() - before;
  EXPECT_LT(grown, 64u << 10) << "KiB more resident while a 256 MiB bundle was sent";
}

// The lab's program, here "the first three bytes agree", judges results of
// a unit with a quorum of two on the server's own thread.
TEST_F(ProjectServerTest, TheLabsProgramSettlesAUnitWhoseResultsDifferInBytes) {
  const fs::path program = folder_ / "compare";
  WriteWholeFile(program, "#!/bin/sh\n[ \"$(head -c 3 \"$1\")\" = \"$(head -c 3 \"$2\")\" ]\n");
  fs::permissions(program, fs::perms::owner_all);
  uint64_t unit = 0;
  ASSERT_EQ(
      store_->AddUnit(
          {kCore, "p", kDefaultDeadline, "n", 2, 4, 3, program.string(), true}, 0, &unit),
      "");
  Start();
  httplib::Result first = Work(user_, 1);
  httplib::Result second = Work(other_, 1);
  ASSERT_EQ(TicketOf(first).size(), 32u);
  ASSERT_EQ(TicketOf(second).size(), 32u);
  EXPECT_EQ(UploadCode(user_, 1, TicketOf(first) + "1.00 run a"), 400u);
  EXPECT_EQ(UploadCode(other_, 1, TicketOf(second) + "1.00 run b"), 400u);
  StoreCounts c{};
  for (int i = 0; i < 300 && c.done == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(store_->Counts(&c), "");
  }
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.valid, 2);
  EXPECT_EQ(c.creditGranted, 6);
}

// The limits, small enough to reach: three assignment and work requests and
// two user-ID requests from one address at once, then one a second. Each
// refusal is the reply the client takes as "not now": an assignment naming
// no work server, with a genuine answer and news for the volunteer, or HTTP
// 503 with no body, which the client's exchange fails on and retries.
TEST_F(ProjectServerTest, RequestsBeyondAnAddresssRateGetTheProtocolsRefusals) {
  Add(3600, "one");
  Add(3600, "two");
  Start(-1, FrontLimits{}, RateLimit{60, 3}, RateLimit{60, 2});
  for (int i = 0; i < 2; ++i) {
    httplib::Result id = Post(UserIdRequest());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->status, 200);
    EXPECT_EQ(id->body.size(), 8u);
  }
  httplib::Result id = Post(UserIdRequest());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->status, 503) << "the third user-ID request at once";
  EXPECT_EQ(id->body, "");

  httplib::Result work = Work(user_, 1);  // two requests
  ASSERT_TRUE(work);
  ASSERT_EQ(work->status, 200);
  auto [word1, word2] = Assign();  // the third
  const uint32_t challenge = Challenge();
  httplib::Result refused = Post(AssignmentRequest(user_, challenge));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 200);
  ASSERT_EQ(refused->body.size(), 272u);
  EXPECT_EQ(Get32(refused->body, 0), 0u) << "no work server";
  EXPECT_EQ(Get32(refused->body, 260), GenuineAnswer(challenge));
  EXPECT_EQ(refused->body.substr(132, 53),
            std::string("Too many requests from your address: try again later\0", 53));
  EXPECT_EQ(Get32(refused->body, 264), 0u);
  EXPECT_EQ(Get32(refused->body, 268), 0u);
  httplib::Result noWork = Post(WorkRequest(user_, 1, word1, word2));
  ASSERT_TRUE(noWork);
  EXPECT_EQ(noWork->status, 503) << "words of a genuine assignment, but over the rate";
  EXPECT_EQ(noWork->body, "");
  // Results are never refused for the rate, and another address has a
  // bucket of its own.
  EXPECT_EQ(UploadCode(user_, 1, TicketOf(work) + "r"), 400u);
  httplib::Result elsewhere = Post(AssignmentRequest(other_, Challenge()), 0, "127.0.0.2");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(Get32(elsewhere->body, 0), kLoopback);
  // A second later the address has a token again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  httplib::Result again = Post(AssignmentRequest(user_, Challenge()));
  ASSERT_TRUE(again);
  EXPECT_EQ(Get32(again->body, 0), kLoopback);

  server_->Stop();
  std::vector<ServerLimits> servers;
  ASSERT_EQ(store_->ServerLimitsAll(&servers), "");
  ASSERT_EQ(servers.size(), 1u);
  const ServerLimits& l = servers[0];
  EXPECT_EQ(l.name, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(std::tie(l.openPerHost, l.requestRate, l.requestBurst, l.idRate, l.idBurst),
            std::make_tuple(kOpenPerHost, int64_t{60}, int64_t{3}, int64_t{60}, int64_t{2}));
  EXPECT_EQ(std::tie(l.refusedAssignments, l.refusedWork, l.refusedIds),
            std::make_tuple(int64_t{1}, int64_t{1}, int64_t{1}));
}

// A script asking as fast as it is answered gets, once far over its rate,
// the same refusal a second late; a client refused once never waits.
TEST_F(ProjectServerTest, AnAddressFarOverItsRateGetsItsRefusalsLate) {
  testing::internal::CaptureStdout();
  Start(-1, FrontLimits{}, RateLimit{60, 3});
  const std::string request = AssignmentRequest(user_, Challenge());
  std::vector<std::string> honest, script;
  for (int i = 0; i < 4; ++i) {
    httplib::Result r = Post(request, 0, "127.0.0.21");
    ASSERT_TRUE(r);
    honest.push_back(r->body);
  }
  // Until a refusal comes late (the log says whether it was held).
  std::chrono::steady_clock::duration took{};
  for (int i = 0; i < 200 && took < kTarpit; ++i) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Result r = Post(request, 0, "127.0.0.22");
    took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    script.push_back(r->body);
  }
  server_->Stop();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_GE(took, kTarpit);
  EXPECT_EQ(Get32(honest[3], 0), 0u) << "the fourth is refused";
  EXPECT_EQ(Get32(script[3], 0), 0u);
  EXPECT_EQ(script.back(), script[3]) << "a refusal held back is the same refusal";
  int heldHonest = 0, held = 0, refusedFirst = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" from=127.0.0.21 ") != std::string::npos) {
      heldHonest += line.find(" held=") != std::string::npos ? 1 : 0;
    } else if (line.find(" from=127.0.0.22 ") != std::string::npos) {
      if (line.find(" held=1000ms") != std::string::npos) {
        ++held;
      } else if (held == 0 && line.find("reason=rate-limited") != std::string::npos) {
        ++refusedFirst;
      }
    }
  }
  EXPECT_EQ(heldHonest, 0) << log;
  EXPECT_EQ(held, 1) << log;
  EXPECT_GE(refusedFirst, 9) << "about ten refusals within a second came first";
}

// A hoarding script on the server's default limits: first assignments and
// work requests with random user IDs the server never issued, then one
// issued user ID asking again and again from one machine. The units out in
// the end are the host's limit and not one more; every refusal is one of
// the protocol's.
TEST_F(ProjectServerTest, AHoardingScriptEndsWithAtMostTheHostsLimitOut) {
  for (int i = 0; i < 40; ++i) Add(3600, "unit " + std::to_string(i));
  Start();
  std::mt19937_64 random(25);
  std::map<std::string, int> replies;  // what each work request got
  auto hoard = [&](uint64_t user) {
    const uint32_t challenge = Challenge();
    httplib::Result a = Post(AssignmentRequest(user, challenge), 0, "127.0.0.9");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
    ASSERT_EQ(a->body.size(), 272u);
    ASSERT_EQ(Get32(a->body, 260), GenuineAnswer(challenge));
    if (Get32(a->body, 0) == 0) {
      ++replies["assignment refused"];
      return;
    }
    httplib::Result w = Post(WorkRequest(user, 1, Get32(a->body, 264), Get32(a->body, 268)),
                             0, "127.0.0.9");
    ASSERT_TRUE(w);
    if (w->status != 200) {
      ASSERT_EQ(w->status, 503);
      ++replies["http-503"];
      return;
    }
    ASSERT_GE(w->body.size(), 512u);
    ++replies["work type " + std::to_string(Get32(w->body, 0))];
  };
  for (int i = 0; i < 100; ++i) hoard(random() | 1);
  EXPECT_EQ(replies, (std::map<std::string, int>{{"work type 460", 100}}));
  EXPECT_EQ(Counts().out, 0);

  httplib::Result id = Post(UserIdRequest(), 0, "127.0.0.9");
  ASSERT_TRUE(id);
  ASSERT_EQ(id->status, 200);
  const uint64_t issued = Get64(id->body, 0);
  replies.clear();
  for (int i = 0; i < 100; ++i) hoard(issued);
  EXPECT_EQ(replies, (std::map<std::string, int>{{"work type 200", kOpenPerHost},
                                                 {"http-503", 100 - kOpenPerHost}}));
  EXPECT_EQ(Counts().out, kOpenPerHost);
}

}  // namespace
