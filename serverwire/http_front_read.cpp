// Reading a request: its head, then its body, then handing it to a lane;
// and discarding what comes after an early reply.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "serverwire/http_front_internal.h"
#include "serverwire/packet_check.h"
#include "serverwire/wire.h"

namespace {

// How long a connection answered before its request was read whole is
// kept, discarding what still arrives, so that closing it does not reset it
// (see http_front.h).
constexpr auto kLinger = std::chrono::seconds(2);

}  // namespace

void HttpFront::State::Read(uint64_t id, FrontConnection& c) {
  if (c.phase == Phase::Head) {
    ReadHead(id, c);
  } else if (c.phase == Phase::Body) {
    ReadBody(id, c);
  } else if (c.phase == Phase::Lingering) {
    Drain(id, c);
  }
}

void HttpFront::State::ReadHead(uint64_t id, FrontConnection& c) {
  // One byte past the bound is enough to know a head is too long.
  const size_t room = kLongestRequestHead + 1 - c.in.size();
  const ssize_t got = recv(c.fd.get(), scratch.data(), std::min(room, scratch.size()), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    Close(id);
    return;
  }
  c.in.append(scratch.data(), static_cast<size_t>(got));
  const size_t end = RequestHeadEnd(c.in, c.searched);
  c.searched = c.in.size();
  if (end == std::string::npos || end > kLongestRequestHead) {
    if (c.in.size() > kLongestRequestHead) Refuse(id, c, 431, "head-too-long");
    return;
  }
  if (int refused = ParseRequestHead(std::string_view(c.in).substr(0, end),
                                     limits.largestBody, &c.head);
      refused != 0) {
    Refuse(id, c, refused,
           refused == 413   ? "body-too-large"
           : refused == 411 ? "length-missing"
           : refused == 505 ? "version"
                            : "bad-head");
    return;
  }
  const uint64_t length = c.head.contentLength;
  if (!budget.Take(length)) {
    Refuse(id, c, 503, "body-budget");
    return;
  }
  c.hold = BudgetHold(&budget, length);
  // Bytes behind the body (a second request) are not read: the connection
  // ends with this one.
  std::string body = c.in.substr(end, length);
  body.reserve(length);
  c.in = std::move(body);
  c.phase = Phase::Body;
  SetDeadline(id, c, FrontClock::now() + limits.bodyTimeout);
  if (c.in.size() == length) HandOff(id, c);
}

void HttpFront::State::ReadBody(uint64_t id, FrontConnection& c) {
  const size_t wanted =
      std::min<uint64_t>(c.head.contentLength - c.in.size(), scratch.size());
  const ssize_t got = recv(c.fd.get(), scratch.data(), wanted, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    Close(id);
    return;
  }
  c.in.append(scratch.data(), static_cast<size_t>(got));
  if (c.in.size() == c.head.contentLength) HandOff(id, c);
}

void HttpFront::State::Drain(uint64_t id, FrontConnection& c) {
  const ssize_t got = recv(c.fd.get(), scratch.data(), scratch.size(), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) Close(id);
}

void HttpFront::State::HandOff(uint64_t id, FrontConnection& c) {
  FrontTask task{
      id, FrontRequest{c.port, WireDotted(c.peer), std::move(c.head), std::move(c.in)},
      std::move(c.hold)};
  c.in = std::string();
  const size_t lane = std::min(route(task.request), lanes.size() - 1);
  c.phase = Phase::Handling;
  SetDeadline(id, c, FrontClock::time_point::max());
  Watch(id, c, 0);
  lanes[lane]->Push(std::move(task));
}

void HttpFront::State::Refuse(uint64_t id, FrontConnection& c, int status,
                              const char* reason) {
  log(LogKind::Traffic, Where(c) + " role=none method=" + LogEscape(c.head.method) +
      " path=" + LogEscape(c.head.target) + " reply=http-" + std::to_string(status) +
      " reason=" + reason);
  c.in = std::string();
  c.hold = BudgetHold();
  c.lingerAfter = true;
  FrontReply reply;
  if (refusal) reply = refusal(status);
  reply.status = status;
  Answer(id, c, std::move(reply));
}

void HttpFront::State::BeginLinger(uint64_t id, FrontConnection& c) {
  shutdown(c.fd.get(), SHUT_WR);
  c.phase = Phase::Lingering;
  SetDeadline(id, c, FrontClock::now() + kLinger);
  Watch(id, c, EPOLLIN);
}
