#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "netlib/socket.h"
#include "netlib/socket_internal.h"
#include "runtime/time.h"

namespace {

// The system is handed at most this much per send call.
constexpr uint32_t SEND_PORTION = 0xC000;

// The checks that send and receive share; 0 when the record can carry data.
int CheckStream(const RkSocket* socket) {
  if (socket->state != 1) return RK_SOCKET_LOST;
  // Any type but the datagram one made a stream socket.
  if (socket->type == RK_SOCK_DGRAM) return RK_SOCKET_TYPE;
  return 0;
}

// What is left of a time-out of timeoutMs that started at start, never
// negative; false when the clock cannot be read.
bool TimeLeft(timespec* left, const TimeValue& start, uint64_t timeoutMs) {
  TimeValue now{};
  if (TimeNow(&now) != 0) return false;
  const TimeValue elapsed = TimeDiff(now, start);
  int64_t seconds = static_cast<int64_t>(timeoutMs / 1000) - elapsed.seconds;
  int64_t micros = static_cast<int64_t>(timeoutMs % 1000) * 1000 -
                   static_cast<int64_t>(TimeFractionToMicroseconds(elapsed.fraction));
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  if (seconds < 0) seconds = micros = 0;
  left->tv_sec = static_cast<time_t>(seconds);
  left->tv_nsec = static_cast<long>(micros * 1000);
  return true;
}

// Interrupted counts as readable: the next read finds out, and the wait is
// resumed with what is left of the time.
enum class Readiness { kReadable, kTimedOut, kFailed };

// Readable also covers a closed or failed connection: the read then tells.
Readiness WaitReadable(int fd, const timespec& left) {
  pollfd waiting{fd, POLLIN, 0};
  const int ready = ppoll(&waiting, 1, &left, nullptr);
  if (ready > 0) return Readiness::kReadable;
  if (ready == 0) return Readiness::kTimedOut;
  return errno == EINTR ? Readiness::kReadable : Readiness::kFailed;
}

// Counts and paces count bytes just received under the socket's receive
// cap, charging its receive buffer with the first of an answer. The
// milliseconds slept.
uint64_t PaceReceived(RkSocket* socket, uint32_t count) {
  const uint64_t window = socket->windowDue != 0 ? socket->window : 0;
  socket->windowDue = 0;
  return static_cast<uint64_t>(RkRateCapSpend(socket->receiveCap, count, window)) /
         1000000;
}

// Receives into bytes until at least atLeast of wanted bytes are there;
// the time-out counts for the whole call, less the time slept for the cap.
int Receive(uint8_t* bytes, uint32_t* received, RkSocket* socket, uint32_t wanted,
            uint32_t atLeast, uint32_t timeoutMs) {
  *received = 0;
  if (const int unusable = CheckStream(socket); unusable != 0) return unusable;
  TimeValue start{};
  if (TimeNow(&start) != 0) return RK_SOCKET_TIMEOUT;
  uint64_t allowedMs = timeoutMs;
  const int fd = static_cast<int>(socket->handle);
  while (*received < atLeast) {
    // Bytes already waiting are taken without a readiness wait: the wait
    // would return at once, and skipping it halves the system calls of a
    // bulk download. The socket itself stays blocking.
    const uint32_t portion = RkRateCapPortion(socket->receiveCap, wanted - *received);
    const ssize_t got = recv(fd, bytes + *received, portion, MSG_DONTWAIT);
    if (got > 0) {
      *received += static_cast<uint32_t>(got);
      allowedMs += PaceReceived(socket, static_cast<uint32_t>(got));
      continue;
    }
    if (got == 0) {
      SocketDrop(socket);
      return RK_SOCKET_LOST;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      SocketDrop(socket);
      return RK_SOCKET_SYSTEM;
    }
    timespec left{};
    if (!TimeLeft(&left, start, allowedMs)) return RK_SOCKET_TIMEOUT;
    const Readiness ready = WaitReadable(fd, left);
    if (ready == Readiness::kTimedOut) return RK_SOCKET_TIMEOUT;
    if (ready == Readiness::kFailed) {
      SocketDrop(socket);
      return RK_SOCKET_SYSTEM;
    }
  }
  return 0;
}

}  // namespace

int RkSocketSend(RkSocket* socket, uint32_t* sent, const void* data, uint32_t length) {
  if (sent != nullptr) *sent = 0;
  if (socket == nullptr || sent == nullptr || data == nullptr || length == 0) {
    return RK_SOCKET_ARGUMENT;
  }
  if (const int unusable = CheckStream(socket); unusable != 0) return unusable;

  const auto* bytes = static_cast<const uint8_t*>(data);
  // Whatever comes back answers this: it may fill the receive buffer.
  socket->windowDue = socket->window != 0 ? 1 : 0;
  while (*sent < length) {
    const uint32_t portion = RkRateCapPortion(
        socket->sendCap, length - *sent < SEND_PORTION ? length - *sent : SEND_PORTION);
    const ssize_t accepted =
        send(static_cast<int>(socket->handle), bytes + *sent, portion, MSG_NOSIGNAL);
    if (accepted < 0 && errno == EINTR) continue;
    if (accepted <= 0) {
      SocketDrop(socket);
      return RK_SOCKET_LOST;
    }
    *sent += static_cast<uint32_t>(accepted);
    RkRateCapSpend(socket->sendCap, static_cast<uint64_t>(accepted), 0);
  }
  return 0;
}

int RkSocketRecv(void* destination, uint32_t* received, RkSocket* socket, uint32_t wanted,
                 uint32_t timeoutMs) {
  if (received != nullptr) *received = 0;
  if (destination == nullptr || received == nullptr || socket == nullptr || wanted == 0) {
    return RK_SOCKET_ARGUMENT;
  }
  return Receive(static_cast<uint8_t*>(destination), received, socket, wanted, wanted,
                 timeoutMs);
}

int RkSocketRecvSome(void* destination, uint32_t* received, RkSocket* socket,
                     uint32_t capacity, uint32_t timeoutMs) {
  if (received != nullptr) *received = 0;
  if (destination == nullptr || received == nullptr || socket == nullptr ||
      capacity == 0) {
    return RK_SOCKET_ARGUMENT;
  }
  return Receive(static_cast<uint8_t*>(destination), received, socket, capacity, 1,
                 timeoutMs);
}
