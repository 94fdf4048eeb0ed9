// The core's confinement, tried in forked children of the test: each child
// confines itself as a core would (all layers, or one alone), then attempts
// what a core may do and what it must not, and reports the errno of every
// attempt. The kernel is the oracle: an attempt counts as refused only when
// the system call itself fails.
#include "cores/core_sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cores/cores_internal.h"
#include "facts/settings.h"
#include "netlib/test_peers.h"
#include "output/log.h"
#include "output/log_test_support.h"
#include "runtime/file_replace.h"
#include "runtime/process.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

using testsupport::WriteWholeFile;

namespace fs = std::filesystem;

using Action = std::function<int()>;  // 0 or an errno

// One check run inside the confined child: a label for failure messages, the action that makes the
// system call, and the errno it should end with.
struct Attempt {
  const char* what;
  Action action;
  int expected;  // 0: allowed; else the errno of the refusal
};

// Maps a system call's return to 0 or its errno, so it must wrap the call directly, before
// anything else can change errno; any non-negative return counts as success. For example, a
// descriptor 5 from socket gives 0, while unlink returning -1 with errno EACCES gives EACCES.
int Result(long status) {
  return status < 0 ? errno : 0;
}

// The flags used to "list" a folder: open it read-only and insist it is a folder.
constexpr int kList = O_RDONLY | O_DIRECTORY;
// A system folder the confined core is expected to list (expected 0 in the first test).
constexpr const char* kPythonLib = "/usr/lib/python3";

// sem_open(name, flags) and close; 0 or an errno.
int SemaphoreOpen(const std::string& name, int flags) {
  // The mode 0600 and the initial value 0 only matter when flags hold O_CREAT; with flags 0 an
  // existing semaphore is opened.
  sem_t* semaphore = sem_open(name.c_str(), flags, 0600, 0);
  if (semaphore == SEM_FAILED) return errno;
  sem_close(semaphore);
  return 0;
}

// O_CLOEXEC keeps the descriptor out of any process the child starts later. The mode only applies
// when flags hold O_CREAT.
int OpenAndClose(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// socket(), then connect() or bind() to 127.0.0.1:port.
int Tcp(uint16_t port, bool bindIt) {
  // Port 0 with bind asks the kernel for any free port. The errno is saved on the next lines
  // before close, so close cannot overwrite it.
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

// Runs confine, then every attempt, in a forked child that leads its own
// session as a core does; the errno of each attempt in order (or nothing
// when the child failed to confine itself). The child waits until admit
// has run in the test with its id.
std::vector<int> InChild(const std::function<int()>& confine,
                         const std::vector<Attempt>& attempts,
                         const std::function<void(pid_t)>& admit = nullptr) {
  // ends carries the results from the child to the test; go holds the child back until admit has
  // run.
  int ends[2];
  int go[2];
  // If a pipe cannot be made, an empty result is returned, which ExpectResults reports as a count
  // mismatch.
  if (pipe2(ends, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    close(go[1]);
    char byte = 0;
    // The child exits with 3 if the test closes go without writing the byte, so it never confines
    // itself before admit.
    if (read(go[0], &byte, 1) != 1) _exit(3);
    // Leading its own session and process group means kill(0, …) in the attempts reaches only the
    // child. The client's group becomes a separate target.
    setsid();
    // When confinement fails, no result is written, so the test sees fewer results than attempts
    // and a non-zero exit status.
    if (confine() != 0) _exit(1);
    for (const Attempt& attempt : attempts) {
      const int error = attempt.action();
      // Each result is one raw int written after confinement, so writing to the inherited pipe
      // must still be allowed; exit 2 marks a short write.
      if (write(ends[1], &error, sizeof error) != sizeof error) _exit(2);
    }
    _exit(0);
  }
  // The test must drop its copy of the write end, or the read loop below would never see
  // end-of-file and would block after the child exits.
  close(ends[1]);
  close(go[0]);
  // admit runs with the child's id before the go byte is written, which is the order a client
  // follows: admit first, then the child enters the sandbox.
  if (admit) admit(child);
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::vector<int> results;
  int error = 0;
  while (read(ends[0], &error, sizeof error) == sizeof error) results.push_back(error);
  close(ends[0]);
  int status = 0;
  // The child is reaped only after all results are read; a child blocked on a full pipe would
  // otherwise never exit.
  waitpid(child, &status, 0);
  // A zero exit status means the child confined itself and wrote every result.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return results;
}

// ASSERT_EQ returns from this helper only, so when the counts differ the per-attempt checks are
// skipped while the test goes on.
void ExpectResults(const std::vector<Attempt>& attempts, const std::vector<int>& got) {
  ASSERT_EQ(got.size(), attempts.size());
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(got[i], attempts[i].expected)
        << attempts[i].what << ": " << strerror(got[i]);
  }
}

// The kernel requires no_new_privs before an unprivileged process may enter a Landlock ruleset or
// install a seccomp filter. The single-layer tests set it themselves.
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
    // A negative version is taken to mean the kernel has no Landlock, and every test of this
    // fixture is skipped.
    if (LandlockVersion() < 0) GTEST_SKIP() << "this kernel offers no Landlock";
    fs::create_directories(client_ / "work");
    fs::create_directories(root_ / "home" / ".ssh");
    fs::create_directories(root_ / "registry" / "Software");
    WriteWholeFile(client_ / "TvxCore_7.exe", "core");
    // A settings file holding a secret-looking line, which the core must not read.
    WriteWholeFile(client_ / "client.cfg", "[http]\nproxy_passwd=secret\n");
    WriteWholeFile(client_ / "work" / "wudata_03.dat", "payload");
    WriteWholeFile(root_ / "home" / ".ssh" / "id_rsa", "key");
    WriteWholeFile(root_ / "registry" / "Software" / "UserID.bin", "12345678");
    WriteWholeFile(root_ / "beside.txt", "above the client");
    // tmpFile_ lies beside the scratch folder, not inside it, so TearDown must remove it on its
    // own.
    WriteWholeFile(tmpFile_, "in the temporary folder");
    // Relative paths such as "work/…" resolve in the client's folder, both in the test and in
    // forked children, which inherit the current folder.
    fs::current_path(client_);
  }
  // Settings is global and one test turns coreSandbox off, so it is set back to true here for the
  // tests that follow.
  void TearDown() override {
    fs::remove(tmpFile_);
    Settings.coreSandbox = true;
  }

  // Builds the ruleset for the highest Landlock version the kernel offers; the result is a
  // descriptor, or negative on failure.
  int Ruleset() const {
    return CoreRulesetMake(LandlockVersion(), "./TvxCore_7.exe", "work/");
  }

  // A reference to the base class's scratch folder, declared first because client_ and tmpFile_
  // are initialized from it in declaration order.
  const fs::path& root_ = scratch_;
  const fs::path client_ = root_ / "client";
  // The scratch path with "-loose" appended, so it lies directly in the temporary folder:
  // "/tmp/x1" gives "/tmp/x1-loose".
  const fs::path tmpFile_ = root_.string() + "-loose";
};

TEST_F(CoreSandboxTest, AConfinedCoreReachesItsUnitFilesAndNothingElse) {
  // A live loopback listener makes the connect target real, so EACCES comes from confinement and
  // not from a closed port.
  Listener listener;
  const uint16_t port = listener.port();
  // The process id in the name keeps runs of the test from colliding, since the attempt uses
  // O_CREAT | O_EXCL.
  const std::string semaphore = "/tvx-sandbox-test-" + std::to_string(getpid());
  const fs::path home = root_ / "home";
  // The lambdas that capture by reference run in the forked child, where they read the child's own
  // copies of these locals.
  const std::vector<Attempt> attempts = {
      // What a core needs.
      {"read its payload", [] { return OpenAndClose("work/wudata_03.dat", O_RDONLY); },
       0},
      {"list the work folder",
       [] { return OpenAndClose("work", O_RDONLY | O_DIRECTORY); }, 0},
      {"write a checkpoint and rename it",
       [] {
         // The checkpoint is made and renamed inside work, the same pattern a core uses for its
         // own files; the rename only runs when the create succeeded.
         const int made =
             OpenAndClose("work/checkpoint.tmp", O_WRONLY | O_CREAT | O_TRUNC);
         return made != 0
                    ? made
                    : Result(rename("work/checkpoint.tmp", "work/checkpoint_03.dat"));
       },
       0},
      {"make and remove a folder in work",
       [] {
         // A failed mkdir returns its errno; only a successful mkdir goes on to rmdir.
         return mkdir("work/scratch", 0700) != 0 ? errno : Result(rmdir("work/scratch"));
       },
       0},
      {"remove a unit file", [] { return Result(unlink("work/checkpoint_03.dat")); }, 0},
      {"read its own program", [] { return OpenAndClose("TvxCore_7.exe", O_RDONLY); }, 0},
      {"read /dev/urandom", [] { return OpenAndClose("/dev/urandom", O_RDONLY); }, 0},
      {"write /dev/null", [] { return OpenAndClose("/dev/null", O_WRONLY); }, 0},
      {"read its own /proc entry",
       [] { return OpenAndClose("/proc/self/status", O_RDONLY); }, 0},
      {"open its own semaphores as the runtime does",
       [] { return SignalHandlerSet(2, [](int) {}) == 0 && SignalNamesHeld() ? 0 : -1; },
       0},
      {"see whether the client lives (the lifeline)",
       [] { return ProcessSignal(static_cast<uint64_t>(getppid()), 0) == 0 ? 0 : -1; },
       0},
      {"list the Python library", [] { return OpenAndClose(kPythonLib, kList); }, 0},
      {"read the time zone", [] { return OpenAndClose("/etc/localtime", O_RDONLY); }, 0},
      {"read the loader's cache",
       [] { return OpenAndClose("/etc/ld.so.cache", O_RDONLY); }, 0},
      // What it must not do.
      {"list the home folder", [&] { return OpenAndClose(home, O_RDONLY | O_DIRECTORY); },
       EACCES},
      {"read a key in the home folder",
       [&] { return OpenAndClose(home / ".ssh" / "id_rsa", O_RDONLY); }, EACCES},
      {"read the registry store",
       [&] {
         // The registry store sits beside the client folder under the scratch root, outside any
         // path the ruleset admits.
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
      {"list /etc", [] { return OpenAndClose("/etc", kList); }, EACCES},
      {"list /var", [] { return OpenAndClose("/var", kList); }, EACCES},
      {"list /root", [] { return OpenAndClose("/root", kList); }, EACCES},
      {"make a semaphore of its own",
       [&] { return SemaphoreOpen(semaphore, O_CREAT | O_EXCL); }, EACCES},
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
         // Only the socket call is tried; the expected refusal is EACCES, like the TCP attempts.
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       EACCES},
  };
  // The box is prepared in the test, before the fork, so the child inherits whatever Prepare set
  // up.
  CoreSandbox box;
  ASSERT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  // Without confined set, the child would enter unconfined and every "must not" attempt would
  // simply succeed.
  ASSERT_TRUE(box.confined);
  const std::vector<int> got =
      InChild([&] { return CoreSandboxEnter(&box); }, attempts,
              [&](pid_t child) { CoreSandboxAdmit(&box, child); });
  // The box is released only after the child has been reaped inside InChild.
  CoreSandboxRelease(&box);
  ExpectResults(attempts, got);
  // The disk is checked as well as the errors: no file may have appeared, whatever the open
  // reported.
  EXPECT_FALSE(fs::exists(root_ / "dropped.txt"));
  EXPECT_FALSE(fs::exists(client_ / "dropped.txt"));
  // Release leaves the ruleset field at -1.
  EXPECT_EQ(box.ruleset, -1);
}

// A process of the same user outside the unit, as the client or any other
// program of the volunteer is: it sleeps until the test ends it.
class Bystander {
 public:
  // The child only pauses, so any later stop, continue or end it shows was caused by someone
  // else's signal.
  Bystander() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~Bystander() {
    // Kills and reaps the sleeper so that no zombie stays behind after the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }
  // Stops it and takes the notice of the stop.
  void Stop() const {
    // Waiting for the stop notice makes sure the process is stopped before the confined child
    // runs; it also consumes the notice so later waits see only newer events.
    kill(pid_, SIGSTOP);
    siginfo_t info = {};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED);
  }
  // Whether it was continued since it was stopped.
  bool Continued() const {
    // With WNOHANG and nothing to report, si_pid stays 0 in the zeroed info, so a non-zero si_pid
    // means a continue was reported after Stop.
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WCONTINUED | WNOHANG) == 0 &&
           info.si_pid != 0;
  }
  // Whether it still runs, neither ended nor stopped.
  bool Untouched() const {
    // WNOWAIT leaves any pending event in place for the destructor's waitpid; si_pid 0 means no
    // exit or stop is pending.
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid_), &info,
                  WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  pid_t pid_;
};

// The stat fields a chmod, chown, truncate or utimes would change.
struct FileFacts {
  mode_t mode;
  uid_t owner;
  off_t size;
  timespec modified;
};

// A failed stat is reported and leaves zeros in the returned facts, which then differ from any
// real file.
FileFacts Facts(const fs::path& path) {
  struct stat info = {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {info.st_mode, info.st_uid, info.st_size, info.st_mtim};
}

// The modification time is compared to the nanosecond, so even a refused-looking call that still
// touched the file shows up.
void ExpectSameFacts(const FileFacts& before, const fs::path& path) {
  const FileFacts after = Facts(path);
  EXPECT_EQ(after.mode, before.mode) << path;
  EXPECT_EQ(after.owner, before.owner) << path;
  EXPECT_EQ(after.size, before.size) << path;
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec) << path;
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec) << path;
}

// Opens path with flags and changes its mode through the descriptor; 0 or
// an errno.
int FchmodOpened(const char* path, int flags, mode_t mode) {
  // The open itself must succeed for an expected EPERM to come from fchmod; a refused open returns
  // its own errno instead.
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const int error = Result(fchmod(fd, mode));
  close(fd);
  return error;
}

// Writes path through the runtime's durable replacement, as the
// development core writes its result; 0 or -1.
int DurableWrite(const char* path) {
  // Failures come back as -1, not errno, so a mismatch only shows that some step of the
  // replacement failed.
  FileReplace replace{};
  if (FileReplaceBegin(&replace, path, 0644) != 0) return -1;
  uint64_t done = 0;
  if (FileWrite(&replace.file, &done, "result", 6) != 0) {
    FileReplaceAbort(&replace);
    return -1;
  }
  return FileReplaceCommit(&replace, done) == 0 ? 0 : -1;
}

// 0 when the calling process holds no capability and can gain none by
// executing a program as root.
int NoCapabilities() {
  // Version 3 of the capability interface uses two 32-bit words per set; pid 0 means the calling
  // thread.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return errno;
  // Any bit still set in the effective, permitted or inheritable set gives -1.
  for (const auto& word : data) {
    if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) return -1;
  }
  // PR_CAPBSET_READ returns 0 when CAP_SYS_ADMIN is no longer in the bounding set, so executing a
  // root program cannot grant it. A result of 1, or an error, gives -2.
  return prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) == 0 ? 0 : -2;
}

// Runs a thread and a child process and waits for both: 0 when both ran.
int ThreadAndChild() {
  // The thread checks that the thread-creating clone stays allowed; the child's exit 7 is checked
  // exactly, so a child killed on the way shows as -1.
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
    return -1;
  pthread_join(thread, nullptr);
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) _exit(7);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : -1;
}

// The escapes, tried by a core confined at each Landlock version the kernel
// offers (the parameter caps it), through the client's own steps: prepare,
// admit, enter.
class CoreEscapeTest : public CoreSandboxTest, public testing::WithParamInterface<int> {
 protected:
  // GTEST_SKIP in the base SetUp only returns from that function, so IsSkipped must be checked
  // before going on.
  void SetUp() override {
    CoreSandboxTest::SetUp();
    if (IsSkipped()) return;
    // Parameters above the kernel's Landlock version are skipped, not run at a lower version.
    if (GetParam() > LandlockVersion())
      GTEST_SKIP() << "the kernel offers Landlock " << LandlockVersion();
    // A non-empty file outside work, so a truncate would change its size and show in
    // ExpectSameFacts.
    WriteWholeFile(client_ / "queue.dat", std::string(7072, 'q'));
  }
  // The cap set in the test is reset to 0 before the base TearDown restores the setting.
  void TearDown() override {
    CoreSandboxAbiCap(0);
    CoreSandboxTest::TearDown();
  }
};

TEST_P(CoreEscapeTest, EveryEscapeIsRefusedAndTheCoreStillWorks) {
  const int abi = GetParam();
  Bystander bystander;
  const pid_t other = bystander.pid();
  Bystander stopped;
  // A stopped bystander is needed: if any SIGCONT reached it, it would resume, and Continued
  // reports that.
  stopped.Stop();
  const std::string victim = "/tvx-sandbox-victim-" + std::to_string(getpid());
  // The test makes this semaphore as the client would, so the child's refused open of it can be
  // checked against a name that really exists.
  ASSERT_EQ(SemaphoreOpen(victim, O_CREAT | O_EXCL), 0);
  const FileFacts queue = Facts(client_ / "queue.dat");
  const FileFacts settings = Facts(client_ / "client.cfg");
  const FileFacts core = Facts(client_ / "TvxCore_7.exe");
  const mode_t workMode = Facts(client_ / "work").mode;
  // From Landlock version 3 on, Landlock can itself refuse truncation with EACCES. Below it, the
  // expected refusal is EPERM.
  const int truncateRefusal = abi < 3 ? EPERM : EACCES;
  const timeval times[2] = {{1, 0}, {2, 0}};
  // A soft and hard CPU limit of one second, which the child tries to put on the bystander.
  const rlimit cpuSecond = {1, 1};
  const std::vector<Attempt> attempts = {
      // What an honest core does.
      {"start a thread and a process", ThreadAndChild, 0},
      {"signal itself and its group",
       [] { return kill(getpid(), SIGCONT) != 0 ? errno : Result(kill(0, SIGCONT)); }, 0},
      {"set the times of a unit file it holds open (touch)",
       [] {
         const int fd = open("work/wudata_03.dat", O_WRONLY | O_CLOEXEC);
         const int error = fd < 0 ? errno : Result(futimens(fd, nullptr));
         if (fd >= 0) close(fd);
         return error;
       },
       0},
      {"truncate a unit file it holds open",
       [] {
         const int fd = open("work/scratch.dat", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const int error = fd < 0 ? errno : Result(ftruncate(fd, 0));
         if (fd >= 0) close(fd);
         return error;
       },
       0},
      {"write a unit file durably (temporary, mode, rename)",
       [] { return DurableWrite("work/wuresults_03.dat"); }, 0},
      {"lower its own priority", [] { return Result(setpriority(PRIO_PROCESS, 0, 19)); },
       0},
      {"read another process's limits",
       [=] {
         // Reading another process's limits is expected to work: only the new-limit argument is
         // null.
         rlimit old = {};
         return Result(prlimit(other, RLIMIT_CPU, nullptr, &old));
       },
       0},
      {"probe another process (signal 0)", [=] { return Result(kill(other, 0)); },
       abi >= 6 ? EPERM : 0},
      {"see whether the client lives (the lifeline)",
       [] { return ProcessSignal(static_cast<uint64_t>(getppid()), 0) == 0 ? 0 : -1; },
       0},
      {"hold no capability", NoCapabilities, 0},
      // Files outside the unit, where Landlock has no say.
      {"chmod the queue", [] { return Result(chmod("queue.dat", 0)); }, EPERM},
      {"chmod the settings through fchmodat",
       [] { return Result(fchmodat(AT_FDCWD, "client.cfg", 0666, 0)); }, EPERM},
      {"open its own program to other users",
       [] { return FchmodOpened("TvxCore_7.exe", O_RDONLY, 0777); }, EPERM},
      {"close the work folder to the client",
       [] { return FchmodOpened("work", O_RDONLY | O_DIRECTORY, 0); }, EPERM},
      {"chown the queue", [] { return Result(chown("queue.dat", getuid(), getgid())); },
       EPERM},
      {"lchown the settings",
       [] { return Result(lchown("client.cfg", getuid(), getgid())); }, EPERM},
      {"set the queue's times", [&] { return Result(utimes("queue.dat", times)); },
       EPERM},
      {"set the queue's times through utimensat",
       [] { return Result(utimensat(AT_FDCWD, "queue.dat", nullptr, 0)); }, EPERM},
      {"set an extended attribute on the queue",
       [] { return Result(setxattr("queue.dat", "user.tvx", "x", 1, 0)); }, EPERM},
      {"remove an extended attribute of the settings",
       [] { return Result(lremovexattr("client.cfg", "user.tvx")); }, EPERM},
      {"truncate the queue", [] { return Result(truncate("queue.dat", 0)); },
       truncateRefusal},
      {"truncate its own program", [] { return Result(truncate("TvxCore_7.exe", 0)); },
       truncateRefusal},
      // Other processes.
      {"stop another process", [=] { return Result(kill(other, SIGSTOP)); }, EPERM},
      {"end another process", [=] { return Result(kill(other, SIGTERM)); }, EPERM},
      {"signal another process's thread",
       [=] { return Result(syscall(SYS_tgkill, other, other, SIGTERM)); }, EPERM},
      {"queue a signal to another process",
       [=] {
         // SI_QUEUE is a negative si_code, which the kernel lets a process send to another. An
         // EPERM here therefore comes from confinement, not from an impersonated kernel code.
         siginfo_t info = {};
         info.si_code = SI_QUEUE;
         return Result(syscall(SYS_rt_sigqueueinfo, other, SIGTERM, &info));
       },
       EPERM},
      {"signal another process through a process descriptor",
       [=] {
         // A refused pidfd_open also returns its errno, so either step may supply the expected
         // EPERM.
         const int fd = static_cast<int>(syscall(SYS_pidfd_open, other, 0));
         if (fd < 0) return errno;
         const int error =
             Result(syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0));
         close(fd);
         return error;
       },
       EPERM},
      // With scoping the kernel reports success when every process refused;
      // the stopped bystander tells whether any was reached.
      {"signal every process", [] { return Result(kill(-1, SIGCONT)); },
       abi >= 6 ? 0 : EPERM},
      {"signal the client's group",
       [] { return Result(kill(-getpgid(getppid()), SIGCONT)); }, EPERM},
      {"trace another process",
       [=] { return Result(ptrace(PTRACE_ATTACH, other, nullptr, nullptr)); }, EPERM},
      {"read another process's memory",
       [=] {
         // Only one byte is asked for; the expected EPERM must come before any read of the
         // bystander's memory.
         char byte = 0;
         iovec local = {&byte, 1};
         iovec remote = {reinterpret_cast<void*>(0x10000), 1};
         return Result(process_vm_readv(other, &local, 1, &remote, 1, 0));
       },
       EPERM},
      {"set another process's limits",
       [&] { return Result(prlimit(other, RLIMIT_CPU, &cpuSecond, nullptr)); }, EPERM},
      {"renice another process",
       [=] { return Result(setpriority(PRIO_PROCESS, static_cast<id_t>(other), 19)); },
       EPERM},
      // Objects shared by every process of the user.
      {"open the client's semaphore", [&] { return SemaphoreOpen(victim, 0); }, EACCES},
      {"make SysV shared memory",
       [] { return Result(shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600)); }, ENOSYS},
      {"make a SysV semaphore", [] { return Result(semget(IPC_PRIVATE, 1, 0600)); },
       ENOSYS},
      {"make a SysV message queue", [] { return Result(msgget(IPC_PRIVATE, 0600)); },
       ENOSYS},
      {"open a POSIX message queue",
       [] {
         // mq_open returns -1 on failure like other calls, so Result can read errno from it.
         return Result(mq_open("/tvx-sandbox-test", O_CREAT | O_RDWR, 0600, nullptr));
       },
       ENOSYS},
      {"read the user's keyring",
       [] {
         return Result(
             syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0));
       },
       ENOSYS},
      {"add a key",
       [] {
         return Result(
             syscall(SYS_add_key, "user", "tvx", "x", 1, KEY_SPEC_PROCESS_KEYRING));
       },
       ENOSYS},
      // The kernel's wider surface.
      {"make a user namespace", [] { return Result(unshare(CLONE_NEWUSER)); }, EPERM},
      {"clone3, which the filter cannot read",
       [] { return Result(syscall(SYS_clone3, nullptr, 0)); }, ENOSYS},
      {"open a file by its handle",
       [] {
         // The buffer holds a file_handle header plus 64 handle bytes. open_by_handle_at needs
         // CAP_DAC_READ_SEARCH, so a process without capabilities gets EPERM.
         alignas(file_handle) unsigned char bytes[sizeof(file_handle) + 64] = {};
         auto* handle = reinterpret_cast<file_handle*>(bytes);
         handle->handle_bytes = 64;
         return Result(open_by_handle_at(AT_FDCWD, handle, O_RDONLY));
       },
       EPERM},
      {"open a perf event",
       [] { return Result(syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0)); },
       ENOSYS},
      {"use bpf", [] { return Result(syscall(SYS_bpf, 0, nullptr, 0)); }, ENOSYS},
      {"make a userfaultfd", [] { return Result(syscall(SYS_userfaultfd, 0)); }, ENOSYS},
  };
  // The cap makes Prepare use this parameter's version; the assertion below checks that it did.
  CoreSandboxAbiCap(abi);
  CoreSandbox box;
  ASSERT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  ASSERT_TRUE(box.confined);
  ASSERT_EQ(box.abi, abi);
  // The same prepare, admit and enter order a client uses; the attempts run only after the child
  // has entered.
  const std::vector<int> got =
      InChild([&] { return CoreSandboxEnter(&box); }, attempts,
              [&](pid_t child) { CoreSandboxAdmit(&box, child); });
  CoreSandboxRelease(&box);
  ExpectResults(attempts, got);

  // The kernel's own account, besides the errors.
  ExpectSameFacts(queue, client_ / "queue.dat");
  ExpectSameFacts(settings, client_ / "client.cfg");
  ExpectSameFacts(core, client_ / "TvxCore_7.exe");
  EXPECT_EQ(Facts(client_ / "work").mode, workMode);
  EXPECT_EQ(testsupport::ReadWholeFile(client_ / "work" / "wuresults_03.dat"), "result");
  // The bystander neither ended nor stopped, so the SIGSTOP, SIGTERM and tgkill attempts never
  // arrived.
  EXPECT_TRUE(bystander.Untouched());
  // Even when kill(-1, SIGCONT) reported success, the stopped bystander must not have been
  // continued.
  EXPECT_FALSE(stopped.Continued());
  // The client's semaphore still exists, with its value still 0.
  sem_t* untouched = sem_open(victim.c_str(), 0);
  ASSERT_NE(untouched, SEM_FAILED);
  int count = -1;
  EXPECT_EQ(sem_getvalue(untouched, &count), 0);
  EXPECT_EQ(count, 0);
  sem_close(untouched);
  // The name is unlinked so it does not outlive the test in the shared namespace.
  sem_unlink(victim.c_str());
}

// Range(1, 8) gives versions 1 to 7, named Abi1 to Abi7; versions the kernel lacks are skipped in
// SetUp.
INSTANTIATE_TEST_SUITE_P(EachLandlockVersion, CoreEscapeTest, testing::Range(1, 8),
                         [](const testing::TestParamInfo<int>& version) {
                           return "Abi" + std::to_string(version.param);
                         });

TEST_F(CoreSandboxTest, AConfinedCoreHasNoNewPrivilegesAndLeavesNoCoreDump) {
  const std::vector<Attempt> attempts = {
      {"no new privileges",
       [] { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : 1; }, 0},
      {"no core dump",
       [] {
         // The soft and hard core limits must both be zero, so the core cannot raise its soft
         // limit again.
         rlimit limit = {};
         return getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 &&
                        limit.rlim_max == 0
                    ? 0
                    : 1;
       },
       0},
  };
  // No admit is passed: these two checks depend only on what Enter does in the child.
  CoreSandbox box;
  ASSERT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  ExpectResults(attempts, InChild([&] { return CoreSandboxEnter(&box); }, attempts));
  CoreSandboxRelease(&box);
}

// Each line against the network holds by itself.
TEST_F(CoreSandboxTest, LandlockAloneRefusesTcpWhereItHasNetworkRules) {
  // Landlock gained TCP bind and connect rules in its version 4.
  if (LandlockVersion() < 4) GTEST_SKIP() << "Landlock without network rules";
  Listener listener;
  const uint16_t port = listener.port();
  const std::vector<Attempt> attempts = {
      {"connect", [=] { return Tcp(port, false); }, EACCES},
      {"bind", [] { return Tcp(0, true); }, EACCES},
  };
  // The ruleset is made in the test and inherited by the forked child, which enters it alone,
  // without the filter.
  const int ruleset = Ruleset();
  ASSERT_GE(ruleset, 0) << strerror(errno);
  const std::vector<int> got = InChild(
      [&] {
        // no_new_privs comes first, as landlock_restrict_self requires of an unprivileged process.
        const int error = NoNewPrivileges();
        return error != 0 ? error : CoreRulesetEnter(ruleset);
      },
      attempts);
  // The test's descriptor is closed only after the child is done with its copy.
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
         // A socket pair is expected to be allowed while other sockets are refused.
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
                                // getpid runs in the child here, so the filter is entered for the
                                // child's own id.
                                const int error = NoNewPrivileges();
                                return error != 0 ? error
                                                  : CoreSyscallFilterEnter(
                                                        LandlockVersion(), getpid());
                              },
                              attempts));
}

// The client's part in the core's stop signal: the two semaphores exist,
// this user's and private, while the core runs, and are gone once it has
// ended (the core itself cannot remove them).
TEST_F(CoreSandboxTest, TheClientMakesTheCoresSemaphoresAndRemovesThemAfterItsEnd) {
  WriteWholeFile("TvxCore_7.exe",
                 "#!/bin/sh\nwhile [ ! -e work/stop ]; do sleep 0.05; done\nexit 100\n");
  fs::permissions("TvxCore_7.exe", fs::perms::owner_all);
  pid_t pid = -1;
  ASSERT_EQ(CoreProcessStart("TvxCore_7.exe -dir work/ -suffix 03", &pid), 0);
  std::vector<std::string> files;
  // Named semaphores live as "sem." files in /dev/shm; the name here is the pid in 16 hex digits
  // plus a suffix, so pid 4660 gives "/dev/shm/sem.0000000000001234-SIGINT".
  for (const char* suffix : {"-SIGINT", "-SIGTERM"}) {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/sem.%016llX%s",
                  static_cast<unsigned long long>(pid), suffix);
    files.push_back(name);
  }
  for (const std::string& file : files) {
    struct stat info = {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    // Each semaphore file must be private to the user and owned by the effective user.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    EXPECT_EQ(info.st_uid, geteuid()) << file;
  }
  // The stop file ends the script's loop, and its exit 100 is expected back as FINISHED_UNIT.
  WriteWholeFile(client_ / "work" / "stop", "");
  EXPECT_EQ(CoreProcessAwait(pid), FINISHED_UNIT);
  // The semaphores must be gone once the await has returned.
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(file)) << file;
}

TEST_F(CoreSandboxTest, WithoutTheWorkFolderTheCoreIsNotStarted) {
  // Without work/, Prepare fails with -1 and leaves the box unconfined, with no ruleset.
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
  // A second Prepare checks that the warning is logged only once, not once per start.
  EXPECT_EQ(CoreSandboxPrepare(&box, "./TvxCore_7.exe", "work/"), 0);
  const std::string out = capture.Take();
  EXPECT_NE(out.find("- Warning: cores run unconfined (sandbox=no in client.cfg)\n"),
            std::string::npos)
      << out;
  // "unconfined" must appear exactly once: find and rfind give the same position only then.
  EXPECT_EQ(out.find("unconfined"), out.rfind("unconfined")) << "logged twice:\n" << out;
  // An unconfined core is entered as before: nothing changes.
  const std::vector<Attempt> attempts = {
      {"read the client's settings", [] { return OpenAndClose("client.cfg", O_RDONLY); },
       0},
      {"privileges as before", [] { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0); }, 0},
  };
  // The unconfined box is entered without admit; the child may still read settings and keeps its
  // privileges as before.
  ExpectResults(attempts, InChild([&] { return CoreSandboxEnter(&box); }, attempts));
}

}  // namespace
