// The event loop: accepting within the limits, waking for replies done, and
// ending connections whose deadline passed.
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serverwire/http_front_internal.h"
#include "serverwire/wire.h"

namespace {

constexpr int kEventsPerWait = 256;

// Connections taken from one port at a wake-up, so that one crowded port
// does not keep the loop from the others.
constexpr int kAcceptsPerWake = 64;

// How long accepting rests after the process ran out of descriptors; the
// connections waiting stay in the port's queue meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

const char* DeadlineName(Phase phase) {
  switch (phase) {
    case Phase::Head:
      return "head-deadline";
    case Phase::Body:
      return "body-deadline";
    case Phase::Writing:
      return "write-deadline";
    default:
      return nullptr;  // lingering after a reply ends quietly
  }
}

}  // namespace

void HttpFront::State::Run() {
  // A peer gone while a file is sent to it would raise SIGPIPE (sendfile has
  // no flag against it); blocked on this thread, the call fails with EPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  epoll_event events[kEventsPerWait];
  while (!stopping.load()) {
    const int count =
        epoll_wait(epoll.get(), events, kEventsPerWait, WaitMs(FrontClock::now()));
    if (count < 0 && errno != EINTR) {
      log(LogKind::Fault, "front=loop error=" + std::string(std::strerror(errno)));
      break;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        TakeReplies();
      } else if (id < kFirstConnection) {
        Accept(*ports[id - 1]);
      } else if (auto found = connections.find(id); found != connections.end()) {
        FrontConnection& c = found->second;
        const uint32_t got = events[i].events;
        if (c.phase == Phase::Writing) {
          Write(id, c);
        } else if (c.phase == Phase::Held) {
          // Watched for nothing, so only a hang-up or an error comes.
          Close(id);
        } else if (c.phase != Phase::Handling) {
          Read(id, c);
        } else if ((got & (EPOLLHUP | EPOLLERR)) != 0) {
          // Gone while its request is handled: the reply has nowhere to go,
          // but the connection keeps counting against its address until the
          // task is done, so that hanging up cannot queue work without end.
          epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
          c.peerGone = true;
        }
      }
    }
    const FrontClock::time_point now = FrontClock::now();
    Expire(now);
    throttle.Flush(now, false);
    if (acceptPaused && now >= acceptPausedUntil) PauseAccepting(false);
  }
  throttle.Flush(FrontClock::now(), true);
  connections.clear();
  perAddress.clear();
  deadlines.clear();
}

int HttpFront::State::WaitMs(FrontClock::time_point now) const {
  FrontClock::time_point next = FrontClock::time_point::max();
  if (!deadlines.empty()) next = deadlines.begin()->first;
  if (acceptPaused) next = std::min(next, acceptPausedUntil);
  next = std::min(next, throttle.NextFlush());
  if (next == FrontClock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the deadline has passed when the wait ends.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<int64_t>(wait, 60000));
}

void HttpFront::State::Accept(const FrontPort& port) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    OwnedFd fd(accept4(port.fd(), reinterpret_cast<sockaddr*>(&a), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        const std::string what =
            "port=" + port.name() + " front=accept error=" + std::strerror(errno);
        throttle.Line(LogKind::Fault, what, what, FrontClock::now());
        PauseAccepting(true);
      }
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;
    }
    const uint32_t peer = ntohl(a.sin_addr.s_addr);
    const std::string where = "port=" + port.name() + " from=" + WireDotted(peer);
    if (connections.size() >= limits.total) {
      LogDrop(where, "connection-limit");
      continue;
    }
    uint32_t& open = perAddress[peer];
    if (open >= limits.perAddress) {
      LogDrop(where, "address-limit");
      continue;
    }
    const uint64_t id = nextId++;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = id;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &e) != 0) {
      if (open == 0) perAddress.erase(peer);
      continue;
    }
    ++open;
    FrontConnection& c = connections[id];
    c.fd = std::move(fd);
    c.peer = peer;
    c.port = &port;
    SetDeadline(id, c, FrontClock::now() + limits.headTimeout);
  }
}

void HttpFront::State::PauseAccepting(bool paused) {
  acceptPaused = paused;
  if (paused) acceptPausedUntil = FrontClock::now() + kAcceptPause;
  for (size_t i = 0; i < ports.size(); ++i) {
    epoll_event e{};
    e.events = paused ? 0u : uint32_t{EPOLLIN};
    e.data.u64 = i + 1;
    epoll_ctl(epoll.get(), EPOLL_CTL_MOD, ports[i]->fd(), &e);
  }
}

void HttpFront::State::TakeReplies() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t got = read(wake.get(), &count, sizeof count);
  std::vector<std::pair<uint64_t, FrontReply>> replies;
  {
    std::lock_guard<std::mutex> hold(doneLock);
    replies.swap(done);
  }
  for (auto& [id, reply] : replies) {
    auto found = connections.find(id);
    if (found == connections.end()) continue;
    if (found->second.peerGone) {
      Close(id);
    } else {
      Answer(id, found->second, std::move(reply));
    }
  }
}

void HttpFront::State::Expire(FrontClock::time_point now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    const uint64_t id = deadlines.begin()->second;
    auto found = connections.find(id);
    if (found == connections.end()) {
      deadlines.erase(deadlines.begin());
      continue;
    }
    if (found->second.phase == Phase::Held) {
      BeginWriting(id, found->second);
      continue;
    }
    if (const char* name = DeadlineName(found->second.phase)) {
      LogDrop(Where(found->second), name);
    }
    Close(id);
  }
}

void HttpFront::State::LogDrop(const std::string& where, const char* reason) {
  const std::string key = std::string("role=none dropped=") + reason;
  throttle.Line(LogKind::Traffic, key, where + " " + key, FrontClock::now());
}
