// Writing a reply without blocking, and the bookkeeping of a connection's
// deadline, events and end.
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include "serverwire/http_front_internal.h"
#include "serverwire/wire.h"

namespace {

// The most of a file sent by one call, so that one large download does not
// keep the loop from the other connections.
constexpr size_t kFileStep = size_t{1} << 20;

}  // namespace

void HttpFront::State::Answer(uint64_t id, FrontConnection& c, FrontReply reply) {
  const bool fromFile = reply.file.get() >= 0;
  const uint64_t length = fromFile ? reply.fileSize : reply.body.size();
  c.out = ReplyHead(reply.status, length, reply.contentType);
  if (fromFile) {
    c.file = std::move(reply.file);
    c.fileSize = reply.fileSize;
  } else {
    c.out += reply.body;
  }
  c.outSent = 0;
  if (reply.delay.count() > 0) {
    // No events but a hang-up, which ends it early.
    c.phase = Phase::Held;
    SetDeadline(id, c, FrontClock::now() + reply.delay);
    Watch(id, c, 0);
    return;
  }
  BeginWriting(id, c);
}

void HttpFront::State::BeginWriting(uint64_t id, FrontConnection& c) {
  c.phase = Phase::Writing;
  SetDeadline(id, c, FrontClock::now() + limits.writeTimeout);
  Watch(id, c, EPOLLOUT);
  Write(id, c);
}

void HttpFront::State::Write(uint64_t id, FrontConnection& c) {
  while (c.outSent < c.out.size()) {
    const ssize_t sent = send(c.fd.get(), c.out.data() + c.outSent,
                              c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent <= 0) {
      Close(id);
      return;
    }
    c.outSent += static_cast<size_t>(sent);
  }
  while (c.fileSent < c.fileSize) {
    off_t offset = static_cast<off_t>(c.fileSent);
    const ssize_t sent = sendfile(c.fd.get(), c.file.get(), &offset,
                                  std::min<uint64_t>(c.fileSize - c.fileSent, kFileStep));
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // 0: the file is shorter than it was when the reply announced its
    // length; the client sees a short body and keeps nothing of it.
    if (sent <= 0) {
      LogDrop(Where(c), "file-short");
      Close(id);
      return;
    }
    c.fileSent += static_cast<uint64_t>(sent);
  }
  if (c.lingerAfter) {
    c.out = std::string();
    BeginLinger(id, c);
  } else {
    Close(id);
  }
}

void HttpFront::State::SetDeadline(uint64_t id, FrontConnection& c,
                                   FrontClock::time_point when) {
  if (c.deadline != FrontClock::time_point::max()) deadlines.erase({c.deadline, id});
  c.deadline = when;
  if (when != FrontClock::time_point::max()) deadlines.emplace(when, id);
}

void HttpFront::State::Watch(uint64_t id, FrontConnection& c, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = id;
  epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &e);
}

void HttpFront::State::Close(uint64_t id) {
  auto found = connections.find(id);
  if (found == connections.end()) return;
  FrontConnection& c = found->second;
  SetDeadline(id, c, FrontClock::time_point::max());
  auto open = perAddress.find(c.peer);
  if (open != perAddress.end() && --open->second == 0) perAddress.erase(open);
  // Out of the set first: a copy of the socket in a child being forked
  // would keep it there after the close.
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  connections.erase(found);
}

std::string HttpFront::State::Where(const FrontConnection& c) const {
  return "port=" + c.port->name() + " from=" + WireDotted(c.peer);
}
