// SettingsLoad when no user ID is stored. The assignment exchange is
// scripted here (this program's GetUserId takes the place of the library's),
// because the real one waits for minutes between its eleven attempts; its
// own tests are with the protocol. What is tested is the loader: what it
// logs, what it keeps and where it stores a new ID.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/settings_load.h"
#include "client/settings_load_test_support.h"
#include "protocol/user_id_request.h"

namespace {

// State shared by the tests and GetUserId: whether a request is answered, the hex text it returns,
// and how many requests were made. SetUp resets it to these defaults before each test.
struct ScriptedServer {
  bool answers = false;
  const char* id = "";
  int calls = 0;
};
ScriptedServer server;

}  // namespace

// Counts each call and clears the caller's buffer first, so a refused request leaves it empty. It
// returns -1 for no answer, or copies server.id and returns 0; text needs room for that ID and its
// terminator.
int GetUserId(char* text) {
  ++server.calls;
  text[0] = '\0';
  if (!server.answers) return -1;
  strcpy(text, server.id);
  return 0;
}

namespace {

namespace fs = std::filesystem;
using config_test::ReadWholeFile;
using config_test::UserIdBytes;
using config_test::WriteWholeFile;

// Names a machine ID and a user but holds no userid line, so the loader has to find the ID
// elsewhere or ask the server.
constexpr const char* kFile =
    "[settings]\nmachineid=2\nusername=Ada\n\n[http]\nusereg=no\nactive=no\n\n";

class NewUserIdTest : public config_test::SettingsLoadFixture {
 protected:
  // The base fixture is set up first; resetting the server then keeps call counts and answers from
  // an earlier test from carrying over, and level 4 lets the received ID reach the log.
  void SetUp() override {
    SettingsLoadFixture::SetUp();
    server = ScriptedServer{};
    WriteConfig(kFile);
    LogVerbosity = 4;
  }
  fs::path MachineUserId() const {
    return machineRoot_ / config_test::kTarvexKey / "UserID.bin";
  }
};

// No answer means exactly one request, the fatal line as the last log line, userId left at 0, and
// nothing stored.
TEST_F(NewUserIdTest, NoServerAnswerIsFatal) {
  std::string log;
  EXPECT_EQ(RunLoad(&log), -1);
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(log,
            "- Ask before connecting: No\n"
            "- User name: Ada\n"
            "- User ID not found locally\n"
            "+ Requesting User ID from server\n"
            "- Fatal: Could not get new user ID\n");
  EXPECT_EQ(Settings.userId, 0u);
  EXPECT_FALSE(fs::exists(MachineUserId()));
}

TEST_F(NewUserIdTest, NewIdIsKeptInTheMachineRootAndFoundNextTime) {
  server.answers = true;
  server.id = "FEDCBA9876543210";
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_NE(log.find("- User ID not found locally\n"
                     "+ Requesting User ID from server\n"
                     "- Received User ID = FEDCBA9876543210\n"
                     "- Machine ID: 2\n"),
            std::string::npos)
      << log;
  // The hex text is read as a 64-bit number: FEDCBA9876543210 becomes 0xFEDCBA9876543210, stored
  // as the raw bytes UserIdBytes gives.
  EXPECT_EQ(Settings.userId, 0xFEDCBA9876543210ull);
  EXPECT_EQ(ReadWholeFile(MachineUserId()), UserIdBytes(0xFEDCBA9876543210ull));
  // The settings file stays as written, because the ID went to the machine root.
  EXPECT_EQ(Config(), kFile);

  // The second load reads the stored file: the call count stays at 1 and the log shows the found
  // ID instead of a request.
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(server.calls, 1);
  EXPECT_NE(log.find("- User ID = FEDCBA9876543210\n"), std::string::npos) << log;
}

// At level 3 the received line is left out of the log, yet the ID is still taken: 1A2B read as hex
// is 0x1A2B.
TEST_F(NewUserIdTest, ReceivedIdIsShownOnlyFromLevelFour) {
  server.answers = true;
  server.id = "1A2B";
  LogVerbosity = 3;
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(log.find("Received"), std::string::npos);
  EXPECT_EQ(Settings.userId, 0x1A2Bu);
}

// With both roots blocked, the ID is inserted as userid=ABCDEF just after username in [settings],
// and the second load reads it back from there without asking the server again.
TEST_F(NewUserIdTest, WithoutRegistryTheIdGoesIntoTheSettingsFile) {
  BlockBothRoots();
  server.answers = true;
  server.id = "ABCDEF";
  std::string log;
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(Config(),
            "[settings]\nmachineid=2\nusername=Ada\nuserid=ABCDEF\n\n"
            "[http]\nusereg=no\nactive=no\n\n");
  ASSERT_EQ(RunLoad(&log), 0);
  EXPECT_EQ(server.calls, 1);
  EXPECT_EQ(Settings.userId, 0xABCDEFu);
}

// Each of these is refused as if no ID were stored: the bytes of ID 0, a valid ID cut to seven
// bytes, and a valid ID with one byte added. The server does not answer, so each load fails after
// one request.
TEST_F(NewUserIdTest, UnusableStoredIdsCountAsMissing) {
  const std::string unusable[] = {UserIdBytes(0), UserIdBytes(0x1234).substr(0, 7),
                                  UserIdBytes(0x1234) + "x"};
  for (const std::string& bytes : unusable) {
    WriteWholeFile(MachineUserId(), bytes);
    // Reset in every round, so each round's single request is counted on its own.
    server.calls = 0;
    std::string log;
    EXPECT_EQ(RunLoad(&log), -1);
    EXPECT_EQ(server.calls, 1);
    EXPECT_NE(log.find("- User ID not found locally\n"), std::string::npos);
  }
}

// Root may write anywhere, so the unsavable case runs in a child process
// without root's rights, in a folder it can read but not write.
TEST_F(NewUserIdTest, IdThatCannotBeSavedIsWarnedAboutAndUsed) {
  BlockBothRoots();
  server.answers = true;
  server.id = "77";
  const fs::path outputDir = scratch_ / "output";
  fs::create_directories(outputDir);
  // outputDir is opened to everyone so the child can write its log there.
  fs::permissions(outputDir, fs::perms::all);
  fs::permissions(scratch_, fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // Others get read and search rights but not write on work_, so the child can load client.cfg but
  // cannot save the new ID beside it.
  fs::permissions(work_,
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(work_ / "client.cfg", fs::perms::others_read, fs::perm_options::add);

  // Rights are dropped only in the child, so the test process keeps its own for the checks that
  // follow.
  const pid_t child = fork();
  if (child == 0) {
    // Exit codes 3 and 4 tell a failed drop of rights or a failed redirect apart from the loader's
    // result, which gives 0 only when the load succeeds and keeps 0x77.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    if (freopen((outputDir / "log").c_str(), "w", stdout) == nullptr) _exit(4);
    const int status = SettingsLoad();
    // _exit does not flush stdio buffers, so the log is flushed by hand first.
    fflush(stdout);
    _exit(status == 0 && Settings.userId == 0x77 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = config_test::WithoutStamps(ReadWholeFile(outputDir / "log"));
  EXPECT_NE(log.find("- Received User ID = 77\n- Warning: Could not save user ID\n"),
            std::string::npos)
      << log;
  // The file is unchanged, because the child could not write it.
  EXPECT_EQ(Config(), kFile);
}

}  // namespace
