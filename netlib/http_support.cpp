#include <chrono>

#include "netlib/http.h"
#include "netlib/http_internal.h"

void HttpDropConnection(RkHTTP* record) {
  RkSocketClose(&record->socket);
  record->state = RK_HTTP_OPENED;
  // Whatever the old connection delivered belongs to no later response.
  record->inboxStart = record->inboxEnd = 0;
}

// Control characters and blanks would end the request line or a header early
// and let the rest of the text pass as further lines of its own.
bool HttpTextIsSafe(const char* text, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return true;
}

uint32_t HttpWaitMs(const RkHTTP* record, uint32_t timeoutMs) {
  if (record->deadlineMs == 0) return timeoutMs;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const auto nowMs = static_cast<uint64_t>(now.count());
  if (nowMs >= record->deadlineMs) return 0;
  const uint64_t left = record->deadlineMs - nowMs;
  return left < timeoutMs ? static_cast<uint32_t>(left) : timeoutMs;
}
