// The development project server (tvx-devserver) run as a child process for
// the client's end-to-end tests, on free loopback ports, with its state, its
// packet log and a copy of every request body in a folder of its own.
//
// Header-only: each end-to-end test is a program of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_support.h"

namespace project {

namespace fs = std::filesystem;

class ProjectServer {
 public:
  // Starts the server in folder with extra command-line words (behaviour
  // settings such as "--crlf=all"). ready() tells whether it came up.
  ProjectServer(const fs::path& folder, const std::vector<std::string>& extra = {})
      : folder_(folder) {
    fs::create_directories(folder_);
    std::vector<std::string> words = {TVX_DEVSERVER_PATH,
                                      "--state",
                                      (folder_ / "state").string(),
                                      "--packets",
                                      (folder_ / "packets").string(),
                                      "--ready",
                                      (folder_ / "ready").string(),
                                      "--control",
                                      (folder_ / "control").string(),
                                      "--assign1",
                                      "0",
                                      "--assign2",
                                      "0",
                                      "--quiet"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const fs::path output = folder_ / "output.txt";
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(output.c_str(), "w", stdout);
      if (out == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ready_ = pid_ > 0 && WaitForReady();
  }
  ProjectServer(const ProjectServer&) = delete;
  ProjectServer& operator=(const ProjectServer&) = delete;
  ~ProjectServer() { Stop(); }

  // Stops the server (ending stalled replies) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  bool ready() const { return ready_; }
  uint16_t assign1() const { return assign1_; }
  uint16_t assign2() const { return assign2_; }
  // What the server printed, for failure messages.
  std::string Output() const {
    return testsupport::ReadWholeFile(folder_ / "output.txt");
  }

  // The [servers] section naming both assignment servers.
  std::string ServersSection() const {
    return "[servers]\nassign1=127.0.0.1:" + std::to_string(assign1_) +
           "\nassign2=127.0.0.1:" + std::to_string(assign2_) + "\n\n";
  }

  // One line a request, in order.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream log(testsupport::ReadWholeFile(folder_ / "state" / "packets.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("seq=", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  // The lines that contain every one of words.
  std::vector<std::string> Lines(const std::vector<std::string>& words) const {
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      if (std::all_of(words.begin(), words.end(), [&](const std::string& w) {
            return line.find(w) != std::string::npos;
          })) {
        found.push_back(line);
      }
    }
    return found;
  }

  // The bodies of the requests of role ("assign", "id", "work", "upload"),
  // in the order they arrived.
  std::vector<std::string> Packets(const std::string& role) const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_ / "packets", error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > role.size() + 5 &&
          name.compare(name.size() - role.size() - 5, role.size() + 5,
                       "-" + role + ".bin") == 0) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> bodies;
    for (const fs::path& file : files) bodies.push_back(testsupport::ReadWholeFile(file));
    return bodies;
  }

  fs::path resultsFolder() const { return folder_ / "state" / "results"; }

 private:
  bool WaitForReady() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(e2e::kWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::istringstream ready(testsupport::ReadWholeFile(folder_ / "ready"));
      for (std::string line; std::getline(ready, line);) {
        if (line.rfind("assign1=", 0) == 0)
          assign1_ = static_cast<uint16_t>(std::stoi(line.substr(8)));
        if (line.rfind("assign2=", 0) == 0)
          assign2_ = static_cast<uint16_t>(std::stoi(line.substr(8)));
      }
      if (assign1_ != 0 && assign2_ != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path folder_;
  pid_t pid_ = -1;
  bool ready_ = false;
  uint16_t assign1_ = 0;
  uint16_t assign2_ = 0;
};

// Big-endian fields of request bodies.
inline uint64_t BE(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i)
    value = value << 8 | static_cast<uint8_t>(bytes.at(at + i));
  return value;
}

inline std::string Text(const std::string& bytes, size_t at, size_t size) {
  const std::string field = bytes.substr(at, size);
  return field.substr(0, field.find('\0'));
}

}  // namespace project
