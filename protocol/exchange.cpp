#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "protocol/transport.h"

int ServerExchange(const char* host, uint16_t port, const void* request,
                   uint32_t requestLength, void* reply, uint32_t replyLength,
                   int keepOpen, Connection* connection) {
  if (connection != nullptr) *connection = Connection{};
  if (request == nullptr || reply == nullptr ||
      (keepOpen != 0 && connection == nullptr)) {
    return -1;
  }
  // The host goes into a URL: text that could change what the URL names
  // is refused before anything is sent.
  if (!HostTextUsable(host)) {
    LogAt(LEVEL_PROGRESS, "- Error: Unusable server host name\n");
    return -1;
  }
  return TransportInUse().exchange(host, port, request, requestLength, reply, replyLength,
                                   keepOpen, connection);
}

int doReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen) {
  if (connection == nullptr) {
    LogAt(LEVEL_PROGRESS, "Empty connection\n");
    return -1;
  }
  const Transport* transport = TransportOf(connection->kind);
  if (transport == nullptr) {
    LogAt(LEVEL_PROGRESS, "Bad connection type received by doReadBytes\n");
    return -1;
  }
  if (connection->state == nullptr) {
    LogAt(LEVEL_PROGRESS, "Connection not vaild for doReadBytes\n");
    return -1;
  }
  return transport->readBytes(connection, buffer, count, keepOpen);
}

int ConnectionBodyLeft(const Connection* connection, uint64_t* left) {
  const Transport* transport = TransportOf(connection->kind);
  if (connection->state == nullptr || transport == nullptr) return -1;
  return transport->bodyLeft(connection, left);
}
