// The real tvx4 talking to the development project server and computing on
// the development core: a fresh installation's first unit end to end, the
// packets as the server received them, both transports (also through a real
// proxy), the assignment servers' fallbacks and the work request's refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/core_e2e_support.h"
#include "tests/e2e_support.h"
#include "tests/project_server.h"

namespace {

namespace fs = std::filesystem;
using project::BE;
using project::ProjectServer;
using project::Text;

constexpr uint32_t kLoopback = 0x7F000001;

// A client installation that talks to server; no user ID is stored unless
// withUserId. transport: "no" for the client's own HTTP, "yes" for the
// system's.
void InstallFor(e2e::Scratch& scratch, const ProjectServer& server, bool withUserId,
                const std::string& usereg = "no", const std::string& extra = "") {
  // Rewrites client.cfg whole on every call. extra is appended after the servers section, so a
  // test can add a complete section of its own, as the batch test does with [clienttype].
  testsupport::WriteWholeFile(
      scratch.work / "client.cfg",
      "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\nmachineid=3\n\n"
      "[http]\nusereg=" +
          usereg + "\nactive=no\n\n" + server.ServersSection() + extra);
  // Without a stored ID the client must ask for one; the first test relies on this and expects
  // exactly one role=id conversation.
  if (withUserId) {
    // The fixed eight bytes give StoredUserId a value to read back.
    testsupport::WriteWholeFile(
        scratch.registryMachine / "Software" / "Quellwerk" / "Tarvex" / "UserID.bin",
        std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
  }
  // overwrite_existing makes a second install into the same scratch replace the core instead of
  // throwing, as copy_file otherwise does when the target exists.
  fs::copy_file(TVX_DEVCORE_PATH, scratch.work / core_e2e::kDevCoreFile,
                fs::copy_options::overwrite_existing);
}

// Puts both sides of the run into an assertion message, so a failed status shows what the client
// said next to what the server logged.
std::string Failure(const e2e::ClientResult& result, const ProjectServer& server) {
  return "console:\n" + result.console + "\nerrors:\n" + result.errors + "\nserver:\n" +
         server.Output();
}

// The user ID the client stored in the registry, little-endian.
uint64_t StoredUserId(const e2e::Scratch& scratch) {
  const std::string bytes = testsupport::ReadWholeFile(
      scratch.registryMachine / "Software" / "Quellwerk" / "Tarvex" / "UserID.bin");
  uint64_t id = 0;
  // Walks from the last byte to the first, so bytes[0] lands in the lowest eight bits: bytes 01 02
  // 00 00 00 00 00 00 give 0x0201.
  for (size_t i = bytes.size(); i-- > 0;) id = id << 8 | static_cast<uint8_t>(bytes[i]);
  // Any size other than eight, including an empty read, yields 0, which the first test's EXPECT_NE
  // counts as no stored ID.
  return bytes.size() == 8 ? id : 0;
}

// Each test gets a fresh Scratch through this member; tests that need several runs build their
// own.
class ProtocolE2eTest : public ::testing::Test {
 protected:
  e2e::Scratch scratch_;
};

TEST_F(ProtocolE2eTest, AFreshInstallationGetsAnIdAndReturnsItsFirstUnit) {
  ProjectServer server(scratch_.root / "server");
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch_, server, false);
  const e2e::ClientResult result = scratch_.Run({"-oneunit", "-verbosity", "9"});
  // The server is stopped before any check, so everything inspected below belongs to a run that
  // has ended.
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);

  const uint64_t id = StoredUserId(scratch_);
  EXPECT_NE(id, 0u);
  const std::string log = scratch_.Log();
  EXPECT_NE(log.find("+ Results successfully sent"), std::string::npos) << log;
  EXPECT_NE(log.find("Thank you for your contribution to Tarvex."), std::string::npos);
  EXPECT_NE(testsupport::ReadWholeFile(scratch_.work / "client.cfg").find("local=1\n"),
            std::string::npos);
  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch_);
  // Once the result has been sent, all ten queue slots are back to empty and no copy of the result
  // is kept for slot 0.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(queue.State(i), core_e2e::kEmpty) << i;
  EXPECT_FALSE(fs::exists(core_e2e::KeptResult(scratch_, 0)));

  // The server saw one conversation of each kind, every packet valid.
  EXPECT_EQ(server.Lines({"role=id", "check=ok"}).size(), 1u);
  EXPECT_EQ(server.Lines({"role=assign", "check=ok"}).size(), 1u);
  EXPECT_EQ(server.Lines({"role=work", "check=ok"}).size(), 1u);
  // The upload is expected to be logged with code=400, as it is in every other test here.
  EXPECT_EQ(server.Lines({"role=upload", "check=ok", "code=400"}).size(), 1u);
  // Comparing with the total number of log lines means no conversation failed the server's check.
  EXPECT_EQ(server.Lines({"check=ok"}).size(), server.LogLines().size());

  // And what the packets carried.
  const std::vector<std::string> ids = server.Packets("id");
  const std::vector<std::string> assigns = server.Packets("assign");
  const std::vector<std::string> works = server.Packets("work");
  const std::vector<std::string> uploads = server.Packets("upload");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(assigns.size(), 1u);
  ASSERT_EQ(works.size(), 1u);
  ASSERT_EQ(uploads.size(), 1u);
  const std::string& idRequest = ids[0];
  // The user name and team are checked in 64-byte fields at 48 and 112, matching what InstallFor
  // wrote. Everything from 176 to the end of the 432 bytes is zero.
  ASSERT_EQ(idRequest.size(), 432u);
  EXPECT_EQ(BE(idRequest, 0, 4), 11u);
  EXPECT_EQ(idRequest.substr(4, 20), std::string(20, '\0'));
  EXPECT_EQ(Text(idRequest, 24, 8), "4.00");
  EXPECT_EQ(Text(idRequest, 48, 64), "e2e_tester");
  EXPECT_EQ(Text(idRequest, 112, 64), "42");
  EXPECT_EQ(idRequest.substr(176), std::string(432 - 176, '\0'));

  const std::string& assign = assigns[0];
  ASSERT_EQ(assign.size(), 432u);
  EXPECT_EQ(BE(assign, 0, 4), 10u);
  EXPECT_NE(BE(assign, 8, 8), 0u);  // the benchmark figure
  // The ID the client later stored in the registry is the one it sent here, tying the id
  // conversation to the assignment.
  EXPECT_EQ(BE(assign, 16, 8), id);
  EXPECT_EQ(BE(assign, 186, 2), 2u);  // the console program
  EXPECT_EQ(BE(assign, 200, 4), 1u);
  // 208 + 224 = 432, so the whole tail of the packet is zero.
  EXPECT_EQ(assign.substr(208), std::string(224, '\0'));

  const std::string& work = works[0];
  ASSERT_EQ(work.size(), 512u);
  EXPECT_EQ(BE(work, 0, 4), 100u);
  EXPECT_EQ(BE(work, 4, 4), 101u);
  EXPECT_EQ(BE(work, 8, 4), 400u);
  EXPECT_EQ(BE(work, 84, 4), 3u);
  EXPECT_EQ(BE(work, 88, 4), kLoopback);
  EXPECT_EQ(Text(work, 160, 64), "e2e_tester");
  EXPECT_EQ(Text(work, 224, 64), "42");
  // The work request carries the stored ID plus 3, and repeats at 296 the benchmark figure from
  // the assignment packet.
  EXPECT_EQ(BE(work, 288, 8), id + 3);
  EXPECT_EQ(BE(work, 296, 8), BE(assign, 8, 8));
  EXPECT_EQ(BE(work, 332, 4), 1u);
  // 344 + 168 = 512, so everything after offset 343 is zero.
  EXPECT_EQ(work.substr(344), std::string(168, '\0'));

  const std::string& upload = uploads[0];
  ASSERT_GT(upload.size(), 512u);
  EXPECT_EQ(BE(upload, 0, 4), 300u);
  EXPECT_EQ(BE(upload, 4, 4), core_e2e::kDevCoreNumber);
  // The header is 512 bytes and the field at 12 holds the length of what follows: a 600-byte
  // upload must carry 88.
  EXPECT_EQ(BE(upload, 12, 4), upload.size() - 512);
  EXPECT_EQ(BE(upload, 88, 4), kLoopback);
  EXPECT_EQ(BE(upload, 288, 8), id + 3);
  // Unlike the work request, the upload leaves offset 296 zero.
  EXPECT_EQ(BE(upload, 296, 8), 0u);
  // The server kept the result the core wrote, byte for byte.
  std::vector<fs::path> results;
  // The results folder must hold exactly one file, equal to the upload's bytes after its 512-byte
  // header.
  for (const auto& entry : fs::directory_iterator(server.resultsFolder())) {
    results.push_back(entry.path());
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(testsupport::ReadWholeFile(results[0]), upload.substr(512));
}

// The parameter is passed to InstallFor as the usereg value, choosing the transport.
class TransportE2eTest : public ProtocolE2eTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(TransportE2eTest, RepliesBehindCrLfAreTakenOnBothTransports) {
  ProjectServer server(scratch_.root / "server", {"--crlf=all"});
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch_, server, false, GetParam());
  const e2e::ClientResult result = scratch_.Run({"-oneunit"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  // Every reply, user ID, assignment, work unit and upload answer alike,
  // came behind CR LF.
  EXPECT_EQ(server.Lines({"send=crlf"}).size(), server.LogLines().size());
  EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u);
  // Four lines, one each for id, assignment, work and upload, since no ID was stored beforehand.
  EXPECT_EQ(server.LogLines().size(), 4u);
}

// Runs the CR LF test once with usereg=no and once with usereg=yes.
INSTANTIATE_TEST_SUITE_P(Usereg, TransportE2eTest, ::testing::Values("no", "yes"));

// The client whose back-off waits a thousandth of the described time, for
// tests that watch a failed attempt being retried.
class RetryE2eTest : public ProtocolE2eTest {
 protected:
  // Run starts scratch_.program, so the program has to be swapped here, before any test body runs.
  void SetUp() override { scratch_.program = TVX4_TEST_PATH; }
};

TEST_F(RetryE2eTest, AWrongChallengeAnswerIsRefusedWithoutAskingTheSecondary) {
  // The *1 suffix spoils only the first reply, as the expectations show: one failed attempt, then
  // a second assignment conversation that succeeds.
  ProjectServer server(scratch_.root / "server", {"--bad-answer=yes*1"});
  ASSERT_TRUE(server.ready()) << server.Output();
  // With an ID already stored there is no id conversation, so every role=assign line below comes
  // from the retry.
  InstallFor(scratch_, server, true);
  const e2e::ClientResult result = scratch_.Run({"-oneunit"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  const std::string log = scratch_.Log();
  EXPECT_NE(log.find("+ Could not authenticate Assignment Server response"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("- Error: Attempt #1  to get work failed"), std::string::npos);
  EXPECT_EQ(log.find("Assignment Server 2"), std::string::npos);
  // The retry goes to the primary again; nothing reaches the secondary's port.
  EXPECT_TRUE(server.Lines({"port=assign2"}).empty());
  EXPECT_EQ(server.Lines({"role=assign"}).size(), 2u);
  EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u);
}

TEST_F(ProtocolE2eTest, WithThePrimaryDownEverythingGoesToTheSecondarysPort) {
  // The server's units name no result port, so the result goes to the port
  // of the assignment server that answered.
  ProjectServer server(scratch_.root / "server", {"--refuse-primary"});
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch_, server, false);
  const e2e::ClientResult result = scratch_.Run({"-oneunit"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  const std::string log = scratch_.Log();
  EXPECT_NE(log.find("+ Could not connect to Primary Assignment Server for ID"),
            std::string::npos)
      << log;
  // The trailing CR LF keeps this search from matching the "... for ID" line checked just above.
  EXPECT_NE(log.find("+ Could not connect to Assignment Server\r\n"), std::string::npos);
  for (const char* role : {"role=id", "role=assign", "role=work", "role=upload"}) {
    EXPECT_EQ(server.Lines({"port=assign2", role}).size(), 1u) << role;
  }
  EXPECT_TRUE(server.Lines({"port=assign1"}).empty());
}

TEST_F(RetryE2eTest, RefusedOrBrokenWorkRepliesAreRetried) {
  const struct {
    const char* setting;
    const char* message;
  } cases[] = {
      {"--work-type=460*1", "- Error: Server could not authenticate request."},
      {"--payload-size=5242881*1", "- Error: Work packet too large"},
      {"--result-address=0*1", "+ Work Unit has an invalid address\r\n"},
  };
  // Each case gets its own Scratch and server, so the log and the counted lines of one case cannot
  // leak into the next. The fixture's scratch_ is not used.
  for (const auto& c : cases) {
    e2e::Scratch scratch;
    scratch.program = TVX4_TEST_PATH;
    ProjectServer server(scratch.root / "server", {c.setting});
    ASSERT_TRUE(server.ready()) << server.Output();
    InstallFor(scratch, server, true);
    // The refusals are told from verbosity 4 on.
    const e2e::ClientResult result = scratch.Run({"-oneunit", "-verbosity", "4"});
    server.Stop();
    ASSERT_EQ(result.status, 0) << c.setting << "\n" << Failure(result, server);
    const std::string log = scratch.Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.setting << "\n" << log;
    EXPECT_NE(log.find("- Error: Attempt #1  to get work failed"), std::string::npos)
        << c.setting;
    // Two work conversations: the spoiled one and its retry.
    EXPECT_EQ(server.Lines({"role=work"}).size(), 2u) << c.setting;
    EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u) << c.setting;
  }
}

// Text from the server (the news, a unit's core name) and from the core (its
// log lines, here the unit name it echoes) reaches the console and the log
// with every byte outside printable ASCII escaped; the client's own words
// around it stay as they are.
TEST_F(ProtocolE2eTest, ForeignTextReachesTheConsoleEscaped) {
  // The literal is split after each \x9b because a hex escape consumes every hex digit that
  // follows it; written as one piece, "\x9b31m" would be read as a single out-of-range escape
  // instead of 0x9b followed by "31m".
  const std::string foreign =
      "x\x1b[2J\x1b]0;pwned\x07\rfake\x9b"
      "31m\xc2\x9b"
      "1m\x7f\ttab\\end";
  // Each byte outside printable ASCII becomes lowercase \xNN, CR included as \x0d, while tab and
  // backslash pass unchanged. The single backslash before "end" is not doubled.
  const std::string escaped =
      "x\\x1b[2J\\x1b]0;pwned\\x07\\x0dfake\\x9b31m\\xc2\\x9b1m\\x7f\ttab\\end";
  const fs::path units = scratch_.root / "units";
  fs::create_directories(units);
  core_e2e::Payload payload;
  payload.name = foreign;
  // The one unit the server hands out carries the foreign text as its name, which the core echoes
  // in its log lines.
  testsupport::WriteWholeFile(units / "unit", core_e2e::EncodePayload(payload));
  // The result goes nowhere, so the unit stays in the queue to be listed.
  ProjectServer server(scratch_.root / "server",
                       {"--units", units.string(), "--news=" + foreign,
                        "--core-name=" + foreign, "--result-port=1"});
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch_, server, true);
  const e2e::ClientResult run = scratch_.Run({"-oneunit"});
  server.Stop();
  ASSERT_EQ(run.status, 0) << Failure(run, server);
  // A second run with -queueinfo lists the unit left in the queue, where the server-supplied core
  // name shows.
  const e2e::ClientResult listing = scratch_.Run({"-queueinfo"});
  ASSERT_EQ(listing.status, 0) << listing.console;

  struct Case {
    const char* what;
    const std::string& console;
    std::string shown;
  };
  // Each case refers to the console of the run where that text appears; run and listing outlive
  // the array.
  const Case cases[] = {
      {"news", run.console, "] + News From Tarvex: " + escaped + "\n"},
      {"core log line", run.console, "] Unit " + escaped + ": "},
      {"core name", listing.console, " \"" + escaped + "\" (d1) "},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.console.find(c.shown), std::string::npos) << c.what << "\n" << c.console;
  }
  // Checks every byte of both consoles and the log; only printable ASCII, tab, CR and LF may
  // appear raw.
  for (const std::string& text : {run.console, listing.console, scratch_.Log()}) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      const bool lineEnd = byte == '\n' || byte == '\r';
      EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || byte == '\t' || lineEnd)
          << "raw byte " << static_cast<int>(byte) << " in\n"
          << text;
    }
  }
}

TEST_F(ProtocolE2eTest, BatchModeFetchesTenUnitsAtOnce) {
  ProjectServer server(scratch_.root / "server");
  ASSERT_TRUE(server.ready()) << server.Output();
  // The extra [clienttype] section with type=2 is what switches the client to fetching a batch.
  InstallFor(scratch_, server, true, "no", "[clienttype]\ntype=2\nnonet=yes\n\n");
  const e2e::ClientResult result = scratch_.Run({"-oneunit", "-verbosity", "5"});
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  const std::string log = scratch_.Log();
  EXPECT_NE(log.find("- Preparing to get new work units..."), std::string::npos) << log;
  EXPECT_NE(log.find("Got 10 more work units."), std::string::npos) << log;
  EXPECT_NE(log.find("+ News from Mordane: "), std::string::npos);
  const std::vector<std::string> works = server.Packets("work");
  ASSERT_EQ(works.size(), 10u);
  // Every batch request carries 201 at offset 4, where the single-unit request in the first test
  // carried 101.
  for (const std::string& work : works) EXPECT_EQ(BE(work, 4, 4), 201u);
  // One unit done and kept for later (nine are still waiting), nothing sent.
  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch_);
  // Each comparison adds 1 or 0, counting slots by state.
  uint32_t ready = 0, done = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    ready += queue.State(i) == core_e2e::kReady;
    done += queue.State(i) == core_e2e::kDone;
  }
  EXPECT_EQ(ready, 9u);
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(server.Lines({"role=upload"}).empty());
}

// tinyproxy on loopback with a log of the requests it forwards. As root it
// is told to become nobody, so its folder is open to everyone.
class Tinyproxy {
 public:
  // The folder and an empty log are made open to all beforehand, so a proxy that has become nobody
  // can still write its log.
  explicit Tinyproxy(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::all);
    testsupport::WriteWholeFile(folder_ / "tinyproxy.log", "");
    fs::permissions(folder_ / "tinyproxy.log", fs::perms::all);
    port_ = FreePort();
    std::ofstream conf(folder_ / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
         << "MaxClients 8\nLogLevel Info\nLogFile \""
         << (folder_ / "tinyproxy.log").string() << "\"\n";
    if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    conf.close();
    const std::string config = (folder_ / "tinyproxy.conf").string();
    // The child gets its own process group so the destructor can signal the proxy and anything it
    // starts. -d keeps tinyproxy in the foreground as this child. _exit(127) ends a child whose
    // exec failed without running the test process's own exit handlers.
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), nullptr);
      _exit(127);
    }
  }
  // pid_ stays -1 if fork failed. Otherwise the group and the process are both sent SIGTERM, and
  // waitpid reaps the child so no zombie remains.
  ~Tinyproxy() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // True once it accepts connections.
  bool WaitReady() const {
    // WaitFor retries the probe; each try uses a fresh socket and counts a completed connect as
    // ready.
    return core_e2e::WaitFor([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(kLoopback);
      address.sin_port = htons(port_);
      const bool up =
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      return up;
    });
  }
  uint16_t port() const { return port_; }
  std::string Log() const {
    return testsupport::ReadWholeFile(folder_ / "tinyproxy.log");
  }

 private:
  // Binding to port 0, left there by the zeroed address, lets the kernel choose a free port, which
  // getsockname then reads back.
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kLoopback);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
  }

  fs::path folder_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ProtocolE2eTest, TheSystemTransportGoesThroughTheProxyOfTheEnvironment) {
  const testsupport::ScratchFolder folder("tvx-proxy");
  {
    Tinyproxy proxy(folder.path());
    ASSERT_TRUE(proxy.WaitReady());
    ProjectServer server(scratch_.root / "server");
    ASSERT_TRUE(server.ready()) << server.Output();
    InstallFor(scratch_, server, false, "yes");
    std::map<std::string, std::string> env = scratch_.Env();
    env["http_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port());
    e2e::ClientProcess client(scratch_.program, {"-oneunit"}, scratch_.work, env, "",
                              false);
    const e2e::ClientResult result = client.Wait();
    server.Stop();
    ASSERT_EQ(result.status, 0) << Failure(result, server);
    EXPECT_NE(scratch_.Log().find("- Use IE connection settings: Yes"),
              std::string::npos);
    // Every conversation passed the proxy: user ID, assignment, work, upload.
    const std::string request =
        "POST http://127.0.0.1:" + std::to_string(server.assign1()) + "/ HTTP/1.0";
    EXPECT_EQ(core_e2e::Count(proxy.Log(), request), 4u) << proxy.Log();
    EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u);
  }
}

// libcurl is loaded only for the system transport: with a broken copy first
// on the library path, the client's own transport works as ever, and the
// system transport says plainly why it cannot be had.
class WithoutLibcurlE2eTest : public ProtocolE2eTest {
 protected:
  // A text file named libcurl.so.4 stands first on the library path that Env sets, so any attempt
  // to load libcurl finds it and fails.
  void SetUp() override {
    scratch_.program = TVX4_TEST_PATH;
    fs::create_directories(scratch_.root / "lib");
    testsupport::WriteWholeFile(scratch_.root / "lib" / "libcurl.so.4",
                                "not a library\n");
  }
  // Adds LD_LIBRARY_PATH on top of the scratch's usual environment; the tests pass it to
  // ClientProcess instead of calling Run.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = scratch_.Env();
    env["LD_LIBRARY_PATH"] = (scratch_.root / "lib").string();
    return env;
  }
  static constexpr const char* kUnavailable = "- Error: could not load libcurl (";
};

TEST_F(WithoutLibcurlE2eTest, TheClientsOwnTransportNeverNeedsIt) {
  ProjectServer server(scratch_.root / "server");
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch_, server, false, "no");
  e2e::ClientProcess client(scratch_.program, {"-oneunit"}, scratch_.work, Env(), "",
                            false);
  const e2e::ClientResult result = client.Wait();
  server.Stop();
  ASSERT_EQ(result.status, 0) << Failure(result, server);
  EXPECT_EQ(server.Lines({"role=upload", "code=400"}).size(), 1u);
  // With the client's own transport, the libcurl failure is never even reported.
  EXPECT_EQ(result.console.find(kUnavailable), std::string::npos) << result.console;
}

TEST_F(WithoutLibcurlE2eTest, TheSystemTransportSaysOnceWhyItIsUnavailable) {
  ProjectServer server(scratch_.root / "server");
  ASSERT_TRUE(server.ready()) << server.Output();
  InstallFor(scratch_, server, false, "yes");
  // This client never gets an ID, so it does not end by itself: the test waits for its output and
  // then stops it with SIGTERM.
  e2e::ClientProcess client(scratch_.program, {"-oneunit"}, scratch_.work, Env(), "",
                            true);
  // Two attempts at the user ID, each refused where the session would open.
  const std::string refused = "Error: Couldn't open Internet handle\n";
  // The && short-circuits: if the first refusal never appears, there is no wait for the second.
  const bool retried = client.WaitForOutput(refused) && core_e2e::WaitFor([&] {
                         return core_e2e::Count(client.Output(), refused) >= 2;
                       });
  client.Signal(SIGTERM);
  const e2e::ClientResult result = client.Wait();
  server.Stop();
  EXPECT_TRUE(retried) << result.console;
  // Carriage returns are removed so that the expected lines, which end in a bare "\n", can match.
  const std::string log = e2e::WithoutCr(scratch_.Log());
  // Exactly once, even though the ID was attempted at least twice.
  EXPECT_EQ(core_e2e::Count(log, kUnavailable), 1u) << log;
  EXPECT_NE(log.find("libcurl.so.4: file too short); the system transport is "
                     "unavailable\n"),
            std::string::npos)
      << log;
  // No conversation reached the server, so its log holds no lines at all.
  EXPECT_TRUE(server.LogLines().empty()) << server.Output();
}

}  // namespace
