// A loopback HTTP peer that measures, on its own side of the wire, how fast
// a client's bytes really travel: what the kernel reports as acknowledged by
// the client (a download) or received from it (an upload), sampled every few
// milliseconds from TCP_INFO. Whatever the client's own buffers do, these
// are the bytes that crossed the connection.
#pragma once

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netlib/test_peers.h"

namespace ratemeter {

using Clock = std::chrono::steady_clock;

struct Sample {
  Clock::time_point when;
  uint64_t bytes;
};

// The most bytes that crossed within any one second of the samples, and the
// mean rate over the whole transfer (first to last byte).
struct Figures {
  uint64_t busiestSecond = 0;
  double meanPerSecond = 0;
  uint64_t total = 0;
};

inline Figures Measure(const std::vector<Sample>& samples) {
  Figures figures;
  if (samples.empty()) return figures;
  figures.total = samples.back().bytes;
  size_t end = 0;
  for (size_t start = 0; start < samples.size(); ++start) {
    end = std::max(end, start);
    while (end + 1 < samples.size() &&
           samples[end + 1].when - samples[start].when <= std::chrono::seconds(1)) {
      ++end;
    }
    figures.busiestSecond =
        std::max(figures.busiestSecond, samples[end].bytes - samples[start].bytes);
  }
  // From the last sample with nothing yet to the first with everything.
  size_t first = 0;
  while (first + 1 < samples.size() && samples[first + 1].bytes == 0) ++first;
  size_t last = samples.size() - 1;
  while (last > 0 && samples[last - 1].bytes == figures.total) --last;
  const std::chrono::duration<double> span = samples[last].when - samples[first].when;
  if (span.count() > 0) figures.meanPerSecond = figures.total / span.count();
  return figures;
}

// Within a tenth of rate over every second, and kept to rate, not far below
// it (a transfer stalled for nothing would pass the first test alone).
inline void ExpectKeptTo(const Figures& figures, uint64_t rate) {
  EXPECT_LE(figures.busiestSecond, rate * 11 / 10);
  EXPECT_GE(figures.meanPerSecond, static_cast<double>(rate) * 0.7);
}

// Serves one connection: reads a request head and its Content-Length body,
// answers with body (200, Content-Length), and samples the connection's
// bytes in the measured direction until it closes. The request's bytes are
// measured for an upload, the response's for a download.
class MeteredPeer {
 public:
  enum class Direction { kDownload, kUpload };

  MeteredPeer(Direction direction, std::string body)
      : direction_(direction), body_(std::move(body)) {
    listener_ = testpeers::ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MeteredPeer() {
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  MeteredPeer(const MeteredPeer&) = delete;
  MeteredPeer& operator=(const MeteredPeer&) = delete;

  uint16_t port() const { return port_; }

  // After the client is done: the samples' figures, and the request body.
  Figures figures() {
    const std::lock_guard<std::mutex> guard(lock_);
    return Measure(samples_);
  }
  std::string requestBody() {
    const std::lock_guard<std::mutex> guard(lock_);
    return requestBody_;
  }

 private:
  uint64_t Counted(int fd) const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return direction_ == Direction::kDownload ? info.tcpi_bytes_acked
                                              : info.tcpi_bytes_received;
  }

  void Sampling(int fd, const std::atomic<bool>* done) {
    while (!done->load()) {
      const Sample sample{Clock::now(), Counted(fd)};
      {
        const std::lock_guard<std::mutex> guard(lock_);
        samples_.push_back(sample);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Serve() {
    if (!testpeers::WaitReadable(listener_)) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The first sample is taken here, before anything is sent, so that a
    // transfer over before the sampler first runs is still measured.
    {
      const std::lock_guard<std::mutex> guard(lock_);
      samples_.push_back({Clock::now(), Counted(fd)});
    }
    std::atomic<bool> done{false};
    std::thread sampler([this, fd, &done] { Sampling(fd, &done); });
    const std::string head = testpeers::ReadUntil(fd, "\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    const std::string received =
        at == std::string::npos
            ? std::string()
            : testpeers::ReadExactly(fd, std::stoul(head.substr(at + 16)));
    {
      const std::lock_guard<std::mutex> guard(lock_);
      requestBody_ = received;
    }
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\n\r\n" + body_;
    testpeers::SendAll(fd, response);
    // The client closes once it has everything it wanted.
    testpeers::WaitReadable(fd);
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    done = true;
    sampler.join();
    const std::lock_guard<std::mutex> guard(lock_);
    samples_.push_back({Clock::now(), Counted(fd)});
    close(fd);
  }

  Direction direction_;
  std::string body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<Sample> samples_;
  std::string requestBody_;
  std::thread thread_;
};

}  // namespace ratemeter
