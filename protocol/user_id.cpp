/*
 * Asks assignment server 0 for a new user ID and, only if that exchange fails, asks server 1.
 * After a successful exchange, WorkServerPort is set to the port it reports, and the ID is read
 * big-endian from the start of the reply. A null userId or two failures give -1.
 */
#include <cstring>

#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/bytes.h"

int RequestUserId(uint64_t* userId) {
  if (userId == nullptr) return -1;
  LogAt(LEVEL_VERBOSE, "- Getting ID from AS: \n");
  uint8_t request[USER_ID_REQUEST_SIZE] = {};
  FillRequestIdentity(request, PACKET_USER_ID_REQUEST);
  ConnectPrompt();

  uint8_t reply[USER_ID_REPLY_SIZE] = {};
  uint16_t port = 0;
  if (AssignmentExchange(0, request, reply, sizeof reply, &port) != 0) {
    LogAt(LEVEL_PROGRESS, "+ Could not connect to Primary Assignment Server for ID\n");
    if (AssignmentExchange(1, request, reply, sizeof reply, &port) != 0) {
      LogAt(LEVEL_PROGRESS,
            "+ Could not connect to Secondary Assignment Server for ID\n");
      return -1;
    }
  }
  WorkServerPort = port;
  LoadBE64(userId, reply);
  return 0;
}
