#include <cstring>

#include "netlib/http.h"
#include "netlib/http_internal.h"

bool HttpInboxFill(RkHTTP* record, uint32_t timeoutMs) {
  if (record->inboxStart < record->inboxEnd) return true;
  uint32_t received = 0;
  RkSocketRecvSome(record->inbox, &received, &record->socket, sizeof record->inbox,
                   HttpWaitMs(record, timeoutMs));
  record->inboxStart = 0;
  record->inboxEnd = received;
  return received > 0;
}

uint32_t HttpInboxTake(RkHTTP* record, uint8_t* destination, uint32_t capacity) {
  const uint32_t held = record->inboxEnd - record->inboxStart;
  const uint32_t taken = held < capacity ? held : capacity;
  if (taken == 0) return 0;
  std::memcpy(destination, record->inbox + record->inboxStart, taken);
  record->inboxStart += taken;
  return taken;
}

bool HttpInboxTakeExactly(RkHTTP* record, uint8_t* destination, uint32_t count,
                          uint32_t timeoutMs) {
  uint32_t taken = HttpInboxTake(record, destination, count);
  while (taken < count) {
    if (!HttpInboxFill(record, timeoutMs)) return false;
    taken += HttpInboxTake(record, destination + taken, count - taken);
  }
  return true;
}
