// Peers for the network tests: a scripted loopback peer run on a thread, and
// real servers run as child processes. Everything listens on 127.0.0.1 on
// ports chosen free at run time, and is stopped by its destructor.
//
// A server binary that is missing fails the test loudly: the machine is
// expected to have what scripts/install-deps installs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

inline constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1 in host order
// How long any peer waits for the other side before it gives up: long
// enough never to matter on a loaded machine, short enough not to hang CI.
inline constexpr int PATIENCE_MS = 30000;

// Listens on 127.0.0.1 with a port the system picks; -1 on failure.
inline int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A loopback listener that nobody serves, open for its owner's lifetime:
// connections to it complete in the kernel's backlog.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(ListenLoopback(&port_)) {}
  ~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
};

// A port that was free a moment ago, for servers that must be told theirs.
inline uint16_t FreePort() {
  uint16_t port = 0;
  const int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// True when fd becomes readable within PATIENCE_MS.
inline bool WaitReadable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, PATIENCE_MS) == 1;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Reads exactly count bytes; fewer if the other side closes or stalls.
inline std::string ReadExactly(int fd, size_t count) {
  std::string data(count, '\0');
  size_t done = 0;
  while (done < count && WaitReadable(fd)) {
    const ssize_t got = recv(fd, data.data() + done, count - done, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  data.resize(done);
  return data;
}

// Reads byte by byte up to and including end (an HTTP head, say).
inline std::string ReadUntil(int fd, const std::string& end) {
  std::string data;
  char byte;
  while (data.size() < end.size() ||
         data.compare(data.size() - end.size(), end.size(), end) != 0) {
    if (!WaitReadable(fd) || recv(fd, &byte, 1, 0) != 1) break;
    data += byte;
  }
  return data;
}

// Reads and keeps everything until the other side closes (or stalls).
inline std::string ReadToClose(int fd) {
  std::string data;
  char chunk[4096];
  while (WaitReadable(fd)) {
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  return data;
}

// Accepts connections on a loopback port and runs a script on each, one
// after the other, on its own thread. The script gets the connected
// descriptor and its index; the peer closes the connection when the script
// returns. Scripts that wait for the client should wait with ReadToClose or
// WaitReadable so that a failing test cannot hang them for ever.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, int index)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = ListenLoopback(&port_);
    if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  ~ScriptedPeer() {
    Stop();
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Serves the connections already made, then stops and waits for the
  // scripts to end; after it, what the scripts recorded may be read.
  void Stop() {
    if (!thread_.joinable()) return;
    const char stop = 1;
    (void)!write(stop_[1], &stop, 1);
    thread_.join();
  }

  uint16_t port() const { return port_; }
  // Connections accepted; read it after Stop.
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    for (;;) {
      pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(waiting, 2, -1) < 0) return;
      // Connections already made are served before a stop is obeyed.
      if ((waiting[0].revents & POLLIN) == 0) {
        if ((waiting[1].revents & POLLIN) != 0) return;
        continue;
      }
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      script_(fd, accepted_++);
      close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  int accepted_ = 0;
  std::thread thread_;
};

// The full path of a program, looked up in PATH and the system folders;
// empty when it is not installed.
inline std::string FindProgram(const std::string& name) {
  std::string folders = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (const char* path = std::getenv("PATH")) folders = std::string(path) + ":" + folders;
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The folder of the test fixtures, beside this header in the source tree.
inline std::filesystem::path TestData() {
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

// A real server run as a child process in the foreground, stopped with
// SIGTERM (then SIGKILL) on destruction. ready() tells whether it accepted a
// connection on its port in time; a missing binary fails the test here.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, std::vector<std::string> arguments,
                uint16_t port) {
    const std::string binary = FindProgram(program);
    if (binary.empty()) {
      ADD_FAILURE() << program
                    << " is not installed; the network tests need it "
                       "(scripts/install-deps installs it)";
      return;
    }
    arguments.insert(arguments.begin(), binary);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The server's output goes to a log that is shown only if it fails to
    // start.
    char log[] = "/tmp/tvxnet-server.XXXXXX";
    const int logFd = mkostemp(log, O_CLOEXEC);
    log_ = log;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(logFd, 1);
      dup2(logFd, 2);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    if (logFd >= 0) close(logFd);
    ready_ = pid_ > 0 && WaitForPort(port);
    if (!ready_) {
      std::ifstream output(log_);
      ADD_FAILURE() << program << " did not start listening on port " << port << ":\n"
                    << output.rdbuf();
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  ~ServerProcess() {
    if (!log_.empty()) unlink(log_.c_str());
    if (pid_ <= 0) return;
    // The whole group: some servers fork workers of their own.
    kill(-pid_, SIGTERM);
    for (int waited = 0; waited < 100; ++waited) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }

 private:
  bool WaitForPort(uint16_t port) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(LOOPBACK);
      address.sin_port = htons(port);
      const bool up =
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_;
};

}  // namespace testpeers
