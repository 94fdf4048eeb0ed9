// Slow connections for tests: many sockets from many loopback source
// addresses (127.0.0.X; Linux routes all of 127/8 to the loopback), half of
// them sending a request head that never ends one byte at a time, half
// sending nothing, each opened again whenever the server drops it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace test_flood {

class SlowFlood {
 public:
  // connections spread over ports in turn and over addresses source
  // addresses 127.0.0.firstOctet and up; a byte every interval.
  SlowFlood(std::vector<int> ports, int connections, int addresses, int firstOctet = 10,
            std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : ports_(std::move(ports)),
        slots_(static_cast<size_t>(connections)),
        addresses_(addresses),
        firstOctet_(firstOctet),
        interval_(interval) {
    for (size_t i = 0; i < slots_.size(); ++i) Open(i);
    thread_ = std::thread([this] { Run(); });
  }

  ~SlowFlood() { Stop(); }

  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    }
  }

  // Times the server ended one of the connections (it had accepted it).
  uint64_t Dropped() const { return dropped_.load(); }
  // Connections that could not be opened (no socket, no address).
  uint64_t Failed() const { return failed_.load(); }

 private:
  struct Slot {
    int fd = -1;
    size_t sent = 0;
  };

  void Open(size_t i) {
    Slot& s = slots_[i];
    s.sent = 0;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      ++failed_;
      return;
    }
    int yes = 1;
    // The source port is chosen at connect, per destination, so that many
    // reopened connections do not use up one address's ports.
    setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr =
        htonl(0x7F000000u |
              static_cast<uint32_t>(firstOctet_ + static_cast<int>(i) % addresses_));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(ports_[i % ports_.size()]));
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ++failed_;
      close(s.fd);
      s.fd = -1;
    }
  }

  // One byte more of a head that never ends, on the slots that send.
  void Trickle(size_t i) {
    static const std::string kHead = "POST / HTTP/1.1\r\nHost: flood\r\nX-Slow: ";
    Slot& s = slots_[i];
    if (i % 2 == 1) return;
    const char byte = s.sent < kHead.size() ? kHead[s.sent] : 'a';
    if (send(s.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
  }

  // Whether the server has ended slot i's connection.
  bool Ended(size_t i) {
    char byte;
    const ssize_t got = recv(slots_[i].fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != ENOTCONN);
  }

  void Run() {
    while (!stopping_) {
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd >= 0 && Ended(i)) {
          ++dropped_;
          close(slots_[i].fd);
          slots_[i].fd = -1;
        }
        if (slots_[i].fd < 0) Open(i);
        if (slots_[i].fd >= 0) Trickle(i);
      }
      const auto until = std::chrono::steady_clock::now() + interval_;
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<int> ports_;
  std::vector<Slot> slots_;
  const int addresses_;
  const int firstOctet_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
  std::thread thread_;
};

}  // namespace test_flood
