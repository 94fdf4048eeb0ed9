#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "control/control.h"
#include "facts/control_wire.h"

namespace {

// The client answers at once; one that does not within this long is hung.
constexpr int kAnswerSeconds = 10;

ControlFailure FromConnect(int error) {
  if (error == ENOENT || error == ECONNREFUSED) return ControlFailure::kNotRunning;
  if (error == EACCES || error == EPERM) return ControlFailure::kDenied;
  return ControlFailure::kOther;
}

// Sends all of text; false on failure.
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The exchange on the socket fd, which the caller closes.
ControlFailure ExchangeOn(int fd, const sockaddr_un& address, const char* verb,
                          std::string* text) {
  const timeval limit = {kAnswerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return FromConnect(errno);
  // A client that refuses this user answers all the same, and may have
  // closed before the request was all sent: its answer is read regardless.
  const bool sent = SendAll(fd, std::string(verb) + "\n");

  char buffer[CONTROL_REPLY_MAX];
  for (;;) {
    const size_t room = CONTROL_REPLY_MAX - text->size();
    if (room == 0) break;  // a reader stops at the protocol's limit
    const ssize_t n = recv(fd, buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return errno == EAGAIN ? ControlFailure::kNoAnswer : ControlFailure::kOther;
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  if (text->empty() && !sent) return ControlFailure::kOther;
  return ControlFailure::kNone;
}

}  // namespace

ControlFailure ControlExchange(const char* folder, const char* verb, std::string* text) {
  text->clear();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(folder) + "/" + CONTROL_SOCKET_NAME;
  if (path.size() >= sizeof address.sun_path) return ControlFailure::kPathTooLong;
  path.copy(address.sun_path, path.size());

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ControlFailure::kOther;
  const ControlFailure failure = ExchangeOn(fd, address, verb, text);
  const int error = errno;  // for the caller's message
  close(fd);
  errno = error;
  if (failure != ControlFailure::kNone) text->clear();
  return failure;
}
