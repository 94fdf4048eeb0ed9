// tvx-control against the real tvx4 running the development core: pause,
// resume, finish and status; a pause that outlives a restart; a paused unit
// whose result is the one an unpaused run gives; the requests of another
// user and malformed ones, which change nothing; and a script core that
// hears the stop only as the real SIGINT.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/core_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using core_e2e::Unit;
using e2e::Scratch;

constexpr uid_t kStrangerUid = 47113;
constexpr gid_t kFolderGroup = 47120;
constexpr const char* kSocket = "tvx4.control";

struct Outcome {
  int status = -1;  // -1: not exited normally
  std::string out;
  std::string err;
};

// Runs tvx-control with args; as uid with its own group and groups when uid
// is not 0.
Outcome Control(const std::vector<std::string>& args, uid_t uid = 0,
                const std::vector<gid_t>& groups = {},
                const fs::path& program = TVX_CONTROL_PATH) {
  const testsupport::ScratchFolder capture("tvx-control-out");
  const fs::path out = capture.path() / "out";
  const fs::path err = capture.path() / "err";
  const core_e2e::Command command(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
      _exit(126);
    if (uid != 0 && (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 ||
                     setuid(uid) != 0))
      _exit(e2e::kCannotLaunch);
    command.Exec(e2e::kCannotLaunch);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = testsupport::ReadWholeFile(out);
  outcome.err = testsupport::ReadWholeFile(err);
  return outcome;
}

// Sends raw bytes on the client's socket, then ends the sending side unless
// told to hold it open, and returns the reply.
std::string Raw(const fs::path& folder, const std::string& bytes, bool holdOpen = false) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / kSocket).string();
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "(no connection)";
  }
  if (!bytes.empty()) {
    [[maybe_unused]] const ssize_t sent =
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  if (!holdOpen) shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  close(fd);
  return reply;
}

// The state letter of pid in /proc ('T' stopped, 'R' or 'S' going on).
char StateOf(pid_t pid) {
  const std::string stat =
      testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 ? '?' : stat[close + 2];
}

// Steps done, from the core's progress record of slot 0.
uint32_t StepsDone(const Scratch& scratch) {
  const std::string record =
      testsupport::ReadWholeFile(core_e2e::UnitFile(scratch, "wuinfo", 0));
  return record.size() >= 92 ? core_e2e::Get32(record, 88) : 0;
}

// A unit of about ten seconds: 200 steps, a pause after every ten.
Unit SlowUnit() {
  Unit unit;
  unit.payload.totalSteps = 200;
  unit.payload.stepsPerBlock = 10;
  unit.payload.pauseMs = 500;
  return unit;
}

TEST(Control, PauseHoldsTheCoreResumeGoesOnAndTheResultIsAnUnpausedRunsOwn) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  const Unit unit = SlowUnit();
  core_e2e::PlaceUnits(scratch, {unit});
  const std::string folder = scratch.work.string();

  auto client = scratch.Start({"-oneunit"});
  ASSERT_TRUE(client->WaitForOutput("Finished 20 of 200 steps")) << client->Output();
  const pid_t core = core_e2e::CoreOf(client->pid());
  ASSERT_GT(core, 0);

  const Outcome paused = Control({folder, "pause"});
  EXPECT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out,
            "Computing: paused (paused by the volunteer (tvx-control pause))\n");
  EXPECT_TRUE(fs::exists(scratch.work / "tvx4.paused"));
  ASSERT_TRUE(core_e2e::WaitFor([&] { return StateOf(core) == 'T'; }));
  const uint32_t heldAt = StepsDone(scratch);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(StepsDone(scratch), heldAt) << "the held core went on";

  const Outcome status = Control({folder, "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Tarvex client folder " + folder + "\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("00 * active"), std::string::npos) << status.out;
  EXPECT_TRUE(status.out.ends_with(
      "\nComputing: paused (paused by the volunteer (tvx-control pause))\n"))
      << status.out;

  // The JSON is tvx-status's object with the state added; Python reads it.
  const Outcome json = Control({folder, "status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const fs::path jsonFile = scratch.root / "status.json";
  testsupport::WriteWholeFile(jsonFile, json.out);
  const std::string check =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "assert d[\"running\"] is True and d[\"paused\"] is True and "
      "d[\"finishing\"] is False and "
      "[r[\"key\"] for r in d[\"pauseReasons\"]] == [\"volunteer\"] and "
      "d[\"slots\"][0][\"state\"] == \"active\", d' " +
      jsonFile.string();
  EXPECT_EQ(std::system(check.c_str()), 0) << json.out;

  const Outcome resumed = Control({folder, "resume"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Computing: running\n");
  EXPECT_FALSE(fs::exists(scratch.work / "tvx4.paused"));
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_NE(result.console.find("+ Computing paused: paused by the volunteer "
                                "(tvx-control pause)\n"),
            std::string::npos)
      << result.console;
  EXPECT_NE(result.console.find("+ Computing resumes\n"), std::string::npos);
  EXPECT_EQ(core_e2e::ReadQueue(scratch).State(0), core_e2e::kDone);

  // The same payload run straight through by the core gives the same bytes.
  const std::string expected = core_e2e::StraightResult(scratch, unit.payload);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(testsupport::ReadWholeFile(core_e2e::KeptResult(scratch, 0)) == expected);
}

TEST(Control, APauseOutlivesARestartUntilResumed) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  core_e2e::PlaceUnits(scratch, {SlowUnit()});
  const std::string folder = scratch.work.string();

  {
    auto client = scratch.Start({});
    ASSERT_TRUE(client->WaitForOutput("Finished 10 of 200 steps")) << client->Output();
    ASSERT_EQ(Control({folder, "pause"}).status, 0);
    client->Signal(SIGTERM);
    EXPECT_EQ(client->Wait().status, 0);
  }

  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput(
      "+ The volunteer paused computing (tvx4.paused); tvx-control resume ends the "
      "pause\n"))
      << client->Output();
  const Outcome status = Control({folder, "status"});
  EXPECT_TRUE(status.out.ends_with(
      "\nComputing: paused (paused by the volunteer (tvx-control pause))\n"))
      << status.out << status.err;
  // The client waits for the resume before any core starts, and a client
  // stopped while it waits ends in order.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(core_e2e::ChildrenOf(client->pid()).empty());
  client->Signal(SIGTERM);
  const e2e::ClientResult waited = client->Wait();
  EXPECT_EQ(waited.status, 0) << waited.errors;
  EXPECT_EQ(waited.console.find("Working on Unit 00"), std::string::npos)
      << waited.console;

  client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput("+ The volunteer paused computing"))
      << client->Output();
  ASSERT_EQ(Control({folder, "resume"}).status, 0);
  EXPECT_TRUE(client->WaitForOutput("Resuming from the checkpoint at step"))
      << client->Output();
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait().status, 0);
}

TEST(Control, FinishCompletesTheQueuedUnitReturnsItAndEndsWithoutNewWork) {
#ifndef TVX_DEVSERVER_PATH
  GTEST_SKIP() << "the development server is not part of this build";
#else
  Scratch scratch;
  core_e2e::DevServer server(scratch.root / "server",
                             {"--unit-steps=200", "--unit-pause=500"});
  ASSERT_TRUE(server.ready());
  core_e2e::InstallClient(scratch, server.Servers());
  const std::string folder = scratch.work.string();

  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput("Finished 20 of 200 steps")) << client->Output();
  const Outcome finish = Control({folder, "finish"});
  EXPECT_EQ(finish.status, 0) << finish.err;
  EXPECT_EQ(finish.out,
            "Computing: running\nFinishing: no new work; the client ends once the units "
            "in its queue are done and their results returned\n");
  const Outcome status = Control({folder, "status"});
  EXPECT_NE(status.out.find("\nFinishing: no new work"), std::string::npos) << status.out;

  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::string console = result.console;
  const size_t asked = console.find("+ Finishing: no new work");
  ASSERT_NE(asked, std::string::npos) << console;
  EXPECT_EQ(console.find("- Preparing to get new work unit...\n", asked),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("+ Finished: every result is returned. Exiting.\n", asked),
            std::string::npos)
      << console;
  EXPECT_TRUE(console.ends_with("\nTarvex Client Shutdown.\n")) << console;
  const core_e2e::QueueFile queue = core_e2e::ReadQueue(scratch);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(queue.State(i), core_e2e::kEmpty) << i;
  EXPECT_TRUE(
      fs::exists(scratch.root / "server" / "state" / "results" / "unit_000001.dat"));
#endif
}

// A finish asked while the network hours are shut waits for them quietly,
// saying so once, and ends once the result has gone back when they open.
TEST(Control, FinishOutsideTheNetworkHoursWaitsForThemQuietlyThenEnds) {
#ifndef TVX_DEVSERVER_PATH
  GTEST_SKIP() << "the development server is not part of this build";
#else
  Scratch scratch;
  core_e2e::DevServer server(scratch.root / "server",
                             {"--unit-steps=100", "--unit-pause=300"});
  ASSERT_TRUE(server.ready());
  core_e2e::InstallClient(scratch, server.Servers());
  const std::string folder = scratch.work.string();
  {
    auto client = scratch.Start({});
    ASSERT_TRUE(client->WaitForOutput("Finished 10 of 100 steps")) << client->Output();
    client->Signal(SIGTERM);
    ASSERT_EQ(client->Wait().status, 0);
  }

  // Network hours that open at a minute's edge at least 20 s away (UTC).
  const int64_t now = time(nullptr);
  int64_t opens = (now / 60 + 1) * 60;
  if (opens - now < 20) opens += 60;
  const auto clock = [](int64_t t) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(t / 3600 % 24),
                  static_cast<int>(t / 60 % 60));
    return std::string(text);
  };
  std::string cfg = testsupport::ReadWholeFile(scratch.work / "client.cfg");
  cfg.replace(cfg.find("[settings]\n"), 11,
              "[settings]\nnethours=" + clock(opens) + "-" + clock(opens + 3600) + "\n");
  testsupport::WriteWholeFile(scratch.work / "client.cfg", cfg);
  auto env = scratch.Env();
  env["TZ"] = "UTC";
  e2e::ClientProcess client(scratch.program, {}, scratch.work, env, "", true);
  ASSERT_TRUE(client.WaitForOutput("Resuming from the checkpoint at step"))
      << client.Output();
  ASSERT_EQ(Control({folder, "finish"}).status, 0);
  ASSERT_TRUE(client.WaitForOutput("+ Finishing: every unit is done; returning the results\n"))
      << client.Output();
  ASSERT_LT(time(nullptr), opens) << "the unit took too long to test the wait";

  const e2e::ClientResult result = client.Wait();
  const int64_t ended = time(nullptr);
  EXPECT_EQ(result.status, 0) << result.errors;
  const std::string& console = result.console;
  EXPECT_EQ(core_e2e::Count(console, "- Waiting for the network hours (they open "), 1u)
      << console;
  EXPECT_EQ(core_e2e::Count(console, "not yet returned; trying again later"), 0u)
      << console;
  EXPECT_NE(console.find("+ Finished: every result is returned. Exiting.\n"),
            std::string::npos)
      << console;
  EXPECT_TRUE(
      fs::exists(scratch.root / "server" / "state" / "results" / "unit_000001.dat"));
  // It ends as the hours open, not at some later turn of a back-off.
  EXPECT_GE(ended, opens);
  EXPECT_LE(ended, opens + 15) << console;
#endif
}

TEST(Control, StatusWithoutAClientShowsTheFolderAndTheOthersFail) {
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  core_e2e::PlaceUnits(scratch, {Unit{}});
  const std::string folder = scratch.work.string();

  const Outcome status = Control({folder, "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.ends_with("\nClient: not running\n")) << status.out;
  const Outcome pause = Control({folder, "pause"});
  EXPECT_EQ(pause.status, 1);
  EXPECT_EQ(pause.err, "tvx-control: no client is running in " + folder +
                           " (nothing answers on tvx4.control)\n");
  EXPECT_FALSE(fs::exists(scratch.work / "tvx4.paused"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {folder, "stop"},
                                               {folder, "pause", "--json"},
                                               {folder, "x", "status"},
                                               {"--verbose", "status"}}) {
    EXPECT_EQ(Control(args).status, 2) << testing::PrintToString(args);
  }
}

// Malformed requests get an error and change nothing.
TEST(Control, MalformedRequestsAreAnsweredWithAnErrorAndChangeNothing) {
  Scratch scratch;
  scratch.Install();
  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
  ASSERT_TRUE(core_e2e::WaitFor([&] { return fs::exists(scratch.work / kSocket); }));

  struct Case {
    std::string bytes;
    const char* reply;
  };
  const Case cases[] = {
      {"fly\n",
       "error unknown request; the requests are pause, resume, finish and status\n"},
      {"\n",
       "error unknown request; the requests are pause, resume, finish and status\n"},
      {"pause \n",
       "error unknown request; the requests are pause, resume, finish and status\n"},
      {std::string("pa\0use\n", 7),
       "error unknown request; the requests are pause, resume, finish and status\n"},
      {"pause", "error the request is not ended by a line feed\n"},
      {"", "error the request is not ended by a line feed\n"},
      {"pause\nresume\n", "error one request per connection\n"},
      {std::string(31, 'p') + "\n",
       "error unknown request; the requests are pause, resume, "
       "finish and status\n"},
      {std::string(32, 'p') + "\n", "error the request is too long\n"},
      {std::string(100000, 'p'), "error the request is too long\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Raw(scratch.work, c.bytes), c.reply) << testing::PrintToString(c.bytes);
  }
  // A peer that keeps the connection open without ending its line is not
  // waited for without end.
  EXPECT_EQ(Raw(scratch.work, "pau", true), "error no request came in time\n");
  EXPECT_EQ(Raw(scratch.work, "status\n"), "ok\npaused 0\nfinishing no\n");
  EXPECT_FALSE(fs::exists(scratch.work / "tvx4.paused"));
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait().status, 0);
}

// Another user is kept out by the socket's mode, and by the client itself
// where the mode would let them in. A member of the folder's group is served
// only while the folder is group-writable: a folder merely in a shared group
// gives its members no control.
TEST(Control, AnotherUserIsRefusedAndTheFoldersGroupIsServedOnlyWhereItMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Scratch scratch;
  scratch.Install();
  const fs::path socket = scratch.work / kSocket;
  // The stranger may reach the folder, which belongs to its group but is
  // not group-writable.
  fs::permissions(scratch.root, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(scratch.work, fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(scratch.work, fs::perms::group_write, fs::perm_options::remove);
  ASSERT_EQ(chown(scratch.work.c_str(), 0, kFolderGroup), 0);
  const fs::path program = scratch.root / "tvx-control";
  fs::copy_file(TVX_CONTROL_PATH, program);
  const std::string folder = scratch.work.string();
  const auto run = [&](const std::vector<gid_t>& groups) {
    return Control({folder, "pause"}, kStrangerUid, groups, program);
  };
  const std::string deniedByMode =
      "tvx-control: permission denied: only the client's own user, root and, where "
      "the folder is group-writable, members of its group may control it\n";
  const std::string refusedByClient =
      "tvx-control: the client refused: refused: only the client's own user, root "
      "and, where its folder is group-writable, members of the folder's group may "
      "control it\n";
  const auto socketIs = [&](mode_t mode, gid_t group) {
    struct stat info = {};
    EXPECT_EQ(stat(socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    if (group != static_cast<gid_t>(-1)) {
      EXPECT_EQ(info.st_gid, group);
    }
  };

  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
  ASSERT_TRUE(core_e2e::WaitFor([&] { return fs::exists(socket); }));
  socketIs(0600, static_cast<gid_t>(-1));
  Outcome member = run({kFolderGroup});
  if (member.status == e2e::kCannotLaunch) GTEST_SKIP() << "cannot run as another user";
  EXPECT_EQ(member.status, 1);
  EXPECT_EQ(member.err, deniedByMode);
  // Let in by the mode, the member is still refused by the client.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  member = run({kFolderGroup});
  EXPECT_EQ(member.status, 1);
  EXPECT_EQ(member.err, refusedByClient);
  EXPECT_EQ(Raw(scratch.work, "status\n"), "ok\npaused 0\nfinishing no\n");
  // The folder is looked at for each request: made group-writable, it
  // serves the group at once.
  fs::permissions(scratch.work, fs::perms::group_write, fs::perm_options::add);
  member = run({kFolderGroup});
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_EQ(Raw(scratch.work, "resume\n"), "ok\npaused 0\nfinishing no\n");
  client->Signal(SIGTERM);
  EXPECT_EQ(client->Wait().status, 0);

  // Started in the group-writable folder, the socket is the group's. (The
  // one left behind is removed first, so that the wait below is for the
  // new one.)
  fs::remove(socket);
  client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
  ASSERT_TRUE(core_e2e::WaitFor([&] { return fs::exists(socket); }));
  socketIs(0660, kFolderGroup);
  Outcome stranger = run({});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.err, deniedByMode);
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  stranger = run({});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.err, refusedByClient);
  EXPECT_EQ(Raw(scratch.work, "status\n"), "ok\npaused 0\nfinishing no\n");
  EXPECT_FALSE(fs::exists(scratch.work / "tvx4.paused"));

  ASSERT_EQ(chmod(socket.c_str(), 0660), 0);
  member = run({kFolderGroup});
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_EQ(Raw(scratch.work, "status\n"),
            "ok\npaused 1\nreason volunteer paused by the volunteer (tvx-control pause)\n"
            "finishing no\n");
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      core_e2e::Count(result.console, "- Refused a control request from user 47113\n"),
      1u)
      << result.console;
}

// A confined script core never opens the semaphore the client made for it:
// it hears the stop at shutdown as the real SIGINT, and writes its
// checkpoint.
TEST(Control, AScriptCoreHearsTheStopAsTheRealSigint) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  Scratch scratch;
  core_e2e::InstallClient(scratch);
  Unit unit;
  unit.coreNumber = 0x2c;
  core_e2e::PlaceUnits(scratch, {unit});
  testsupport::WriteWholeFile(
      scratch.work / "TvxCore_2c.exe",
      "#!/usr/bin/python3\n"
      "import signal, sys, time\n"
      "a = sys.argv\n"
      "d, s = a[a.index('-dir') + 1], a[a.index('-suffix') + 1]\n"
      "stop = []\n"
      "signal.signal(signal.SIGINT, lambda *_: stop.append(1))\n"
      "with open(d + 'logfile_' + s + '.txt', 'w') as log:\n"
      "    log.write('script core ready\\n')\n"
      "while not stop:\n"
      "    time.sleep(0.1)\n"
      "with open(d + 'checkpoint_' + s + '.dat', 'w') as checkpoint:\n"
      "    checkpoint.write('saved on SIGINT')\n"
      "sys.exit(102)\n");
  fs::permissions(scratch.work / "TvxCore_2c.exe", fs::perms::owner_all);

  auto client = scratch.Start({});
  ASSERT_TRUE(client->WaitForOutput("script core ready\n")) << client->Output();
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.console.find("sending it SIGTERM"), std::string::npos)
      << result.console;
  EXPECT_EQ(testsupport::ReadWholeFile(core_e2e::UnitFile(scratch, "checkpoint", 0)),
            "saved on SIGINT");
}

}  // namespace
