/*
 * Runs the client side of a SOCKS 4 or SOCKS 5 handshake on a record already connected to the
 * proxy. Each message goes out through RkSocketSend and each fixed-length reply comes back through
 * RkSocketRecv. SocksNegotiate picks SOCKS 4 when the password is empty and SOCKS 5 otherwise.
 * Every failing step goes through Refuse, which closes the record and returns RK_SOCKET_LOST,
 * RK_SOCKET_CREDENTIALS or RK_SOCKET_FAILED.
 */
#include <cstring>

#include "netlib/socket.h"
#include "netlib/socket_internal.h"
#include "runtime/bytes.h"

namespace {

// 120,000 ms, two minutes, and it applies to each reply on its own, not to the whole handshake.
constexpr uint32_t SOCKS_REPLY_TIMEOUT_MS = 120000;

constexpr uint8_t SOCKS4_GRANTED = 0x5A;
constexpr uint8_t SOCKS4_NO_IDENT = 0x5C;
constexpr uint8_t SOCKS4_IDENT_MISMATCH = 0x5D;
constexpr uint8_t SOCKS5_NO_AUTHENTICATION = 0x00;
constexpr uint8_t SOCKS5_USER_PASSWORD = 0x02;

// Closes the record (when a failed send or receive has not already) and
// hands back code.
int Refuse(RkSocket* socket, int code) {
  // A reply that times out leaves the record connected (state 1), so it must be closed here. A
  // lost connection has already set state 0.
  if (socket->state != 0) SocketDrop(socket);
  return code;
}

bool Send(RkSocket* socket, const uint8_t* message, uint32_t length) {
  uint32_t sent = 0;
  // RkSocketSend loops until every byte is accepted or the connection is lost, so the sent count
  // is not needed.
  return RkSocketSend(socket, &sent, message, length) == 0;
}

// Reads exactly length reply bytes; a time-out counts as a missing reply.
bool Receive(RkSocket* socket, uint8_t* reply, uint32_t length) {
  uint32_t received = 0;
  // A reply that is shorter and then closed fails as RK_SOCKET_LOST rather than being read as a
  // partial answer.
  return RkSocketRecv(reply, &received, socket, length, SOCKS_REPLY_TIMEOUT_MS) == 0;
}

int Socks4Connect(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                  const char* user) {
  const uint32_t userLength = static_cast<uint32_t>(std::strlen(user));
  // Version 4, command 1 (connect), the port in big-endian order at byte 2, the address at byte 4,
  // then the user id at byte 8.
  uint8_t request[8 + RK_SOCKS_CREDENTIALS_SIZE] = {0x04, 0x01};
  StoreBE16(request + 2, &remotePort);
  StoreBE32(request + 4, &remoteAddress);
  std::memcpy(request + 8, user, userLength + 1);
  // userLength + 9 counts the 8-byte head, the id and its terminating zero. "user" gives 13 bytes;
  // an empty id gives 9.
  if (!Send(socket, request, userLength + 9)) return Refuse(socket, RK_SOCKET_LOST);

  uint8_t reply[8];
  if (!Receive(socket, reply, sizeof reply)) return Refuse(socket, RK_SOCKET_LOST);
  // Only the status byte is examined; the other seven bytes of the reply are read and ignored.
  if (reply[1] == SOCKS4_GRANTED) return 0;
  if (reply[1] == SOCKS4_NO_IDENT || reply[1] == SOCKS4_IDENT_MISMATCH) {
    return Refuse(socket, RK_SOCKET_CREDENTIALS);
  }
  return Refuse(socket, RK_SOCKET_FAILED);
}

int Socks5Authenticate(RkSocket* socket, const char* user, const char* password) {
  // The lengths fit one byte because the header limits each text to 63 bytes.
  const uint8_t userLength = static_cast<uint8_t>(std::strlen(user));
  const uint8_t passwordLength = static_cast<uint8_t>(std::strlen(password));
  uint8_t message[3 + 2 * RK_SOCKS_CREDENTIALS_SIZE] = {0x01, userLength};
  std::memcpy(message + 2, user, userLength);
  message[2 + userLength] = passwordLength;
  std::memcpy(message + 3 + userLength, password, passwordLength);
  // Version 1, user length, user, password length, password. "user" and "secret" give 3 + 4 + 6 =
  // 13 bytes.
  if (!Send(socket, message, 3u + userLength + passwordLength)) {
    return Refuse(socket, RK_SOCKET_LOST);
  }
  uint8_t reply[2];
  if (!Receive(socket, reply, sizeof reply)) return Refuse(socket, RK_SOCKET_LOST);
  return reply[1] == 0 ? 0 : Refuse(socket, RK_SOCKET_CREDENTIALS);
}

int Socks5Connect(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                  const char* user, const char* password) {
  // Only the user name and password method is offered, yet a proxy that picks no authentication is
  // accepted below.
  const uint8_t greeting[] = {0x05, 0x01, SOCKS5_USER_PASSWORD};
  if (!Send(socket, greeting, sizeof greeting)) return Refuse(socket, RK_SOCKET_LOST);
  uint8_t method[2];
  if (!Receive(socket, method, sizeof method)) return Refuse(socket, RK_SOCKET_LOST);
  if (method[1] == SOCKS5_USER_PASSWORD) {
    const int accepted = Socks5Authenticate(socket, user, password);
    if (accepted != 0) return accepted;
  } else if (method[1] != SOCKS5_NO_AUTHENTICATION) {
    // 0xFF among them: the proxy accepts no method that we offer.
    return Refuse(socket, RK_SOCKET_CREDENTIALS);
  }

  // Version 5, connect, a reserved zero, address type 1 (IPv4), then the address and port in
  // big-endian order.
  uint8_t request[10] = {0x05, 0x01, 0x00, 0x01};
  StoreBE32(request + 4, &remoteAddress);
  StoreBE16(request + 8, &remotePort);
  if (!Send(socket, request, sizeof request)) return Refuse(socket, RK_SOCKET_LOST);
  uint8_t reply[10];
  // The reply is read as exactly 10 bytes, the size of a reply that carries an IPv4 bound address.
  if (!Receive(socket, reply, sizeof reply)) return Refuse(socket, RK_SOCKET_LOST);
  return reply[1] == 0 ? 0 : Refuse(socket, RK_SOCKET_FAILED);
}

}  // namespace

int SocksNegotiate(RkSocket* socket, uint32_t remoteAddress, uint16_t remotePort,
                   const char* user, const char* password) {
  // An empty password selects SOCKS 4 with the user name as its id; the user name itself may be
  // empty.
  if (password[0] == '\0') return Socks4Connect(socket, remoteAddress, remotePort, user);
  return Socks5Connect(socket, remoteAddress, remotePort, user, password);
}
