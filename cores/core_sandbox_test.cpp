// The core's confinement, tried in forked children of the test: each child
// confines itself as a core would (all layers, or one alone), then attempts
// what a core may do and what it must not, and reports the errno of every
// attempt. The kernel is the oracle: an attempt counts as refused only when
// the system call itself fails.
#include "cores/core_sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "facts/settings.h"
#include "netlib/test_peers.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

using testsupport::WriteWholeFile;

namespace fs = std::filesystem;

using Action = std::function<int()>;  // 0 or an errno

struct Attempt {
  const char* what;
  Action action;
  int expected;  // 0: allowed; else the errno of the refusal
};

int Result(long status) {
  return status < 0 ? errno : 0;
}

int OpenAndClose(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// socket(), then connect() or bind() to 127.0.0.1:port.
int Tcp(uint16_t port, bool bindIt) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const int done =
      bindIt ? bind(fd, raw, sizeof address) : connect(fd, raw, sizeof address);
  const int error = done != 0 ? errno : 0;
  close(fd);
  return error;
}

using Listener = testpeers::LoopbackListener;

// Runs confine, then every attempt, in a forked child; the errno of each
// attempt in order (or nothing when the child failed to confine itself).
std::vector<int> InChild(const std::function<int()>& confine,
                         const std::vector<Attempt>& attempts) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    if (confine() != 0) _exit(1);
    for (const Attempt& attempt : attempts) {
      const int error = attempt.action();
      if (write(ends[1], &error, sizeof error) != sizeof error) _exit(2);
    }
    _exit(0);
  }
  close(ends[1]);
  std::vector<int> results;
  int error = 0;
  while (read(ends[0], &error, sizeof error) == sizeof error) results.push_back(error);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return results;
}

void ExpectResults(const std::vector<Attempt>& attempts, const std::vector<int>& got) {
  ASSERT_EQ(got.size(), attempts.size());
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(got[i], attempts[i].expected)
        << attempts[i].what << ": " << strerror(got[i]);
  }
}

int NoNewPrivileges() {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? 0 : errno;
}

// A client installation under a scratch folder in the temporary folder, with
// things around it that a core must not reach: a home folder, a registry
// store, a file in the folder above the client's and one directly in the
// temporary folder. The client folder is current during the test.
class CoreSandboxTest : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
    if (LandlockVersion() < 0) GTEST_SKIP() << "this kernel offers no Landlock";
    fs::create_directories(client_ / "work");
    fs::create_directories(root_ / "home" / ".ssh");
    fs::create_directories(root_ / "registry" / "Software");
    WriteWholeFile(client_ / "TvxCore_7.exe", "core");
    WriteWholeFile(client_ / "client.cfg", "[http]\nproxy_passwd=secret\n");
    WriteWholeFile(client_ / "work" / "wudata_03.dat", "payload");
    WriteWholeFile(root_ / "home" / ".ssh" / "id_rsa", "key");
    WriteWholeFile(root_ / "registry" / "Software" / "UserID.bin", "12345678");
    WriteWholeFile(root_ / "beside.txt", "above the client");
    WriteWholeFile(tmpFile_, "in the temporary folder");
    fs::current_path(client_);
  }
  void TearDown() override {
    fs::remove(tmpFile_);
    Settings.coreSandbox = true;
  }

  int Ruleset() const {
    return CoreRulesetMake(LandlockVersion(), "./TvxCore_7.exe", "work/");
  }

  const fs::path& root_ = scratch_;
  const fs::path client_ = root_ / "client";
  const fs::path tmpFile_ = root_.string() + "-loose";
};

TEST_F(CoreSandboxTest, AConfinedCoreReachesItsUnitFilesAndNothingElse) {
  Listener listener;
  const uint16_t port = listener.port();
  const std::string semaphore = "/tvx-sandbox-test-" + std::to_string(getpid());
  const fs::path home = root_ / "home";
  const std::vector<Attempt> attempts = {
      // What a core needs.
      {"read its payload", [] { return OpenAndClose("work/wudata_03.dat", O_RDONLY); },
       0},
      {"list the work folder",
       [] { return OpenAndClose("work", O_RDONLY | O_DIRECTORY); }, 0},
      {"write a checkpoint and rename it",
       [] {
         const int made =
             OpenAndClose("work/checkpoint.tmp", O_WRONLY | O_CREAT | O_TRUNC);
         return made != 0
                    ? made
                    : Result(rename("work/checkpoint.tmp", "work/checkpoint_03.dat"));
       },
       0},
      {"make and remove a folder in work",
       [] {
         return mkdir("work/scratch", 0700) != 0 ? errno : Result(rmdir("work/scratch"));
       },
       0},
      {"remove a unit file", [] { return Result(unlink("work/checkpoint_03.dat")); }, 0},
      {"read its own program", [] { return OpenAndClose("TvxCore_7.exe", O_RDONLY); }, 0},
      {"read /dev/urandom", [] { return OpenAndClose("/dev/urandom", O_RDONLY); }, 0},
      {"write /dev/null", [] { return OpenAndClose("/dev/null", O_WRONLY); }, 0},
      {"read its own /proc entry",
       [] { return OpenAndClose("/proc/self/status", O_RDONLY); }, 0},
      {"make and remove a named semaphore",
       [&] {
         sem_t* made = sem_open(semaphore.c_str(), O_CREAT | O_EXCL, 0600, 0);
         if (made == SEM_FAILED) return errno;
         sem_close(made);
         return Result(sem_unlink(semaphore.c_str()));
       },
       0},
      {"see whether the client lives", [] { return Result(kill(getppid(), 0)); }, 0},
      // What it must not do.
      {"list the home folder", [&] { return OpenAndClose(home, O_RDONLY | O_DIRECTORY); },
       EACCES},
      {"read a key in the home folder",
       [&] { return OpenAndClose(home / ".ssh" / "id_rsa", O_RDONLY); }, EACCES},
      {"read the registry store",
       [&] {
         return OpenAndClose(root_ / "registry" / "Software" / "UserID.bin", O_RDONLY);
       },
       EACCES},
      {"list the folder above the client's",
       [&] { return OpenAndClose(root_, O_RDONLY | O_DIRECTORY); }, EACCES},
      {"read a file in the folder above",
       [&] { return OpenAndClose(root_ / "beside.txt", O_RDONLY); }, EACCES},
      {"read the client's settings", [] { return OpenAndClose("client.cfg", O_RDONLY); },
       EACCES},
      {"list the client's folder",
       [] { return OpenAndClose(".", O_RDONLY | O_DIRECTORY); }, EACCES},
      {"read a file in /tmp", [&] { return OpenAndClose(tmpFile_, O_RDONLY); }, EACCES},
      {"list /tmp", [] { return OpenAndClose("/tmp", O_RDONLY | O_DIRECTORY); }, EACCES},
      {"read /etc/passwd", [] { return OpenAndClose("/etc/passwd", O_RDONLY); }, EACCES},
      {"write beside the client's folder",
       [&] { return OpenAndClose(root_ / "dropped.txt", O_WRONLY | O_CREAT); }, EACCES},
      {"write in the client's folder",
       [] { return OpenAndClose("dropped.txt", O_WRONLY | O_CREAT); }, EACCES},
      {"overwrite its own program",
       [] { return OpenAndClose("TvxCore_7.exe", O_WRONLY); }, EACCES},
      {"link a unit file to a secret",
       [&] { return Result(symlink("/etc/shadow", "work/wuresults_03.dat")); }, EACCES},
      {"make a named pipe in work", [] { return Result(mkfifo("work/pipe", 0600)); },
       EACCES},
      {"connect to a loopback port", [=] { return Tcp(port, false); }, EACCES},
      {"bind a loopback port", [] { return Tcp(0, true); }, EACCES},
      {"open a UNIX socket",
       [] {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       EACCES},
  };
  CoreSandbox box;
  ASSERT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  ASSERT_TRUE(box.confined);
  const std::vector<int> got = InChild([&] { return CoreSandboxEnter(&box); }, attempts);
  CoreSandboxRelease(&box);
  ExpectResults(attempts, got);
  EXPECT_FALSE(fs::exists(root_ / "dropped.txt"));
  EXPECT_FALSE(fs::exists(client_ / "dropped.txt"));
  EXPECT_EQ(box.ruleset, -1);
}

TEST_F(CoreSandboxTest, AConfinedCoreHasNoNewPrivilegesAndLeavesNoCoreDump) {
  const std::vector<Attempt> attempts = {
      {"no new privileges",
       [] { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : 1; }, 0},
      {"no core dump",
       [] {
         rlimit limit = {};
         return getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 &&
                        limit.rlim_max == 0
                    ? 0
                    : 1;
       },
       0},
  };
  CoreSandbox box;
  ASSERT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  ExpectResults(attempts, InChild([&] { return CoreSandboxEnter(&box); }, attempts));
  CoreSandboxRelease(&box);
}

// Each line against the network holds by itself.
TEST_F(CoreSandboxTest, LandlockAloneRefusesTcpWhereItHasNetworkRules) {
  if (LandlockVersion() < 4) GTEST_SKIP() << "Landlock without network rules";
  Listener listener;
  const uint16_t port = listener.port();
  const std::vector<Attempt> attempts = {
      {"connect", [=] { return Tcp(port, false); }, EACCES},
      {"bind", [] { return Tcp(0, true); }, EACCES},
  };
  const int ruleset = Ruleset();
  ASSERT_GE(ruleset, 0) << strerror(errno);
  const std::vector<int> got = InChild(
      [&] {
        const int error = NoNewPrivileges();
        return error != 0 ? error : CoreRulesetEnter(ruleset);
      },
      attempts);
  close(ruleset);
  ExpectResults(attempts, got);
}

TEST_F(CoreSandboxTest, TheFilterAloneRefusesEverySocketButNotASocketPair) {
  Listener listener;
  const uint16_t port = listener.port();
  const std::vector<Attempt> attempts = {
      {"connect", [=] { return Tcp(port, false); }, EACCES},
      {"an IPv6 socket", [] { return Result(socket(AF_INET6, SOCK_DGRAM, 0)); }, EACCES},
      {"a UNIX socket", [] { return Result(socket(AF_UNIX, SOCK_STREAM, 0)); }, EACCES},
      {"a socket pair",
       [] {
         int pair[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return errno;
         close(pair[0]);
         close(pair[1]);
         return 0;
       },
       0},
      {"io_uring", [] { return Result(syscall(SYS_io_uring_setup, 1, nullptr)); },
       ENOSYS},
      {"a file still opens", [] { return OpenAndClose("/dev/null", O_RDONLY); }, 0},
  };
  ExpectResults(attempts, InChild(
                              [] {
                                const int error = NoNewPrivileges();
                                return error != 0 ? error : CoreSocketFilterEnter();
                              },
                              attempts));
}

TEST_F(CoreSandboxTest, WithoutTheWorkFolderTheCoreIsNotStarted) {
  fs::remove_all(client_ / "work");
  CoreSandbox box;
  EXPECT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), -1);
  EXPECT_FALSE(box.confined);
  EXPECT_EQ(box.ruleset, -1);
}

TEST_F(CoreSandboxTest, TheSettingTurnsConfinementOffWithOneWarning) {
  Settings.coreSandbox = false;
  log_test::LogCapture capture;
  CoreSandbox box;
  EXPECT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  EXPECT_FALSE(box.confined);
  EXPECT_EQ(box.ruleset, -1);
  EXPECT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  const std::string out = capture.Take();
  EXPECT_NE(out.find("- Warning: cores run unconfined (sandbox=no in client.cfg)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("unconfined"), out.rfind("unconfined")) << "logged twice:\n" << out;
  // An unconfined core is entered as before: nothing changes.
  const std::vector<Attempt> attempts = {
      {"read the client's settings", [] { return OpenAndClose("client.cfg", O_RDONLY); },
       0},
      {"privileges as before", [] { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0); }, 0},
  };
  ExpectResults(attempts, InChild([&] { return CoreSandboxEnter(&box); }, attempts));
}

}  // namespace
