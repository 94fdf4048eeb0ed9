// The tvx-devserver program driven over loopback by a plain HTTP client of
// the test's own, which sees every byte of a reply: what arrived, whether
// the connection closed, and whether it was refused. Generated payloads are
// run through the real development core, which is the oracle that they are
// well formed and that its results name their units.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devcore/devcore.h"
#include "serverwire/test_packets.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace test_packets;
using Clock = std::chrono::steady_clock;

// Generous bound for anything the server is waited for.
constexpr auto kPatience = std::chrono::seconds(60);

using testsupport::ReadWholeFile;
using testsupport::ReplaceWholeFile;
using testsupport::WriteWholeFile;

// Used as the challenge in assignment requests; the reply's answer is checked against
// GenuineAnswer of the same value.
uint32_t NowSince2000() {
  return static_cast<uint32_t>(time(nullptr) - 946684800);
}

// status stays 0 when no header arrives, and contentLength stays -1 when the header has no
// Content-Length.
struct Reply {
  bool connected = false;
  int connectError = 0;
  int status = 0;
  long contentLength = -1;
  std::string body;     // the body bytes that arrived
  bool closed = false;  // the server closed the connection
};

// One request with "Connection: close"; reads until the server closes, or
// until quiet passes without a byte.
Reply Exchange(int port, const std::string& method, const std::string& path,
               const std::string& body,
               std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
  Reply r;
  // SOCK_CLOEXEC keeps this socket out of the server and core processes the tests fork.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is kept so a refusing primary shows as ECONNREFUSED.
    r.connectError = errno;
    close(fd);
    return r;
  }
  r.connected = true;
  // Content-Length is always sent, 0 for a GET, and "Connection: close" lets the server end the
  // reply by closing.
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL makes a server that closes early an error return instead of a SIGPIPE that
    // would end the test.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the reading with closed false, which is how a stalled or
    // dripping reply shows.
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    char block[65536];
    ssize_t n = recv(fd, block, sizeof block, 0);
    // 0 is an orderly close; an error is counted as a close too.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    all.append(block, static_cast<size_t>(n));
  }
  close(fd);
  // A reply with no complete head leaves status 0 and an empty body.
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = all.substr(0, end);
  // The three digits after the first space of the status line.
  r.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  size_t length = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ". The name is matched case-sensitively in exactly this
  // spelling.
  if (length != std::string::npos) r.contentLength = std::stol(head.substr(length + 16));
  // The body is every byte after the head, whatever Content-Length says, so a cut reply shows
  // fewer bytes and a CRLF prefix shows more.
  r.body = all.substr(end + 4);
  return r;
}

Reply Post(int port, const std::string& body) {
  return Exchange(port, "POST", "/", body);
}

class Server {
 public:
  // Ports of 0 let the server pick free ones, which it reports in the ready file.
  Server(const fs::path& dir, const std::vector<std::string>& extra) : dir_(dir) {
    fs::create_directories(dir);
    // Removing any earlier ready file keeps a previous server in the same folder from being read
    // as this one.
    fs::remove(dir / "ready");
    std::vector<std::string> args = {TVX_DEVSERVER,
                                     "--state",
                                     (dir / "state").string(),
                                     "--assign1",
                                     "0",
                                     "--assign2",
                                     "0",
                                     "--ready",
                                     (dir / "ready").string(),
                                     "--log",
                                     (dir / "log").string(),
                                     "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The server's standard error goes to a file, which Errors() reads.
      int out = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // A failed exec exits with 127, which the parent sees as an early exit.
      _exit(127);
    }
    const auto until = Clock::now() + kPatience;
    // The loop waits for the ready file but notes a child that ends first. On timeout it falls
    // through, and running() is false when no ports were read.
    while (!fs::exists(dir / "ready") && Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        earlyExit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream ready(ReadWholeFile(dir / "ready"));
    for (std::string line; std::getline(ready, line);) {
      // Each ready line "name=PORT" becomes a map entry.
      ports_[line.substr(0, line.find('='))] = std::stoi(line.substr(line.find('=') + 1));
    }
  }

  ~Server() { Stop(); }

  // A live child alone is not enough; the primary's port must have been read.
  bool running() const { return pid_ > 0 && ports_.count("assign1") != 0; }
  // The exit status of a server that ended before it was ready.
  int earlyExit() const { return earlyExit_; }
  // operator[] gives 0 for a name the ready file did not list, such as "result" without a result
  // server.
  int port(const std::string& name) { return ports_[name]; }
  int primary() { return port("assign1"); }
  std::string Log() const { return ReadWholeFile(dir_ / "log"); }
  std::string Errors() const { return ReadWholeFile(dir_ / "stderr"); }

  // The server writes its log line after sending the reply, so a reply can arrive before its line;
  // the log is polled.
  bool WaitForLog(const std::string& text) const {
    const auto until = Clock::now() + kPatience;
    while (Log().find(text) == std::string::npos) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // SIGTERM and the exit status; -1 when it did not end normally.
  int Stop() {
    // Repeated calls are harmless. A child ended by a signal gives -1, and tests expect 0 after
    // SIGTERM.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  // -2 until the child is seen to end before it is ready.
  int earlyExit_ = -2;
  std::map<std::string, int> ports_;
};

// What a client learns from an assignment.
struct Assignment {
  std::string reply;
  uint32_t challenge;
  uint32_t word1;
  uint32_t word2;
};

class DevServerTest : public ::testing::Test {
 protected:
  // Stopping the server here puts it down before the scratch folder goes.
  void TearDown() override { server_.reset(); }

  void Start(const std::vector<std::string>& extra = {}) {
    // The old server is stopped first, so a restart reuses the same state folder and ports can be
    // reused.
    server_.reset();
    server_ = std::make_unique<Server>(dir_, extra);
    ASSERT_TRUE(server_->running()) << server_->Errors();
  }

  uint64_t NewUser() {
    Reply r = Post(server_->primary(), UserIdRequest());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 8u);
    // 0 on a reply of the wrong size, so the test fails on the expectation rather than reading out
    // of range.
    return r.body.size() == 8 ? Get64(r.body, 0) : 0;
  }

  Assignment Assign(uint64_t user, int port = 0) {
    Assignment a{};
    a.challenge = NowSince2000();
    Reply r =
        Post(port != 0 ? port : server_->primary(), AssignmentRequest(user, a.challenge));
    EXPECT_EQ(r.status, 200);
    // Assignment replies are 272 bytes, with the two words in the last eight.
    EXPECT_EQ(r.body.size(), 272u);
    if (r.body.size() != 272) return a;
    a.reply = r.body;
    a.word1 = Get32(r.body, 264);
    a.word2 = Get32(r.body, 268);
    return a;
  }

  // Assignment and work request; the whole work reply.
  std::string FetchUnit(uint64_t user, uint32_t machine = 1) {
    Assignment a = Assign(user);
    Reply r = Post(server_->primary(), WorkRequest(user, machine, a.word1, a.word2));
    EXPECT_EQ(r.status, 200);
    // The work reply must end with the server closing the connection.
    EXPECT_TRUE(r.closed);
    return r.body;
  }

  // Runs the development core on a payload; its result, or "" when it failed.
  std::string RunCore(const std::string& payload) {
    fs::path run = dir_ / "core";
    fs::remove_all(run);
    fs::create_directories(run / "work");
    WriteWholeFile(run / "work" / "wudata_01.dat", payload);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(run.c_str()) != 0) _exit(127);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(TVX_DEVCORE, TVX_DEVCORE, "-dir", "work/", "-suffix", "01", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << status;
    return ReadWholeFile(run / "work" / "wuresults_01.dat");
  }

  // Members are destroyed in reverse order, so server_ goes before the scratch folder.
  const testsupport::ScratchFolder scratch_{"tvx-devserver"};  // outlives the server
  const fs::path dir_ = scratch_.path();
  std::unique_ptr<Server> server_;
};

TEST_F(DevServerTest, UserIdsAreNewEachTimeAndKnownAfterARestart) {
  Start();
  uint64_t first = NewUser();
  uint64_t second = NewUser();
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  // Stopping and starting in the same folder shows that issued IDs survive a restart.
  EXPECT_EQ(server_->Stop(), 0);

  Start();
  Assign(first);
  EXPECT_TRUE(server_->WaitForLog("user-known=yes"));
  uint64_t third = NewUser();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  Assign(0x1234);  // never issued
  EXPECT_TRUE(server_->WaitForLog("user-known=no"));
}

TEST_F(DevServerTest, AssignmentReplyNamesThisServerAndAnswersTheChallenge) {
  Start();
  Assignment a = Assign(NewUser());
  ASSERT_EQ(a.reply.size(), 272u);
  // The work server's address is at offset 0, the core location from 4, the flags at 131, the news
  // from 132 and the answer at 260.
  EXPECT_EQ(Get32(a.reply, 0), kLoopback);
  const std::string location =
      "127.0.0.1:" + std::to_string(server_->primary()) + "/cores";
  EXPECT_EQ(a.reply.substr(4, location.size() + 1), location + '\0');
  EXPECT_EQ(a.reply[131], 0);
  EXPECT_EQ(a.reply.substr(132, 19), std::string("Development server") + '\0');
  EXPECT_EQ(Get32(a.reply, 260), GenuineAnswer(a.challenge));

  // The secondary answers in the same way, naming its own port.
  Assignment b = Assign(0, server_->port("assign2"));
  const std::string second =
      "127.0.0.1:" + std::to_string(server_->port("assign2")) + "/cores";
  EXPECT_EQ(b.reply.substr(4, second.size()), second);
  EXPECT_EQ(Get32(b.reply, 260), GenuineAnswer(b.challenge));
  EXPECT_NE(b.word1, a.word1);
}

TEST_F(DevServerTest, UnitRunsOnTheDevelopmentCoreAndItsResultIsTakenOnce) {
  Start();
  const uint64_t user = NewUser();
  const std::string unit = FetchUnit(user);
  // A 512-byte header followed by the generated payload.
  ASSERT_EQ(unit.size(), 512u + DEV_PAYLOAD_SIZE);
  EXPECT_EQ(Get32(unit, 0), 200u);
  EXPECT_EQ(Get32(unit, 4), DEVCORE_NUMBER);
  EXPECT_EQ(Get32(unit, 12), DEV_PAYLOAD_SIZE);
  EXPECT_EQ(unit.substr(88, 4), std::string("\x01\x00\x00\x7F", 4));  // little-endian
  EXPECT_EQ(unit.substr(92, 4), std::string(4, '\0'));  // the work server's port
  EXPECT_EQ(unit.substr(96, 17), std::string("Development core") + '\0');
  EXPECT_EQ(Get32(unit, 320), 259200u);

  DevPayload payload{};
  uint64_t checksum = 0;
  ASSERT_EQ(DevPayloadDecode(reinterpret_cast<const uint8_t*>(unit.data() + 512),
                             DEV_PAYLOAD_SIZE, &payload, &checksum),
            0);
  EXPECT_STREQ(payload.name, "Development unit 1");

  const std::string result = RunCore(unit.substr(512));
  ASSERT_FALSE(result.empty());
  // Machine 1 matches the machine FetchUnit asked for.
  Reply taken = Post(server_->primary(), Upload(user, 1, DEVCORE_NUMBER, result));
  EXPECT_EQ(taken.status, 200);
  ASSERT_EQ(taken.body.size(), 512u);
  EXPECT_EQ(Get32(taken.body, 0), 400u);
  EXPECT_EQ(taken.body.substr(4), std::string(508, '\0'));
  // Results are kept under the unit number, zero padded to six digits.
  EXPECT_EQ(ReadWholeFile(dir_ / "state" / "results" / "unit_000001.dat"), result);

  // A second upload of the same unit gets another code and keeps nothing new.
  Reply again = Post(server_->primary(), Upload(user, 1, DEVCORE_NUMBER, result));
  EXPECT_EQ(Get32(again.body, 0), 434u);

  const std::string log = server_->Log();
  for (const char* line :
       {"role=id check=ok", "role=assign check=ok", "role=work check=ok",
        "reply=work type=200 unit=1", "role=upload check=ok", "code=400 unit=1",
        "code=434 unit=1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(DevServerTest, ResultAfterTheDeadlineGets440) {
  const fs::path control = dir_ / "control";
  Start({"--control", control.string(), "--deadline=60"});
  const uint64_t user = NewUser();
  const std::string unit = FetchUnit(user);
  ASSERT_EQ(Get32(unit, 320), 60u);
  const std::string result = RunCore(unit.substr(512));
  // Deadline 60 and offset 61 leave the upload one second late. The log wait makes sure the file
  // is applied before the upload.
  ReplaceWholeFile(control, "clock-offset=61\n");
  ASSERT_TRUE(server_->WaitForLog("control generation=1 applied settings=1"));
  Reply late = Post(server_->primary(), Upload(user, 1, DEVCORE_NUMBER, result));
  EXPECT_EQ(Get32(late.body, 0), 440u);
  EXPECT_FALSE(fs::exists(dir_ / "state" / "results" / "unit_000001.dat"));
}

TEST_F(DevServerTest, UploadDamagedInTransitIsRefusedAndTheUnitStaysOpen) {
  Start();
  const uint64_t user = NewUser();
  const std::string result = RunCore(FetchUnit(user).substr(512));
  std::string cut = Upload(user, 1, DEVCORE_NUMBER, result);
  cut.pop_back();
  // Each damaged upload is refused, and the last, whole upload still gets 400, so neither refusal
  // closed the unit.
  EXPECT_EQ(Get32(Post(server_->primary(), cut).body, 0), 454u);
  std::string empty = Upload(user, 1, DEVCORE_NUMBER, "");
  EXPECT_EQ(Get32(Post(server_->primary(), empty).body, 0), 450u);
  EXPECT_EQ(
      Get32(Post(server_->primary(), Upload(user, 1, DEVCORE_NUMBER, result)).body, 0),
      400u);
}

TEST_F(DevServerTest, ResultThatCannotBeKeptIsAServerFailureAndTheUnitStaysOpen) {
  const fs::path results = dir_ / "results";
  Start({"--results", results.string()});
  const uint64_t user = NewUser();
  const std::string upload =
      Upload(user, 1, DEVCORE_NUMBER, RunCore(FetchUnit(user).substr(512)));
  fs::remove_all(results);
  // A file where the results folder should be makes keeping fail; once the folder is back, the
  // same upload is taken.
  WriteWholeFile(results, "a file where the folder was");
  Reply failed = Post(server_->primary(), upload);
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.empty());
  fs::remove(results);
  fs::create_directory(results);
  EXPECT_EQ(Get32(Post(server_->primary(), upload).body, 0), 400u);
  EXPECT_TRUE(fs::exists(results / "unit_000001.dat"));
}

TEST_F(DevServerTest, PacketsThatCannotBeAnsweredGet400AndAreLogged) {
  Start();
  std::string odd(512, '\0');
  // A request whose type field holds 200, which no request kind uses.
  Put32(&odd, 0, 200);
  Reply r = Post(server_->primary(), odd);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.empty());
  Reply shortId = Post(server_->primary(), UserIdRequest().substr(0, 431));
  EXPECT_EQ(shortId.status, 400);
  const std::string log = server_->Log();
  EXPECT_NE(log.find("role=unknown check=unknown-type"), std::string::npos) << log;
  EXPECT_NE(log.find("role=unknown check=length-not-432"), std::string::npos) << log;

  // What the HTTP layer refuses by itself is logged as well.
  EXPECT_EQ(Exchange(server_->primary(), "PUT", "/", UserIdRequest()).status, 404);
  EXPECT_EQ(Post(server_->primary(), std::string(6 << 20, '\0')).status, 413);
  EXPECT_TRUE(server_->WaitForLog("role=none method=PUT path=/ reply=http-404"));
  EXPECT_TRUE(server_->WaitForLog("role=none method=POST path=/ reply=http-413"));
}

TEST_F(DevServerTest, WorkRequestWithoutItsAssignmentIsNotAuthenticated) {
  Start();
  const uint64_t user = NewUser();
  Assignment a = Assign(user);
  Reply forged = Post(server_->primary(), WorkRequest(user, 1, a.word1, a.word2 ^ 1));
  ASSERT_EQ(forged.body.size(), 512u);
  EXPECT_EQ(Get32(forged.body, 0), 460u);
  Reply real = Post(server_->primary(), WorkRequest(user, 1, a.word1, a.word2));
  EXPECT_EQ(Get32(real.body, 0), 200u);
  // Words serve once.
  Reply replay = Post(server_->primary(), WorkRequest(user, 1, a.word1, a.word2));
  EXPECT_EQ(Get32(replay.body, 0), 460u);
  // Forged words and replayed words are logged under the same check.
  EXPECT_NE(server_->Log().find("check=assignment-words-unknown"), std::string::npos);
}

TEST_F(DevServerTest, LayoutFaultsOfARequestAreLoggedByName) {
  Start();
  std::string id = UserIdRequest();
  id[27] = '1';  // "4.01"
  Reply r = Post(server_->primary(), id);
  EXPECT_EQ(r.status, 200);  // still answered: the log is where faults show
  EXPECT_TRUE(server_->WaitForLog("role=id check=version-text"));

  // The client names the server in the request line; that is still "/".
  const std::string absolute =
      "http://127.0.0.1:" + std::to_string(server_->primary()) + "/";
  // An absolute URI in the request line still counts as the root path.
  EXPECT_EQ(Exchange(server_->primary(), "POST", absolute, UserIdRequest()).status, 200);
  EXPECT_TRUE(server_->WaitForLog("role=id check=ok path=" + absolute));
  EXPECT_EQ(Exchange(server_->primary(), "POST", "/elsewhere", UserIdRequest()).status,
            200);
  EXPECT_TRUE(server_->WaitForLog("role=id check=path-not-root"));
}

TEST_F(DevServerTest, RequestBodiesAreKeptWholeWhenAsked) {
  Start({"--packets", (dir_ / "raw").string()});
  NewUser();
  std::string junk = "junk";
  Post(server_->primary(), junk);
  // Kept bodies are named by the six-digit sequence number and the role.
  EXPECT_EQ(ReadWholeFile(dir_ / "raw" / "000001-id.bin"), UserIdRequest());
  EXPECT_EQ(ReadWholeFile(dir_ / "raw" / "000002-unknown.bin"), junk);
}

TEST_F(DevServerTest, PayloadsFromAFolderGoRoundInNameOrder) {
  fs::create_directories(dir_ / "units");
  WriteWholeFile(dir_ / "units" / "b.dat", "second payload");
  WriteWholeFile(dir_ / "units" / "a.dat", "first");
  Start({"--units", (dir_ / "units").string(), "--core-number=0x7a"});
  const uint64_t user = NewUser();
  // Payloads go round the folder in name order, so the third unit is a.dat again.
  const std::string expected[] = {"first", "second payload", "first"};
  for (const std::string& payload : expected) {
    std::string unit = FetchUnit(user);
    ASSERT_EQ(unit.size(), 512 + payload.size());
    EXPECT_EQ(Get32(unit, 4), 0x7au);
    EXPECT_EQ(unit.substr(512), payload);
  }
  EXPECT_TRUE(
      server_->WaitForLog("unit=3 core=7a payload=5 deadline=259200 "
                          "result=127.0.0.1:0 source=a.dat"));
  // Opaque results are matched to the oldest open unit of this user.
  Reply r = Post(server_->primary(), Upload(user, 1, 0x7a, "any result"));
  EXPECT_EQ(Get32(r.body, 0), 400u);
  EXPECT_TRUE(server_->WaitForLog("code=400 unit=1"));
}

TEST_F(DevServerTest, ResultServerOfItsOwnIsNamedInWorkReplies) {
  Start({"--result-server", "0"});
  const int resultPort = server_->port("result");
  ASSERT_GT(resultPort, 0);
  const uint64_t user = NewUser();
  std::string unit = FetchUnit(user);
  // The result port is written little-endian at offset 92.
  EXPECT_EQ(static_cast<unsigned char>(unit[92]) | static_cast<unsigned char>(unit[93])
                                                       << 8,
            resultPort);
  const std::string result = RunCore(unit.substr(512));
  Reply r = Post(resultPort, Upload(user, 1, DEVCORE_NUMBER, result));
  EXPECT_EQ(Get32(r.body, 0), 400u);
  EXPECT_TRUE(server_->WaitForLog("port=result role=upload check=ok"));
}

// --- Misbehaviour ---

TEST_F(DevServerTest, CrLfGoesBeforeTheBodyOfTheRolesNamed) {
  Start({"--crlf=id,work"});
  Reply id = Post(server_->primary(), UserIdRequest());
  // The CRLF is added to the body, and Content-Length counts it: 8 + 2 = 10.
  ASSERT_EQ(id.body.size(), 10u);
  EXPECT_EQ(id.contentLength, 10);
  EXPECT_EQ(id.body.substr(0, 2), "\r\n");
  const uint64_t user = Get64(id.body, 2);
  Assignment a = Assign(user);  // not named: as it is
  EXPECT_EQ(a.reply.size(), 272u);
  Reply work = Post(server_->primary(), WorkRequest(user, 1, a.word1, a.word2));
  EXPECT_EQ(work.body.substr(0, 2), "\r\n");
  EXPECT_EQ(Get32(work.body, 2), 200u);
}

TEST_F(DevServerTest, BadAnswerFailsTheClientsCheck) {
  Start({"--bad-answer=yes*1"});
  Assignment bad = Assign(0);
  const uint32_t answer = Get32(bad.reply, 260);
  EXPECT_NE(answer, GenuineAnswer(bad.challenge));
  EXPECT_NE(answer, kSpecialAnswer);
  Assignment good = Assign(0);  // its one use is gone
  EXPECT_EQ(Get32(good.reply, 260), GenuineAnswer(good.challenge));
}

struct WorkCase {
  const char* setting;
  uint32_t type;
  size_t replySize;
  size_t at;            // a field to look at
  std::string content;  // its bytes
};

TEST_F(DevServerTest, WorkReplyFieldsAsTold) {
  const WorkCase cases[] = {
      {"--work-type=460", 460, 512, 12, std::string(4, '\0')},
      {"--payload-size=5242881", 200, 512 + 5242881, 12, "\x00\x50\x00\x01"},
      {"--result-address=0", 200, 512 + DEV_PAYLOAD_SIZE, 88, std::string(4, '\0')},
      {"--result-port=81", 200, 512 + DEV_PAYLOAD_SIZE, 92, std::string("\x51\0\0\0", 4)},
      {"--deadline=0", 200, 512 + DEV_PAYLOAD_SIZE, 320, std::string(4, '\0')},
      {"--core-name=Twelve chars", 200, 512 + DEV_PAYLOAD_SIZE, 96,
       std::string("Twelve chars\0", 13)},
  };
  for (const WorkCase& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each case starts a fresh server, so one setting never leaks into the next case.
    Start({c.setting});
    std::string unit = FetchUnit(NewUser());
    ASSERT_EQ(unit.size(), c.replySize);
    EXPECT_EQ(Get32(unit, 0), c.type);
    EXPECT_EQ(unit.substr(c.at, c.content.size()), c.content);
  }
}

TEST_F(DevServerTest, AssignmentFieldsAsTold) {
  Start({"--work-address=0", "--core-location=h:81/pub/Core_65.tvx",
         "--location-flags=16", "--news=Hello"});
  Assignment a = Assign(0);
  EXPECT_EQ(Get32(a.reply, 0), 0u);
  EXPECT_EQ(a.reply.substr(4, 21), std::string("h:81/pub/Core_65.tvx") + '\0');
  EXPECT_EQ(a.reply[131], 16);
  EXPECT_EQ(a.reply.substr(132, 6), std::string("Hello") + '\0');
}

TEST_F(DevServerTest, CutReplyClosesAfterTheBytesNamed) {
  Start({"--cut=id:3"});
  Reply r = Post(server_->primary(), UserIdRequest());
  EXPECT_EQ(r.status, 200);
  // The header still promises all 8 bytes; the server closes after 3.
  EXPECT_EQ(r.contentLength, 8);
  EXPECT_EQ(r.body.size(), 3u);
  EXPECT_TRUE(r.closed);
}

TEST_F(DevServerTest, StalledReplySendsNothingMoreUntilTheServerStops) {
  Start({"--stall=assign:100"});
  Reply r = Exchange(server_->primary(), "POST", "/",
                     AssignmentRequest(0, NowSince2000()), std::chrono::seconds(1));
  EXPECT_EQ(r.contentLength, 272);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_FALSE(r.closed);  // still open, nothing more within a second

  // A stall holds the reply, not the server.
  Reply other = Post(server_->primary(), UserIdRequest());
  EXPECT_EQ(other.body.size(), 8u);
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(DevServerTest, StalledReplyEndsWhenItsPortStopsServing) {
  const fs::path control = dir_ / "control";
  Start({"--stall=id:2", "--control", control.string()});
  Reply stalled;
  std::thread client([&] { stalled = Post(server_->primary(), UserIdRequest()); });
  // The log shows the stall before the control file switches the primary.
  ASSERT_TRUE(server_->WaitForLog("send=stall@2"));
  ReplaceWholeFile(control, "refuse-primary\n");
  EXPECT_TRUE(
      server_->WaitForLog("control generation=1 applied settings=1 primary=refusing"));
  // Refusing the primary ends the replies it holds, so the client sees 2 bytes and a close.
  client.join();
  EXPECT_EQ(stalled.body.size(), 2u);
  EXPECT_TRUE(stalled.closed);
}

// A dripping reply brings the whole body, a byte at a time; with a second
// and a half between bytes, a client that waits a second for each gets the
// head and none of the body.
TEST_F(DevServerTest, DrippingReplySendsTheBodyAByteAtATime) {
  Start({"--drip=id:1"});
  Reply whole = Post(server_->primary(), UserIdRequest());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 8u);
  EXPECT_TRUE(server_->WaitForLog("send=drip@1ms"));

  // 1500 ms between bytes is longer than the client's one second of patience.
  Start({"--drip=id:1500"});
  Reply slow =
      Exchange(server_->primary(), "POST", "/", UserIdRequest(), std::chrono::seconds(1));
  EXPECT_EQ(slow.contentLength, 8);
  EXPECT_EQ(slow.body.size(), 0u);
  EXPECT_FALSE(slow.closed);
}

TEST_F(DevServerTest, ForcedUploadCodeKeepsNothing) {
  Start({"--upload-code=444*1"});
  const uint64_t user = NewUser();
  const std::string result = RunCore(FetchUnit(user).substr(512));
  Reply forced = Post(server_->primary(), Upload(user, 1, DEVCORE_NUMBER, result));
  EXPECT_EQ(Get32(forced.body, 0), 444u);
  EXPECT_FALSE(fs::exists(dir_ / "state" / "results" / "unit_000001.dat"));
  Reply real = Post(server_->primary(), Upload(user, 1, DEVCORE_NUMBER, result));
  EXPECT_EQ(Get32(real.body, 0), 400u);
}

TEST_F(DevServerTest, HttpStatusWithoutBody) {
  Start({"--http-status=assign:503"});
  Reply r = Post(server_->primary(), AssignmentRequest(0, NowSince2000()));
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.empty());
  // Only the assignment role is set to 503, so a user ID request is answered normally.
  EXPECT_EQ(Post(server_->primary(), UserIdRequest()).status, 200);
}

TEST_F(DevServerTest, RefusingPrimaryRefusesConnectionsWhileTheSecondaryServes) {
  Start({"--refuse-primary"});
  Reply refused = Post(server_->primary(), UserIdRequest());
  // A primary told to refuse on the command line refuses from the start, while the secondary
  // serves.
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.connectError, ECONNREFUSED);
  EXPECT_EQ(Post(server_->port("assign2"), UserIdRequest()).status, 200);
}

TEST_F(DevServerTest, ControlFileChangesBehaviourWhileRunning) {
  const fs::path control = dir_ / "control";
  Start({"--control", control.string()});
  ASSERT_EQ(Post(server_->primary(), UserIdRequest()).status, 200);

  ReplaceWholeFile(control, "# the primary goes away\nrefuse-primary\n");
  ASSERT_TRUE(
      server_->WaitForLog("control generation=1 applied settings=1 primary=refusing"));
  EXPECT_EQ(Post(server_->primary(), UserIdRequest()).connectError, ECONNREFUSED);

  // This file no longer names refuse-primary, so the primary serves again, and the single CRLF is
  // spent on the first reply.
  ReplaceWholeFile(control, "crlf=id*1\n");
  ASSERT_TRUE(
      server_->WaitForLog("control generation=2 applied settings=1 primary=serving"));
  EXPECT_EQ(Post(server_->primary(), UserIdRequest()).body.size(), 10u);
  EXPECT_EQ(Post(server_->primary(), UserIdRequest()).body.size(), 8u);

  // "nobody" is not a role, so the whole file is refused and the last good settings stay in force.
  ReplaceWholeFile(control, "crlf=nobody\n");  // refused whole: the last good one stays
  ASSERT_TRUE(server_->WaitForLog("control generation=3 rejected"));
  EXPECT_EQ(Post(server_->primary(), UserIdRequest()).body.size(), 8u);
}

// --- Core bundles ---

TEST_F(DevServerTest, CoreBundlesComeFromTheCoresFolderOnly) {
  fs::create_directories(dir_ / "cores");
  const std::string bundle(20480, 'b');
  WriteWholeFile(dir_ / "cores" / "Core_d1.tvx", bundle);
  WriteWholeFile(dir_ / "secret", "not for download");
  Start({"--cores", (dir_ / "cores").string()});
  Reply r = Exchange(server_->primary(), "GET", "/cores/Core_d1.tvx", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bundle);
  const std::string absolute =
      "http://127.0.0.1:" + std::to_string(server_->primary()) + "/cores/Core_d1.tvx";
  EXPECT_EQ(Exchange(server_->primary(), "GET", absolute, "").body, bundle);
  EXPECT_EQ(Exchange(server_->primary(), "GET", "/cores/Core_7a.tvx", "").status, 404);
  // Each path tries to reach the file outside the cores folder; every one must be refused and must
  // leak none of its text.
  for (const char* path : {"/cores/../secret", "/cores/..%2fsecret", "/cores/", "/.."}) {
    Reply bad = Exchange(server_->primary(), "GET", path, "");
    EXPECT_NE(bad.status, 200) << path;
    EXPECT_EQ(bad.body.find("not for download"), std::string::npos) << path;
  }
  EXPECT_TRUE(server_->WaitForLog("role=core path=/cores/Core_d1.tvx"));
}

TEST_F(DevServerTest, BadCommandLineOrBusyPortStopsTheStart) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 2);
    execl(TVX_DEVSERVER, TVX_DEVSERVER, "--no-such-setting=1", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // A bad command line exits with 2, and a busy port with 1, before the server is ready.
  EXPECT_EQ(WEXITSTATUS(status), 2);

  Start();
  const std::string busy = std::to_string(server_->primary());
  // The second server gets its own folder and only the busy port clashes.
  Server second(dir_ / "second", {"--assign1", busy});
  EXPECT_FALSE(second.running());
  EXPECT_EQ(second.earlyExit(), 1);
  EXPECT_NE(second.Errors().find("cannot listen on 127.0.0.1 port " + busy),
            std::string::npos)
      << second.Errors();
}

}  // namespace
