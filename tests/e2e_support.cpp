/*
 * Starts the client as a child process and captures what it prints. ClientProcess forks a child
 * whose stdin, stdout and stderr are pipes, holds it at a gate pipe until the parent has run the
 * optional prepare hook, then execs the program. Two reader threads append stdout and stderr to
 * buffers under one lock and wake WaitForOutput. Wait reaps the child, killing it after
 * kWaitSeconds, joins the readers and caches the result; the destructor kills and reaps only if
 * Wait never ran. Scratch builds the folders and environment under its root and launches the
 * client in its work folder.
 */
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace e2e {

// Only a carriage return directly followed by a newline is dropped; a lone one stays, so
// "a\r\nb\r" becomes "a\nb\r".
std::string WithoutCr(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

ClientProcess::ClientProcess(const fs::path& program,
                             const std::vector<std::string>& args, const fs::path& cwd,
                             const std::map<std::string, std::string>& env,
                             const std::string& input, bool keepInputOpen,
                             const Launch& launch) {
  // Every pipe is close-on-exec so no stray ends reach the exec'd program; dup2 onto 0, 1 and 2
  // gives those copies without the flag.
  int in[2], out[2], err[2], gate[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");

  // envp and argv point into envText and argText, which must stay alive and unmodified until
  // execve.
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {program.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // The test runner may have blocked or ignored signals; the client starts
    // with the defaults a shell would give it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char go = 0;
    // The child blocks here until the parent writes the gate byte; if the gate closes without one,
    // it exits with kCannotLaunch rather than running unprepared.
    if (read(gate[0], &go, 1) != 1) _exit(kCannotLaunch);
    // Supplementary groups and the gid go before the uid, since after the uid is dropped they can
    // no longer be changed; access then checks the new user may execute the program.
    if (launch.asUser && (setgroups(0, nullptr) != 0 ||
                          setresgid(launch.gid, launch.gid, launch.gid) != 0 ||
                          setresuid(launch.uid, launch.uid, launch.uid) != 0 ||
                          access(argv[0], X_OK) != 0))
      _exit(kCannotLaunch);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid_ > 0 && launch.prepare) launch.prepare(pid_);
  [[maybe_unused]] ssize_t opened = write(gate[1], "g", 1);
  close(gate[0]);
  close(gate[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  inputFd_ = in[1];
  if (!input.empty()) {
    [[maybe_unused]] ssize_t ignored = write(inputFd_, input.data(), input.size());
  }
  // With keepInputOpen the stdin write end stays open until CloseInput or Wait, so a client
  // reading stdin sees no end of input meanwhile.
  if (!keepInputOpen) {
    close(inputFd_);
    inputFd_ = -1;
  }
  // The readers start after the parent has closed its copies of the write ends, so their reads end
  // once every holder in the child closes them.
  outReader_ = std::thread(&ClientProcess::Collect, this, out[0], &out_);
  errReader_ = std::thread(&ClientProcess::Collect, this, err[0], &err_);
}

ClientProcess::~ClientProcess() {
  if (!waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void ClientProcess::Collect(int fd, std::string* into) {
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::lock_guard<std::mutex> guard(lock_);
    into->append(buffer, static_cast<size_t>(got));
    grew_.notify_all();
  }
  close(fd);
}

// Searches stdout only, rechecking on each append; returns false if the text has not appeared
// within kWaitSeconds.
bool ClientProcess::WaitForOutput(const std::string& text) {
  std::unique_lock<std::mutex> guard(lock_);
  return grew_.wait_for(guard, std::chrono::seconds(kWaitSeconds),
                        [&] { return out_.find(text) != std::string::npos; });
}

std::string ClientProcess::Output() {
  std::lock_guard<std::mutex> guard(lock_);
  return out_;
}

void ClientProcess::Signal(int signal) {
  kill(pid_, signal);
}

void ClientProcess::CloseInput() {
  if (inputFd_ >= 0) {
    close(inputFd_);
    inputFd_ = -1;
  }
}

ClientResult ClientProcess::Wait() {
  if (waited_) return result_;
  int status = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  // Polls every 20 ms; past the deadline the child is killed and reaped with a blocking wait.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(20 * 1000);
  }
  CloseInput();
  outReader_.join();
  errReader_.join();
  waited_ = true;
  // Any end other than a normal exit, such as the SIGKILL on timeout, is reported as -1.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result_.console = out_;
  result_.errors = err_;
  return result_;
}

Scratch::Scratch() {
  work = root / "client";
  temp = root / "temp";
  home = root / "home";
  registryMachine = root / "registry-machine";
  registryUser = root / "registry-user";
  for (const fs::path& p : {work, temp, home, registryMachine, registryUser}) {
    fs::create_directories(p);
  }
}

std::map<std::string, std::string> Scratch::Env() const {
  const char* path = std::getenv("PATH");
  // Only these five variables are passed; PATH falls back to /usr/bin:/bin when the runner has
  // none.
  return {
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"TEMP", temp.string()},
      {"TVX_REGISTRY_MACHINE", registryMachine.string()},
      {"TVX_REGISTRY_USER", registryUser.string()},
  };
}

void Scratch::GiveTo(uid_t uid, gid_t gid) const {
  // lchown changes links themselves, not their targets; failures are ignored.
  lchown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    lchown(entry.path().c_str(), uid, gid);
  }
}

ClientResult Scratch::Run(const std::vector<std::string>& args,
                          const std::string& input) {
  ClientProcess client(program, args, work, Env(), input, false, launch);
  return client.Wait();
}

std::unique_ptr<ClientProcess> Scratch::Start(const std::vector<std::string>& args,
                                              const std::string& input,
                                              bool keepInputOpen) {
  return std::make_unique<ClientProcess>(program, args, work, Env(), input, keepInputOpen,
                                         launch);
}

void Scratch::Install(const std::string& clientCfg) {
  const std::string cfg = clientCfg.empty()
                              ? "[settings]\nusername=e2e_tester\nteam=42\nasknet=no\n"
                                "machineid=3\n\n[http]\nusereg=no\nactive=no\n\n"
                                "[servers]\nassign1=127.0.0.1:1\nassign2=127.0.0.1:1\n\n"
                              : clientCfg;
  testsupport::WriteWholeFile(work / "client.cfg", cfg);
  // The user ID, little-endian, where the settings loader looks first.
  const std::string id("\x88\x77\x66\x55\x44\x33\x22\x11", 8);
  testsupport::WriteWholeFile(
      registryMachine / "Software" / "Quellwerk" / "Tarvex" / "UserID.bin", id);
}

}  // namespace e2e
