/*
 * Speaks D-Bus to the system bus over a UNIX stream socket. SystemBusOpen must come first: Connect
 * picks the socket address and sets timeouts, Authenticate runs the line-based EXTERNAL dialogue,
 * and a Hello call completes the handshake. After that, SystemBusCall numbers and sends calls.
 * SystemBusReceive reads what is waiting without blocking and appends it to bus->received, and
 * Deliver cuts that into whole messages for the handler. The two share the received buffer and the
 * dropping count, which SystemBusClose resets along with the serial.
 */
#include "platform/system_bus.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDefaultSocket = "/run/dbus/system_bus_socket";
constexpr size_t kAuthLineMax = 512;
constexpr size_t kReadChunk = 4096;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address value with its %XX escapes undone; false when one is broken.
bool Unescape(const std::string& value, std::string* out) {
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out->push_back(value[i]);
      continue;
    }
    if (i + 2 >= value.size()) return false;
    const int high = HexValue(value[i + 1]);
    const int low = HexValue(value[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// The socket address of the first "unix:" entry of a bus address list
// ("unix:path=/run/x,guid=..."; entries separated by ";"). false when there
// is none usable.
bool UnixAddress(const char* list, sockaddr_un* out, socklen_t* size) {
  const std::string text(list);
  for (size_t entry = 0; entry < text.size();) {
    size_t end = text.find(';', entry);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(entry, end - entry);
    entry = end + 1;
    if (one.compare(0, 5, "unix:") != 0) continue;
    for (size_t key = 5; key < one.size();) {
      size_t stop = one.find(',', key);
      if (stop == std::string::npos) stop = one.size();
      const std::string pair = one.substr(key, stop - key);
      key = stop + 1;
      const bool abstract = pair.compare(0, 9, "abstract=") == 0;
      if (!abstract && pair.compare(0, 5, "path=") != 0) continue;
      std::string path;
      // A broken escape or an empty path ends this entry, and the search goes on with the next
      // "unix:" entry.
      if (!Unescape(pair.substr(abstract ? 9 : 5), &path) || path.empty()) break;
      const size_t offset = abstract ? 1 : 0;  // abstract names begin with NUL
      // There must be room for the leading NUL of an abstract name or the trailing NUL of a path;
      // a name too long for that ends this entry.
      if (path.size() + offset >= sizeof out->sun_path) break;
      *out = sockaddr_un{};
      out->sun_family = AF_UNIX;
      // The length counts a path's terminating NUL but not an abstract name's: path "/run/x" gives
      // offsetof(sun_path) + 6 + 1, abstract "x" gives offsetof(sun_path) + 1 + 1.
      std::memcpy(out->sun_path + offset, path.data(), path.size());
      *size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                     path.size() + (abstract ? 0 : 1));
      return true;
    }
  }
  return false;
}

int Connect(uint32_t timeoutMs) {
  sockaddr_un address = {};
  socklen_t size = 0;
  const char* list = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (list == nullptr || !UnixAddress(list, &address, &size)) {
    const std::string fallback = std::string("unix:path=") + kDefaultSocket;
    UnixAddress(fallback.c_str(), &address, &size);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit = {};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  // These timeouts bound the authentication sends and the blocking one-byte reads;
  // SystemBusReceive never waits, because it passes MSG_DONTWAIT.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer give -1 with EPIPE instead of raising SIGPIPE; a partial
    // send is continued from where it stopped.
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return 0;
}

// One line of the authentication dialogue, without its CR LF.
bool ReadAuthLine(int fd, std::string* line) {
  line->clear();
  while (line->size() < kAuthLineMax) {
    char c = 0;
    // Reads one byte at a time, so nothing after the newline is taken from the socket; those bytes
    // belong to the message stream.
    const ssize_t got = recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    line->push_back(c);
  }
  return false;
}

// EXTERNAL: the bus checks our user on the socket itself; we name it as
// the hexadecimal text of its decimal number.
bool Authenticate(int fd) {
  // The D-Bus protocol begins with a single NUL byte before the first command.
  std::string request(1, '\0');
  request += "AUTH EXTERNAL ";
  static constexpr char kHex[] = "0123456789abcdef";
  // Each character of the decimal user ID becomes two hex digits of its ASCII code: user 1000 is
  // sent as 31303030.
  for (const char digit : std::to_string(getuid())) {
    request.push_back(kHex[static_cast<unsigned char>(digit) >> 4]);
    request.push_back(kHex[digit & 0xf]);
  }
  request += "\r\n";
  std::string reply;
  if (SendAll(fd, request.data(), request.size()) != 0 || !ReadAuthLine(fd, &reply)) {
    return false;
  }
  if (reply.compare(0, 3, "OK ") != 0) return false;
  static constexpr char kBegin[] = "BEGIN\r\n";
  return SendAll(fd, kBegin, sizeof kBegin - 1) == 0;
}

// Drops whole messages from the front of bus->received, or all of it while
// an overlong message is being read past.
void Deliver(SystemBus* bus, SystemBusHandler handler, void* context, bool* broken) {
  std::string& in = bus->received;
  size_t at = 0;
  // A message's size can be read only once its fixed header is buffered; fewer bytes wait for the
  // next read.
  while (in.size() - at >= DBUS_FIXED_HEADER) {
    const auto* data = reinterpret_cast<const uint8_t*>(in.data() + at);
    const uint64_t size = DbusMessageSize(data);
    // A size of 0 means the bytes cannot be framed at all, so the stream is given up.
    if (size == 0) {
      *broken = true;
      break;
    }
    if (size > SYSTEM_BUS_MESSAGE_MAX) {
      const uint64_t here = in.size() - at;
      // An overlong message is skipped by its size: with 100000 bytes announced and 4096 buffered,
      // all 4096 go and dropping becomes 95904, for SystemBusReceive to discard from later reads.
      bus->dropping = size > here ? size - here : 0;
      at = size > here ? in.size() : at + size;
      continue;
    }
    if (in.size() - at < size) break;
    DbusHeader header;
    if (DbusHeaderParse(data, size, &header) == 0) handler(context, data, size, header);
    at += size;
  }
  in.erase(0, at);
}

}  // namespace

int SystemBusOpen(SystemBus* bus, uint32_t timeoutMs) {
  SystemBusClose(bus);
  bus->fd = Connect(timeoutMs);
  if (bus->fd < 0) return -1;
  static const DbusCall kHello = {"org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus",
                                  "Hello",
                                  "",
                                  {}};
  // Hello's reply is not awaited here; it arrives through SystemBusReceive like any other message.
  if (!Authenticate(bus->fd) || SystemBusCall(bus, kHello, nullptr) != 0) {
    SystemBusClose(bus);
    return -1;
  }
  return 0;
}

int SystemBusCall(SystemBus* bus, const DbusCall& call, uint32_t* serial) {
  if (bus->fd < 0) return -1;
  std::string message;
  DbusCallEncode(&message, call, ++bus->serial);
  if (serial != nullptr) *serial = bus->serial;
  return SendAll(bus->fd, message.data(), message.size());
}

int SystemBusReceive(SystemBus* bus, SystemBusHandler handler, void* context) {
  if (bus->fd < 0) return -1;
  char chunk[kReadChunk];
  for (;;) {
    // MSG_DONTWAIT keeps this read from blocking; the loop drains the socket until EAGAIN, which
    // returns 0.
    const ssize_t got = recv(bus->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (got == 0) return -1;
    size_t skip = 0;
    if (bus->dropping > 0) {
      // The bytes still owed to an overlong message are cut from the front of this chunk: with
      // dropping 5000 and 4096 received, all 4096 go and 904 remain owed.
      skip = static_cast<size_t>(std::min<uint64_t>(bus->dropping, got));
      bus->dropping -= skip;
    }
    bus->received.append(chunk + skip, static_cast<size_t>(got) - skip);
    bool broken = false;
    Deliver(bus, handler, context, &broken);
    if (broken) return -1;
  }
}

void SystemBusClose(SystemBus* bus) {
  if (bus->fd >= 0) close(bus->fd);
  bus->fd = -1;
  bus->serial = 0;
  bus->received.clear();
  bus->dropping = 0;
}
