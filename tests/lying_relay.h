// A scripted loopback peer for the client's end-to-end tests: it stands
// between the client and the development server, passes every request on
// whole, and lets a test rewrite the first work reply before the client gets
// it (a header announcing more or less than the body holds, bytes beyond
// the announced length), which the development server cannot be made to do.
//
// One connection at a time, each answered and then closed. Header-only:
// each end-to-end test is a program of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace faults {

// An HTTP message split at the blank line after its head.
struct HttpMessage {
  std::string head;  // up to and including the blank line
  std::string body;
};

// Rewrites a reply in place; head and body may change independently, so
// that the announced length and the bytes sent can disagree.
using Rewrite = std::function<void(HttpMessage* reply)>;

class LyingRelay {
 public:
  // Relays to 127.0.0.1:upstream; rewrite applies to the first reply whose
  // body is longer than 512 bytes (a work header and its payload).
  LyingRelay(uint16_t upstream, Rewrite rewrite)
      : upstream_(upstream), rewrite_(std::move(rewrite)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      return;
    }
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LyingRelay() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  LyingRelay(const LyingRelay&) = delete;
  LyingRelay& operator=(const LyingRelay&) = delete;

  uint16_t port() const { return port_; }
  bool rewritten() const { return rewritten_; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // Reads one message: its head, then as many body bytes as Content-Length
  // says (or up to the end of the connection without one).
  static bool ReadMessage(int fd, HttpMessage* message) {
    std::string data;
    char buffer[65536];
    size_t headEnd = std::string::npos;
    size_t want = SIZE_MAX;
    while (data.size() < want) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0) return false;
      if (got == 0) break;
      data.append(buffer, static_cast<size_t>(got));
      if (headEnd == std::string::npos &&
          (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        want = headEnd + ContentLength(data.substr(0, headEnd));
      }
    }
    if (headEnd == std::string::npos) return false;
    message->head = data.substr(0, headEnd);
    message->body = data.substr(headEnd);
    return true;
  }

  static size_t ContentLength(std::string head) {
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? SIZE_MAX - head.size()
                                   : std::stoul(head.substr(at + 17));
  }

  static bool SendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Relay(client);
      close(client);
    }
  }

  void Relay(int client) {
    HttpMessage request;
    if (!ReadMessage(client, &request)) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(upstream_);
    HttpMessage reply;
    const bool answered =
        server >= 0 &&
        connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        SendAll(server, request.head + request.body) && ReadMessage(server, &reply);
    if (server >= 0) close(server);
    if (!answered) return;
    if (!rewritten_ && reply.body.size() > 512) {
      rewrite_(&reply);
      rewritten_ = true;
    }
    SendAll(client, reply.head + reply.body);
  }

  uint16_t upstream_;
  Rewrite rewrite_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> rewritten_ = false;
  std::thread thread_;
};

}  // namespace faults
