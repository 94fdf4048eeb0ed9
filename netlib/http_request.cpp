#include <cstring>

#include "netlib/http.h"
#include "netlib/http_internal.h"
#include "runtime/format.h"
#include "runtime/memory.h"

namespace {

// Everything of a request head but the host (twice), the path and the
// optional lines, with room to spare.
constexpr uint64_t REQUEST_FRAME = 128;
constexpr uint64_t LONGEST_REQUEST = 0x7FFFFFFF;

int ConnectRecord(RkHTTP* record) {
  const bool viaProxy = record->proxyAddress != 0 && record->proxyPort != 0;
  const int result = RkSocketConnect(
      &record->socket, viaProxy ? record->proxyAddress : record->serverAddress,
      viaProxy ? record->proxyPort : record->port, 0, 0, RK_SOCK_STREAM, 0, 0, nullptr);
  if (result != 0) return result;
  record->state = RK_HTTP_IDLE;
  record->inboxStart = record->inboxEnd = 0;
  return 0;
}

uint64_t LineLength(const char* line) {
  return line != nullptr ? std::strlen(line) : 0;
}

// Formats the request head into a new block the caller owns (a POST with a
// length line, else a GET); nothing when memory runs out. *length receives
// its length.
char* FormatRequest(const RkHTTP* record, const char* path, bool withLength,
                    uint32_t bodyLength, uint64_t* length) {
  const uint64_t hostLength = std::strlen(record->host);
  const uint64_t pathLength = std::strlen(path);
  const uint64_t proxyLength = LineLength(record->proxyAuthorization);
  const uint64_t authLength = LineLength(record->authorization);
  const uint64_t size =
      2 * hostLength + pathLength + proxyLength + authLength + REQUEST_FRAME;
  if (pathLength > LONGEST_REQUEST || size > LONGEST_REQUEST) return nullptr;
  auto* text = static_cast<char*>(MemAlloc(size, MEM_NORMAL));
  if (text == nullptr) return nullptr;

  const auto host = static_cast<int32_t>(hostLength);
  *length = FormatString(
      text, size,
      withLength ? "POST http://%.*s%.*s HTTP/1.1\r\nHost: %.*s\r\n%.*s%.*s"
                   "Connection: Keep-Alive\r\nContent-Length: %u\r\n\r\n"
                 : "GET http://%.*s%.*s HTTP/1.1\r\nHost: %.*s\r\n%.*s%.*s"
                   "Connection: Keep-Alive\r\n\r\n",
      host, record->host, static_cast<int32_t>(pathLength), path, host, record->host,
      static_cast<int32_t>(proxyLength), record->proxyAuthorization,
      static_cast<int32_t>(authLength), record->authorization, bodyLength);
  return text;
}

// Sends length bytes; on failure the connection is given up.
bool SendAll(RkHTTP* record, const void* data, uint32_t length) {
  uint32_t sent = 0;
  if (RkSocketSend(&record->socket, &sent, data, length) == 0) return true;
  HttpDropConnection(record);
  return false;
}

// The request round shared by GET and POST (the one with a body), from the
// state checks to the response head.
int Exchange(RkHTTP* record, int32_t* status, const char* path, const void* body,
             uint32_t length, bool withBody, uint32_t timeoutMs) {
  if (status != nullptr) *status = 0;
  if (record == nullptr || status == nullptr || path == nullptr) return RK_HTTP_ARGUMENT;
  if (withBody && body == nullptr && length != 0) return RK_HTTP_ARGUMENT;
  if (!HttpTextIsSafe(path, std::strlen(path))) return RK_HTTP_ARGUMENT;
  if (record->state == RK_HTTP_UNOPENED) return RK_HTTP_WRONG_STATE;
  if (record->keepAlive != 1) HttpDropConnection(record);
  if (record->state == RK_HTTP_BODY) return RK_HTTP_WRONG_STATE;
  if (record->state == RK_HTTP_OPENED && ConnectRecord(record) != 0) {
    return RK_HTTP_EXCHANGE;
  }

  uint64_t requestLength = 0;
  char* request = FormatRequest(record, path, withBody, length, &requestLength);
  if (request == nullptr) return RK_HTTP_NO_MEMORY;
  const bool sent = SendAll(record, request, static_cast<uint32_t>(requestLength));
  MemFree(request);
  if (!sent || (length > 0 && !SendAll(record, body, length))) return RK_HTTP_EXCHANGE;

  const int head = HttpReadHead(record, timeoutMs);
  if (head != 0) return head;
  *status = record->status;
  return 0;
}

}  // namespace

int RkHTTPGet(RkHTTP* record, int32_t* status, const char* path, uint32_t timeoutMs) {
  return Exchange(record, status, path, nullptr, 0, false, timeoutMs);
}

int RkHTTPPost(RkHTTP* record, int32_t* status, const char* path, const void* body,
               uint32_t length, uint32_t timeoutMs) {
  return Exchange(record, status, path, body, length, true, timeoutMs);
}
