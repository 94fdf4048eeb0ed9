#include <unistd.h>

#include "netlib/socket.h"
#include "netlib/socket_internal.h"

int SocketDrop(RkSocket* socket) {
  // Linux releases the descriptor even when close reports an error, so a
  // retry could close a descriptor that another thread has opened since.
  const int result = close(static_cast<int>(socket->handle));
  socket->state = 0;
  socket->handle = -1;
  return result == 0 ? 0 : RK_SOCKET_CLOSE;
}

int RkSocketClose(RkSocket* socket) {
  if (socket == nullptr) return RK_SOCKET_ARGUMENT;
  if (RkNetInit() != 0) {
    socket->state = 0;
    return RK_SOCKET_START;
  }
  if (socket->state == 0) return 0;
  return SocketDrop(socket);
}
