/*
 * Runs a fake logind for tests: a private dbus-daemon listening on a socket in a scratch folder,
 * with python3-dbusmock's logind template attached to it. Each child gets DBUS_SYSTEM_BUS_ADDRESS
 * set to that socket in place of any inherited value, so dbus-send --system and the mock both
 * reach the private bus. The constructor polls by reading the Manager's IdleHint until that
 * succeeds, one of the spawns fails, or 20 s pass. SetIdle writes the same property, and teardown
 * stops the mock before the daemon with SIGTERM and reaps both.
 */
#include "testsupport/fake_logind.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

// The parent's environment, copied into each child's.
extern char** environ;

namespace testsupport {

namespace {

// The distribution's interpreter, which has python3-dbusmock; a python3
// earlier on PATH (a virtual environment) may not.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartLimit = std::chrono::seconds(20);

// Starts argv with DBUS_SYSTEM_BUS_ADDRESS set to address and its output
// discarded; the process ID, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& address) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers but does not change them; argv's strings outlive
  // the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address};
  // rfind with position 0 is a prefix test, so any inherited bus address is dropped and the given
  // one is the only one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error go to /dev/null; standard input is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0], so "dbus-daemon" and "dbus-send" are found there,
  // while kPython is absolute; it returns an error number instead of setting errno.
  const int failed =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Runs argv to its end: whether it exited with status 0.
bool Run(const std::vector<std::string>& argv, const std::string& address) {
  const pid_t pid = Spawn(argv, address);
  if (pid < 0) return false;
  int status = 0;
  // A wait cut short by a signal (EINTR) is retried; any other error counts as failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Stop(pid_t pid) {
  // A pid of -1 from a failed Spawn is skipped, since kill with 0 or a negative pid would signal a
  // whole process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::vector<std::string> Property(const char* method) {
  return {"dbus-send",
          "--system",
          "--print-reply",
          "--dest=org.freedesktop.login1",
          "/org/freedesktop/login1",
          std::string("org.freedesktop.DBus.Properties.") + method,
          "string:org.freedesktop.login1.Manager",
          "string:IdleHint"};
}

}  // namespace

FakeLogind::FakeLogind() {
  const std::string socket = (folder_ / "system_bus_socket").string();
  address_ = "unix:path=" + socket;
  // --nofork keeps the daemon as the spawned process itself, so its pid is the one Stop later
  // signals.
  daemon_ = Spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                   "--address=" + address_, "--nofork", "--nopidfile"},
                  address_);
  mock_ =
      Spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind"}, address_);
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  // Get succeeds only once the daemon is up and the mock has registered login1 on it; polling
  // every 100 ms gives about 200 tries within the 20 s limit.
  while (!Run(Property("Get"), address_)) {
    // A failed spawn ends the wait at once instead of polling until the limit.
    if (daemon_ < 0 || mock_ < 0 || std::chrono::steady_clock::now() > until) {
      Stop(mock_);
      Stop(daemon_);
      throw std::runtime_error(
          "the fake logind (dbus-daemon, python3-dbusmock) did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

FakeLogind::~FakeLogind() {
  Stop(mock_);
  Stop(daemon_);
}

bool FakeLogind::SetIdle(bool idle) {
  std::vector<std::string> set = Property("Set");
  set.push_back(idle ? "variant:boolean:true" : "variant:boolean:false");
  return Run(set, address_);
}

}  // namespace testsupport
