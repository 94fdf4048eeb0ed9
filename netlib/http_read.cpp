#include "netlib/http.h"
#include "netlib/http_internal.h"

namespace {

uint32_t Lesser(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}

// Receives up to wanted bytes, those already held first, and returns how
// many came. The connection is given up when none came because of an
// error, and also when the socket closed behind the bytes that did come, so
// that the state never claims a connection that is gone.
uint32_t ReceiveSome(RkHTTP* record, uint8_t* destination, uint32_t wanted,
                     uint32_t timeoutMs) {
  const uint32_t held = HttpInboxTake(record, destination, wanted);
  if (held == wanted) return held;
  uint32_t received = 0;
  const int result = RkSocketRecv(destination + held, &received, &record->socket,
                                  wanted - held, HttpWaitMs(record, timeoutMs));
  if (result != 0 && (held + received == 0 || record->socket.state == 0)) {
    HttpDropConnection(record);
  }
  return held + received;
}

uint32_t ReadRaw(RkHTTP* record, uint8_t* destination, uint32_t capacity,
                 uint32_t timeoutMs) {
  const auto kept =
      static_cast<uint32_t>(RkBufferTake(destination, capacity, &record->head));
  if (kept == capacity) return kept;
  return kept + ReceiveSome(record, destination + kept, capacity - kept, timeoutMs);
}

// The call that finds nothing left is the one that frees the connection.
uint32_t ReadLength(RkHTTP* record, uint8_t* destination, uint32_t capacity,
                    uint32_t timeoutMs) {
  if (record->remaining == 0) {
    record->state = RK_HTTP_IDLE;
    return 0;
  }
  const uint32_t received =
      ReceiveSome(record, destination, Lesser(capacity, record->remaining), timeoutMs);
  record->remaining -= received;
  return received;
}

uint32_t ReadChunked(RkHTTP* record, uint8_t* destination, uint32_t capacity,
                     uint32_t timeoutMs) {
  uint32_t delivered = 0;
  while (delivered < capacity) {
    if (record->remaining > 0) {
      const uint32_t received =
          ReceiveSome(record, destination + delivered,
                      Lesser(capacity - delivered, record->remaining), timeoutMs);
      if (received == 0) return delivered;
      delivered += received;
      record->remaining -= received;
    } else if (HttpReadChunkSize(record, timeoutMs) != 0) {
      HttpDropConnection(record);
      return delivered;
    } else if (record->remaining == 0) {
      record->state = RK_HTTP_IDLE;
      return delivered;
    }
  }
  return delivered;
}

}  // namespace

int RkHTTPRead(void* destination, uint32_t* delivered, RkHTTP* record, uint32_t capacity,
               uint32_t timeoutMs) {
  if (delivered != nullptr) *delivered = 0;
  if (destination == nullptr || delivered == nullptr || record == nullptr) {
    return RK_HTTP_ARGUMENT;
  }
  if (record->state != RK_HTTP_BODY) return RK_HTTP_WRONG_STATE;
  if (capacity == 0) return 0;
  auto* bytes = static_cast<uint8_t*>(destination);
  switch (record->bodyMode) {
    case RK_HTTP_RAW:
      *delivered = ReadRaw(record, bytes, capacity, timeoutMs);
      break;
    case RK_HTTP_LENGTH:
      *delivered = ReadLength(record, bytes, capacity, timeoutMs);
      break;
    case RK_HTTP_CHUNKED:
      *delivered = ReadChunked(record, bytes, capacity, timeoutMs);
      break;
    default:
      *delivered = ReceiveSome(record, bytes, capacity, timeoutMs);
      break;
  }
  return 0;
}
