// Download throughput of the HTTP client against curl, in the same run and
// from the same loopback server: a 256 MiB length-delimited body, read with
// RkHTTPGet and RkHTTPRead in 10,240-byte portions as the core download does.
// The "ratio" counter is the client's throughput over curl's (aim: 0.8 or
// more). curl's own transfer time is used, so its process start is not
// counted against it.
//
// Beside it, the cost of reading response heads: small exchanges on one
// kept-alive connection, each a GET answered by a head of the size servers
// send and a 272-byte body (an assignment reply), head and body in one
// segment. (A GET, because the two sends of a POST meet the peer's delayed
// acknowledgement, which would hide everything else.)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netlib/http.h"
#include "netlib/rate_cap.h"

extern char** environ;

namespace {

constexpr uint64_t BODY_SIZE = uint64_t{256} << 20;
constexpr uint32_t READ_SIZE = 10240;

// Serves every connection the same response, one connection at a time,
// sending the body from one block held in memory.
class BodyServer {
 public:
  BodyServer() : block_(1 << 20, 'b') {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 200) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Answer(fd);
      close(fd);
    }
  }

  void Answer(int fd) {
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) {
      request += byte;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_SIZE) + "\r\n\r\n";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (uint64_t sent = 0; sent < BODY_SIZE;) {
      const size_t portion = std::min<uint64_t>(block_.size(), BODY_SIZE - sent);
      const ssize_t done = send(fd, block_.data(), portion, MSG_NOSIGNAL);
      if (done <= 0) return;
      sent += static_cast<uint64_t>(done);
    }
  }

  std::vector<char> block_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Seconds the library client needs for the whole download, with the record
// under cap (for both directions; nothing: none); -1 on failure.
double DownloadWithClient(const std::string& url, RkRateCap* cap = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  RkHTTP record{};
  int32_t status = 0;
  const bool opened =
      RkHTTPOpen(&record, url.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr) == 0;
  record.socket.receiveCap = record.socket.sendCap = cap;
  if (!opened || RkHTTPGet(&record, &status, "/", 1800000) != 0 || status != 200) {
    RkHTTPClose(&record);
    return -1;
  }
  static char buffer[READ_SIZE];
  uint64_t total = 0;
  uint32_t delivered = READ_SIZE;
  while (delivered == READ_SIZE) {
    RkHTTPRead(buffer, &delivered, &record, READ_SIZE, 1800000);
    total += delivered;
  }
  RkHTTPClose(&record);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return total == BODY_SIZE ? elapsed.count() : -1;
}

// Seconds curl reports for its transfer; -1 on failure.
double DownloadWithCurl(const std::string& url) {
  int output[2];
  if (pipe(output) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  std::vector<std::string> words = {
      "curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  std::string report;
  char chunk[256];
  for (ssize_t got; (got = read(output[0], chunk, sizeof chunk)) > 0;) {
    report.append(chunk, static_cast<size_t>(got));
  }
  close(output[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  double seconds = 0;
  unsigned long long size = 0;
  if (std::sscanf(report.c_str(), "%lf %llu", &seconds, &size) != 2 ||
      size != BODY_SIZE) {
    return -1;
  }
  return seconds;
}

// A downloader of the benchmark's body from url: its seconds, or -1 after a
// failure.
using Downloader = std::function<double(const std::string& url)>;

// Runs the two downloaders in turns, one pair per iteration, timing the
// iteration by the first, and reports both throughputs and the first's over
// the second's as ratio.
void TakeTurns(benchmark::State& state, const std::string& first, const Downloader& a,
               const std::string& second, const Downloader& b, const char* ratio) {
  BodyServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  double firstSeconds = 0;
  double secondSeconds = 0;
  for (auto _ : state) {
    const double one = a(url);
    const double other = b(url);
    if (one < 0 || other < 0) {
      state.SkipWithError(((one < 0 ? first : second) + ": the download failed").c_str());
      return;
    }
    state.SetIterationTime(one);
    firstSeconds += one;
    secondSeconds += other;
  }
  const double megabytes =
      static_cast<double>(BODY_SIZE) * state.iterations() / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(BODY_SIZE) * state.iterations());
  state.counters[first + "_MiB_per_s"] = megabytes / firstSeconds;
  state.counters[second + "_MiB_per_s"] = megabytes / secondSeconds;
  state.counters[ratio] = secondSeconds / firstSeconds;
}

// curl failing here usually means it is missing.
void BM_DownloadAgainstCurl(benchmark::State& state) {
  TakeTurns(
      state, "client", [](const std::string& url) { return DownloadWithClient(url); },
      "curl", DownloadWithCurl, "ratio");
}
BENCHMARK(BM_DownloadAgainstCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// What a cap that is switched off costs: the same download under a cap that
// is off and with no cap, taking turns in one run. The "off_over_none"
// counter is the ratio of their throughputs (aim: no difference beyond the
// run's noise).
void BM_DownloadUnderACapThatIsOff(benchmark::State& state) {
  RkRateCap off;
  TakeTurns(
      state, "off", [&off](const std::string& url) { return DownloadWithClient(url, &off); },
      "none", [](const std::string& url) { return DownloadWithClient(url); },
      "off_over_none");
}
BENCHMARK(BM_DownloadUnderACapThatIsOff)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

constexpr uint32_t kReplySize = 272;

// Answers every request on its one connection with the same small response
// until the client closes it.
class ExchangeServer {
 public:
  ExchangeServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    response_ =
        "HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 20:00:00 GMT\r\n"
        "Server: loopback/1.0\r\nContent-Type: application/octet-stream\r\n"
        "Cache-Control: no-cache\r\nContent-Length: " +
        std::to_string(kReplySize) + "\r\n\r\n" + std::string(kReplySize, 'r');
    thread_ = std::thread([this] { Serve(); });
  }
  ~ExchangeServer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string pending;
    char block[4096];
    for (;;) {
      const size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        pending.erase(0, end + 4);
        if (send(fd, response_.data(), response_.size(), MSG_NOSIGNAL) < 0) break;
        continue;
      }
      const ssize_t got = recv(fd, block, sizeof block, 0);
      if (got <= 0) break;
      pending.append(block, static_cast<size_t>(got));
    }
    close(fd);
  }

  std::string response_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_SmallExchangesOnOneConnection(benchmark::State& state) {
  ExchangeServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  RkHTTP record{};
  if (RkHTTPOpen(&record, url.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
    state.SkipWithError("the client could not open the URL");
    return;
  }
  char reply[kReplySize];
  for (auto _ : state) {
    int32_t status = 0;
    uint32_t delivered = 0;
    uint32_t end = 0;
    if (RkHTTPGet(&record, &status, "/", 1800000) != 0 ||
        RkHTTPRead(reply, &delivered, &record, sizeof reply, 1800000) != 0 ||
        delivered != kReplySize || RkHTTPRead(reply, &end, &record, 1, 1800000) != 0 ||
        end != 0) {
      state.SkipWithError("an exchange failed");
      break;
    }
  }
  RkHTTPClose(&record);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallExchangesOnOneConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
