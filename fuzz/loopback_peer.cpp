#include "fuzz/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fuzz/fuzz_support.h"

namespace fuzz {

namespace {

// Long enough never to matter on a loaded machine: the client's own reads
// end as soon as the peer closes, so only a fault waits this long.
constexpr int kPatienceMs = 20000;

}  // namespace

LoopbackPeer::LoopbackPeer() {
  // Not blocking: Finish may take a waiting connection just before Serve
  // tries to.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    Fail(__FILE__, __LINE__, "cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

LoopbackPeer::~LoopbackPeer() {
  const char stop = 1;
  (void)!write(stop_[1], &stop, 1);
  thread_.join();
  for (const int fd : {listener_, stop_[0], stop_[1]}) close(fd);
}

void LoopbackPeer::Script(std::vector<std::string> replies) {
  const std::lock_guard<std::mutex> guard(lock_);
  replies_ = std::move(replies);
  accepted_ = 0;
}

int LoopbackPeer::Finish() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!changed_.wait_for(guard, std::chrono::milliseconds(kPatienceMs),
                         [this] { return !busy_; })) {
    Fail(__FILE__, __LINE__, "the client left a connection open");
  }
  // A connection the client made but the peer has not taken yet would
  // belong to the next run: take and end it here.
  pollfd waiting{listener_, POLLIN, 0};
  while (poll(&waiting, 1, 0) == 1) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    close(fd);
    ++accepted_;
  }
  return accepted_;
}

void LoopbackPeer::Serve() {
  for (;;) {
    pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(waiting, 2, -1) < 0 && errno != EINTR) return;
    if ((waiting[1].revents & POLLIN) != 0) return;
    if ((waiting[0].revents & POLLIN) == 0) continue;
    std::string reply;
    int fd = -1;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      const size_t index = static_cast<size_t>(accepted_++);
      if (index < replies_.size()) reply = replies_[index];
      busy_ = true;
    }
    Converse(fd, reply);
    close(fd);
    {
      const std::lock_guard<std::mutex> guard(lock_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

void LoopbackPeer::Converse(int fd, const std::string& reply) {
  size_t sent = 0;
  bool sendingClosed = false;
  char drain[4096];
  for (;;) {
    if (sent == reply.size() && !sendingClosed) {
      shutdown(fd, SHUT_WR);
      sendingClosed = true;
    }
    pollfd waiting{fd, static_cast<short>(POLLIN | (sendingClosed ? 0 : POLLOUT)), 0};
    if (poll(&waiting, 1, kPatienceMs) != 1) {
      Fail(__FILE__, __LINE__, "the client stalled on a connection");
    }
    if ((waiting.revents & POLLOUT) != 0) {
      const ssize_t done =
          send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (done < 0 && errno != EAGAIN) return;  // the client went away
      if (done > 0) sent += static_cast<size_t>(done);
    }
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = recv(fd, drain, sizeof drain, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN)) return;  // the client closed
    }
  }
}

}  // namespace fuzz
