// Signals between processes: a child built on the library (signal_testprog)
// is signalled through ProcessSignal, through the raw semaphores, and through
// real POSIX signals. Semaphore names are formatted here with the C library,
// independently of the library's own formatting engine.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/process.h"

extern char** environ;

namespace {

constexpr int kPatienceMs = 30000;

std::string SemaphoreName(pid_t pid, const char* suffix) {
  char name[64];
  snprintf(name, sizeof name, "/%016llX%s", static_cast<unsigned long long>(pid), suffix);
  return name;
}

bool SemaphoreExists(const std::string& name) {
  sem_t* semaphore = sem_open(name.c_str(), 0);
  if (semaphore == SEM_FAILED) return false;
  sem_close(semaphore);
  return true;
}

// Permission bits of a named semaphore, from its file in /dev/shm; -1 if none.
int SemaphoreMode(const std::string& name) {
  struct stat info;
  const std::string path = "/dev/shm/sem." + name.substr(1);
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Ids of two ordinary users for the tests with names taken by another user:
// root may remove anyone's names, so the receiver must not be root.
constexpr uid_t kReceiverUid = 47101;
constexpr uid_t kSquatterUid = 47102;
constexpr int kCannotBecomeReceiver = 120;

// How a Child starts: as kReceiverUid when asUser, and only after prepare has
// run here with its process id (which its program keeps).
struct Launch {
  bool asUser = false;
  std::function<void(pid_t)> prepare;
};

// signal_testprog in one mode, its standard input and output on pipes.
class Child {
 public:
  explicit Child(const char* mode, const Launch& launch = {}) {
    int in[2], out[2], gate[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(gate, O_CLOEXEC) != 0)
      return;
    const std::string path = std::string(TVX_TESTPROG_DIR) + "/signal_testprog";
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      char go = 0;
      if (read(gate[0], &go, 1) != 1) _exit(121);
      if (launch.asUser && (setgroups(0, nullptr) != 0 ||
                            setresgid(kReceiverUid, kReceiverUid, kReceiverUid) != 0 ||
                            setresuid(kReceiverUid, kReceiverUid, kReceiverUid) != 0 ||
                            access(path.c_str(), X_OK) != 0))
        _exit(kCannotBecomeReceiver);
      execve(path.c_str(), argv, environ);
      _exit(127);
    }
    if (pid_ > 0 && launch.prepare) launch.prepare(pid_);
    [[maybe_unused]] ssize_t opened = write(gate[1], "g", 1);
    for (int fd : {in[0], out[1], gate[0], gate[1]}) close(fd);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      // A killed child cannot remove its semaphores; until it is reaped its
      // id cannot name a newer process whose semaphores these could be.
      sem_unlink(SemaphoreName(pid_, "-SIGINT").c_str());
      sem_unlink(SemaphoreName(pid_, "-SIGTERM").c_str());
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
  }

  pid_t pid() const { return pid_; }

  // The next line without its line feed; "" at the end of output or when none
  // comes within the patience limit.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd readable = {output_, POLLIN, 0};
      if (poll(&readable, 1, kPatienceMs) != 1) return "";
      char c;
      if (read(output_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  bool WriteLine(const std::string& text) {
    const std::string line = text + "\n";
    return write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The wait status once the child has ended; it is killed after the
  // patience limit.
  int WaitStatus() {
    int status = 0;
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
      if (waited >= kPatienceMs) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    return status;
  }

  // Reads "ready <pid> <main thread>"; the main thread's id, or -1.
  int WaitReady() {
    int pid = 0, mainThread = -1;
    const std::string line = ReadLine();
    if (sscanf(line.c_str(), "ready %d %d", &pid, &mainThread) != 2 || pid != pid_)
      return -1;
    return mainThread;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

bool ExitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

struct Carrier {
  int signal;
  const char* suffix;  // of the receiver's semaphore that carries it
  const char* other;   // of the receiver's other semaphore
};

void PrintTo(const Carrier& carrier, std::ostream* out) {
  *out << "signal " << carrier.signal << " through " << carrier.suffix;
}

class DeliveryTest : public testing::TestWithParam<Carrier> {
 protected:
  // Reads a handler report; the reporting thread's id, or -1 if the line is
  // not a report for this test's signal.
  static int HandlerThread(Child& child) {
    int signal = 0, thread = -1;
    const std::string line = child.ReadLine();
    if (sscanf(line.c_str(), "signal %d thread %d", &signal, &thread) != 2) return -1;
    return signal == GetParam().signal ? thread : -1;
  }
  static bool ThreadOf(pid_t pid, int thread) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread);
    return access(path.c_str(), F_OK) == 0;
  }
};

TEST_P(DeliveryTest, HandlerRunsOnWatcherOnceThenDefaultEndsWithStatus3) {
  const Carrier carrier = GetParam();
  Child child("handlers");
  const int mainThread = child.WaitReady();
  ASSERT_GT(mainThread, 0);

  ASSERT_EQ(ProcessSignal(child.pid(), carrier.signal), 0);
  const int thread = HandlerThread(child);
  ASSERT_GT(thread, 0);
  EXPECT_NE(thread, mainThread);
  EXPECT_TRUE(ThreadOf(child.pid(), thread));

  ASSERT_EQ(ProcessSignal(child.pid(), carrier.signal), 0);
  EXPECT_TRUE(ExitedWith(child.WaitStatus(), 3));
  EXPECT_FALSE(SemaphoreExists(SemaphoreName(child.pid(), carrier.suffix)));
  EXPECT_FALSE(SemaphoreExists(SemaphoreName(child.pid(), carrier.other)));
}

TEST_P(DeliveryTest, ReleasingTheCrossedNameRaisesTheSignal) {
  const Carrier carrier = GetParam();
  Child child("handlers");
  ASSERT_GT(child.WaitReady(), 0);
  const std::string name = SemaphoreName(child.pid(), carrier.suffix);
  EXPECT_EQ(SemaphoreMode(name), 0600);
  EXPECT_EQ(SemaphoreMode(SemaphoreName(child.pid(), carrier.other)), 0600);

  sem_t* semaphore = sem_open(name.c_str(), 0);
  ASSERT_NE(semaphore, SEM_FAILED);
  EXPECT_EQ(sem_post(semaphore), 0);
  sem_close(semaphore);
  EXPECT_GT(HandlerThread(child), 0);
}

TEST_P(DeliveryTest, HandlerThatReinstallsItselfServesEveryDelivery) {
  Child child("reinstall");
  ASSERT_GT(child.WaitReady(), 0);
  for (int delivery = 0; delivery < 3; ++delivery) {
    ASSERT_EQ(ProcessSignal(child.pid(), GetParam().signal), 0);
    EXPECT_GT(HandlerThread(child), 0) << "delivery " << delivery;
  }
  EXPECT_EQ(ProcessSignal(child.pid(), 0), 0);
}

TEST_P(DeliveryTest, OrderlyExitRemovesTheSemaphores) {
  const Carrier carrier = GetParam();
  Child child("exit");
  ASSERT_GT(child.WaitReady(), 0);
  ASSERT_TRUE(SemaphoreExists(SemaphoreName(child.pid(), carrier.suffix)));

  ASSERT_EQ(ProcessSignal(child.pid(), carrier.signal), 0);
  EXPECT_GT(HandlerThread(child), 0);
  EXPECT_TRUE(ExitedWith(child.WaitStatus(), 0));
  EXPECT_FALSE(SemaphoreExists(SemaphoreName(child.pid(), carrier.suffix)));
  EXPECT_FALSE(SemaphoreExists(SemaphoreName(child.pid(), carrier.other)));
}

INSTANTIATE_TEST_SUITE_P(Signals, DeliveryTest,
                         testing::Values(Carrier{2, "-SIGTERM", "-SIGINT"},
                                         Carrier{15, "-SIGINT", "-SIGTERM"}),
                         [](const testing::TestParamInfo<Carrier>& param) {
                           return "Signal" + std::to_string(param.param.signal);
                         });

TEST(SignalTest, ProcessWithoutHandlersRefusesSignalsAndRuns) {
  Child child("plain");
  ASSERT_GT(child.WaitReady(), 0);
  EXPECT_EQ(ProcessSignal(child.pid(), 2), -1);
  EXPECT_EQ(ProcessSignal(child.pid(), 15), -1);
  EXPECT_EQ(ProcessSignal(child.pid(), 0), 0);
  EXPECT_FALSE(SemaphoreExists(SemaphoreName(child.pid(), "-SIGTERM")));
  EXPECT_FALSE(SemaphoreExists(SemaphoreName(child.pid(), "-SIGINT")));
}

// The sender alone, against a semaphore this test owns: a release that has
// not been taken yet is not repeated, and an ended process is not served
// even when its semaphore is still there.
TEST(SignalTest, SenderRefusesPendingReleaseAndEndedProcess) {
  Child child("plain");
  ASSERT_GT(child.WaitReady(), 0);
  const std::string name = SemaphoreName(child.pid(), "-SIGTERM");
  sem_unlink(name.c_str());
  sem_t* semaphore = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(semaphore, SEM_FAILED);
  int count = -1;

  EXPECT_EQ(ProcessSignal(child.pid(), 2), 0);
  EXPECT_EQ(sem_getvalue(semaphore, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ProcessSignal(child.pid(), 2), -1);
  EXPECT_EQ(sem_getvalue(semaphore, &count), 0);
  EXPECT_EQ(count, 1);

  EXPECT_EQ(sem_trywait(semaphore), 0);
  kill(child.pid(), SIGKILL);
  child.WaitStatus();
  EXPECT_EQ(ProcessSignal(child.pid(), 2), -1);
  EXPECT_EQ(sem_getvalue(semaphore, &count), 0);
  EXPECT_EQ(count, 0);
  sem_close(semaphore);
  sem_unlink(name.c_str());
}

// A crashed process with the same id left both semaphores, one of them
// released and with a careless mode. The new owner must not inherit either.
TEST(SignalTest, StaleSemaphoresOfAnEarlierProcessAreReplaced) {
  Child child("stale");
  int pid = 0;
  ASSERT_EQ(sscanf(child.ReadLine().c_str(), "pid %d", &pid), 1);
  ASSERT_EQ(pid, child.pid());
  const std::string released = SemaphoreName(child.pid(), "-SIGINT");
  const std::string quiet = SemaphoreName(child.pid(), "-SIGTERM");
  for (const std::string& name : {released, quiet}) {
    sem_unlink(name.c_str());
    sem_t* stale =
        sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, name == released ? 1 : 0);
    ASSERT_NE(stale, SEM_FAILED);
    sem_close(stale);
  }

  ASSERT_TRUE(child.WriteLine("go"));
  ASSERT_GT(child.WaitReady(), 0);
  EXPECT_EQ(SemaphoreMode(released), 0600);
  EXPECT_EQ(SemaphoreMode(quiet), 0600);
  ASSERT_EQ(ProcessSignal(child.pid(), 2), 0);
  int signal = 0, thread = 0;
  ASSERT_EQ(sscanf(child.ReadLine().c_str(), "signal %d thread %d", &signal, &thread), 2);
  EXPECT_EQ(signal, 2) << "a stale release reached the new owner";
}

TEST(SignalTest, BridgedRealSignalsReachTheHandlingOnAWatcher) {
  Child child("bridge");
  const int mainThread = child.WaitReady();
  ASSERT_GT(mainThread, 0);

  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  int signal = 0, thread = 0;
  ASSERT_EQ(sscanf(child.ReadLine().c_str(), "signal %d thread %d", &signal, &thread), 2);
  EXPECT_EQ(signal, 2);
  EXPECT_NE(thread, mainThread);

  // No handler for 15: the default handling ends the child with status 3,
  // not with the real signal.
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  EXPECT_TRUE(ExitedWith(child.WaitStatus(), 3));
}

// --- Names taken by another user ---

std::string SemaphoreFile(const std::string& name) {
  return "/dev/shm/sem." + name.substr(1);
}

struct Squatter {
  const char* what;
  bool present;
  mode_t mode;
  bool semaphore;  // a real semaphore, or an empty file under its name
};

void PrintTo(const Squatter& squatter, std::ostream* out) {
  *out << squatter.what;
}

// Makes both names of pid ahead of it, as kSquatterUid would.
void Squat(pid_t pid, const Squatter& squatter) {
  for (const char* suffix : {"-SIGINT", "-SIGTERM"}) {
    const std::string name = SemaphoreName(pid, suffix);
    const std::string file = SemaphoreFile(name);
    sem_unlink(name.c_str());
    if (squatter.semaphore) {
      sem_t* semaphore = sem_open(name.c_str(), O_CREAT | O_EXCL, squatter.mode, 0);
      if (semaphore == SEM_FAILED) ADD_FAILURE() << "cannot make " << name;
      if (semaphore != SEM_FAILED) sem_close(semaphore);
    } else {
      const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, squatter.mode);
      if (fd < 0) ADD_FAILURE() << "cannot make " << file;
      if (fd >= 0) close(fd);
    }
    if (chown(file.c_str(), kSquatterUid, kSquatterUid) != 0 ||
        chmod(file.c_str(), squatter.mode) != 0)
      ADD_FAILURE() << "cannot hand " << file << " to the squatter";
  }
}

// The signal a handler report names, or -1.
int ReportedSignal(Child& child) {
  int signal = 0, thread = 0;
  const std::string line = child.ReadLine();
  if (sscanf(line.c_str(), "signal %d thread %d", &signal, &thread) != 2) return -1;
  return signal;
}

class TakenNamesTest : public testing::TestWithParam<Squatter> {};

// The receiver runs as an ordinary user, the names of its id made ahead by
// another one (or not at all). Either way both signals reach its handlers,
// from ProcessSignal and as real signals, and nothing touches the other
// user's files.
TEST_P(TakenNamesTest, ReceiverStaysReachable) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the receiver and the squatter as two other users";
  }
  const Squatter squatter = GetParam();
  Child child("listen", {true, [&](pid_t pid) {
                           if (squatter.present) Squat(pid, squatter);
                         }});
  const std::string first = child.ReadLine();
  if (first.empty() && ExitedWith(child.WaitStatus(), kCannotBecomeReceiver)) {
    GTEST_SKIP() << "uid " << kReceiverUid << " cannot run " << TVX_TESTPROG_DIR
                 << "/signal_testprog (a folder on the way is closed to others)";
  }
  EXPECT_EQ(first, squatter.present ? "names private" : "names held");
  ASSERT_GT(child.WaitReady(), 0);

  for (int signal : {2, 15}) {
    EXPECT_EQ(ProcessSignal(child.pid(), signal), 0) << signal;
    EXPECT_EQ(ReportedSignal(child), signal);
  }
  ASSERT_EQ(kill(child.pid(), SIGINT), 0);
  EXPECT_EQ(ReportedSignal(child), 2);
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  EXPECT_EQ(ReportedSignal(child), 15);

  if (!squatter.present) return;
  for (const char* suffix : {"-SIGINT", "-SIGTERM"}) {
    const std::string name = SemaphoreName(child.pid(), suffix);
    struct stat info;
    ASSERT_EQ(stat(SemaphoreFile(name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, kSquatterUid) << name;
    EXPECT_EQ(info.st_mode & 07777, squatter.mode) << name;
    if (!squatter.semaphore) continue;
    sem_t* semaphore = sem_open(name.c_str(), 0);
    ASSERT_NE(semaphore, SEM_FAILED);
    int count = -1;
    EXPECT_EQ(sem_getvalue(semaphore, &count), 0);
    EXPECT_EQ(count, 0) << name << " was released, and nobody heard it";
    sem_close(semaphore);
  }

  // Names the other user has removed again leave a receiver that catches the
  // real signals, and that hears them.
  for (const char* suffix : {"-SIGINT", "-SIGTERM"}) {
    ASSERT_EQ(sem_unlink(SemaphoreName(child.pid(), suffix).c_str()), 0);
  }
  for (int signal : {2, 15}) {
    EXPECT_EQ(ProcessSignal(child.pid(), signal), 0) << signal;
    EXPECT_EQ(ReportedSignal(child), signal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Squatters, TakenNamesTest,
    testing::Values(Squatter{"NoSquatter", false, 0, true},
                    Squatter{"PrivateSemaphores", true, 0600, true},
                    Squatter{"OpenSemaphores", true, 0666, true},
                    Squatter{"EmptyFilesOpenToAll", true, 0666, false}),
    [](const testing::TestParamInfo<Squatter>& param) { return param.param.what; });

TEST(SignalTest, SecondInstallStartsNoSecondWatcher) {
  Child child("twice");
  int before = 0, first = 0, second = 0;
  ASSERT_EQ(
      sscanf(child.ReadLine().c_str(), "threads %d %d %d", &before, &first, &second), 3);
  EXPECT_GT(first, before);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(ExitedWith(child.WaitStatus(), 0));
}

}  // namespace
