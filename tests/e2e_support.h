// Running the real tvx4 in a scratch installation of its own.
//
// A Scratch is a fresh directory tree: the client's working directory, its
// own TEMP, HOME and both registry roots, so that nothing of the machine's
// real installation is read or changed. A ClientProcess is one running tvx4
// there; its standard output is collected as it arrives so that a test can
// wait for a line, signal the client and then collect its exit status.
// Every wait has a generous limit; a client still running at the end of a
// test is killed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace e2e {

namespace fs = std::filesystem;

// Generous limit for anything the client is waited for.
inline constexpr int kWaitSeconds = 120;

// Printed once start-up is done with everything but the benchmark and the
// client thread: settings loaded, instance marker written, "work/" there.
inline constexpr const char* kBenchmarking = "+ Benchmarking ...\n";

// The finished run of a client.
struct ClientResult {
  int status;           // exit status 0..255; -1 when ended by a signal or killed
  std::string console;  // everything written to standard output
  std::string errors;   // standard error (sanitizer reports land here)
};

// How a client starts besides its arguments: as another user when asUser,
// and only after prepare has run in the test with its process ID (which the
// client keeps). A child that cannot become that user or then cannot run the
// program ends with kCannotLaunch.
struct Launch {
  bool asUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::function<void(pid_t)> prepare;
};
inline constexpr int kCannotLaunch = 125;

class ClientProcess {
 public:
  ClientProcess(const fs::path& program, const std::vector<std::string>& args,
                const fs::path& cwd, const std::map<std::string, std::string>& env,
                const std::string& input, bool keepInputOpen, const Launch& launch = {});
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the console output contains text; false after the limit.
  bool WaitForOutput(const std::string& text);
  std::string Output();
  void Signal(int signal);
  // Ends standard input, if it was kept open.
  void CloseInput();
  // Waits for the end; standard input stays open until then, so that a
  // client being stopped is not sent an end of input as well.
  ClientResult Wait();

 private:
  void Collect(int fd, std::string* into);

  pid_t pid_ = -1;
  int inputFd_ = -1;
  std::mutex lock_;
  std::condition_variable grew_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
  bool waited_ = false;
  ClientResult result_{};
};

class Scratch {
 private:
  testsupport::ScratchFolder folder_{"tvx-e2e"};  // made first, removed last

 public:
  Scratch();

  const fs::path root = folder_.path();
  fs::path work;  // the client's current directory
  fs::path temp;
  fs::path home;
  fs::path registryMachine;
  fs::path registryUser;
  // The client program to run: the real tvx4 unless a test picks another
  // build (TVX4_TEST_PATH).
  fs::path program = TVX4_PATH;

  // How Run and Start launch tvx4.
  Launch launch;

  // Hands the whole tree to uid and gid, for a client launched as them.
  void GiveTo(uid_t uid, gid_t gid) const;

  // The environment tvx4 gets: PATH plus the scratch locations.
  std::map<std::string, std::string> Env() const;

  // Runs tvx4 with args to its end, input on standard input (then closed).
  ClientResult Run(const std::vector<std::string>& args, const std::string& input = "");

  // Starts tvx4; standard input stays open (and empty) while keepInputOpen.
  std::unique_ptr<ClientProcess> Start(const std::vector<std::string>& args,
                                       const std::string& input = "",
                                       bool keepInputOpen = true);

  // A complete, loadable installation: client.cfg with the given settings
  // text (by default a machine ID, a user name, and assignment servers on a
  // closed loopback port, so that nothing reaches the network) and a user ID
  // in the machine registry root, so that start-up needs no server and no
  // dialogue.
  void Install(const std::string& clientCfg = "");

  std::string Log() const { return testsupport::ReadWholeFile(work / "TVXlog.txt"); }
};

// Text with CR LF pairs turned into LF, for comparing the log with the
// console.
std::string WithoutCr(const std::string& text);

}  // namespace e2e
