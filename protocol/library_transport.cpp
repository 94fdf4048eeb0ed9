#include <cstdio>
#include <cstring>

#include "facts/settings.h"
#include "output/log.h"
#include "protocol/network_limits.h"
#include "protocol/protocol_internal.h"
#include "runtime/memory.h"

namespace {

// Only given to the HTTP client when set, so that an empty field never
// becomes an empty login.
const char* TextOrNothing(const char* text) {
  return text[0] != '\0' ? text : nullptr;
}

int OpenRecord(RkHTTP* record, const char* host, uint16_t port) {
  char url[160];
  std::snprintf(url, sizeof url, "http://%.128s:%u/", host, unsigned{port});
  LogAt(LEVEL_CONNECT, "Connecting to %s\n", url);
  if (LibraryOpen(record, url) != 0) {
    LogAt(LEVEL_CONNECT, "- Could not RkHTTPOpen\n");
    return -1;
  }
  return 0;
}

int Post(RkHTTP* record, const void* request, uint32_t requestLength) {
  int32_t status = 0;
  const int sent =
      RkHTTPPost(record, &status, "/", request, requestLength, TRANSPORT_TIMEOUT_MS);
  // A status of 100 counts as success as well as 200.
  if (sent == 0 && (status == 200 || status == 100)) return 0;
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("- Couldn't send HTTP request to server\n");
    if (status != 0) LogPrintf("  (Got status %u)\n", static_cast<unsigned>(status));
  }
  return -1;
}

// Moves the open record into storage the Connection owns.
int HandOver(RkHTTP* record, Connection* connection) {
  auto* owned = static_cast<RkHTTP*>(MemAlloc(sizeof(RkHTTP), MEM_NORMAL));
  if (owned == nullptr) return -1;
  std::memcpy(owned, record, sizeof(RkHTTP));
  *record = RkHTTP{};
  connection->kind = CONNECTION_LIBRARY;
  connection->state = owned;
  return 0;
}

}  // namespace

int LibraryOpen(RkHTTP* record, const char* url) {
  // The proxy address goes to the library only when a proxy port is set; otherwise both are 0.
  const uint32_t proxy = Settings.proxyPort != 0 ? Settings.proxyAddress : 0;
  const int opened = RkHTTPOpen(record, url, proxy, Settings.proxyPort,
                                TextOrNothing(Settings.proxyUserName),
                                TextOrNothing(Settings.proxyPassword), nullptr, nullptr);
  if (opened != 0) return opened;
  // Every byte through this record is paced and counted by the shared caps, which the daily limit
  // reads.
  record->socket.receiveCap = &DownloadCap;
  record->socket.sendCap = &UploadCap;
  return 0;
}

int CliHTTPRecv(void* buffer, uint32_t* received, RkHTTP* record, uint32_t length,
                uint32_t timeout) {
  *received = 0;
  uint8_t first[2] = {};
  uint32_t got = 0;
  if (RkHTTPRead(first, &got, record, sizeof first, timeout) != 0) return -1;
  if (LogLevelOn(LEVEL_WIRE)) {
    uint16_t word;
    std::memcpy(&word, first, sizeof word);
    LogPrintf("Initial: %04X; ", unsigned{word});
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  // When the prefix arrives, both bytes are dropped and the whole reply is read again from the
  // start of buffer.
  if (got == 2 && std::memcmp(first, REPLY_PREFIX, 2) == 0) {
    if (LogLevelOn(LEVEL_WIRE)) {
      uint16_t word;
      std::memcpy(&word, first, sizeof word);
      LogPrintf("CliHTTPRecv: Got seq (%04X), ignoring\n", unsigned{word});
    }
    return RkHTTPRead(bytes, received, record, length, timeout) == 0 ? 0 : -1;
  }
  // No prefix: these bytes already belong to the reply.
  const uint32_t kept = got < length ? got : length;
  std::memcpy(bytes, first, kept);
  *received = kept;
  if (got < 2 || length <= 2) return 0;
  uint32_t rest = 0;
  if (RkHTTPRead(bytes + 2, &rest, record, length - 2, timeout) != 0) return -1;
  *received += rest;
  return 0;
}

int LibraryExchange(const char* host, uint16_t port, const void* request,
                    uint32_t requestLength, void* reply, uint32_t replyLength,
                    int keepOpen, Connection* connection) {
  RkHTTP record{};
  if (OpenRecord(&record, host, port) != 0) return -1;
  uint32_t received = 0;
  // A short reply counts as a failure, and so does a failed hand-over; each failure closes the
  // record.
  if (Post(&record, request, requestLength) != 0 ||
      CliHTTPRecv(reply, &received, &record, replyLength, TRANSPORT_TIMEOUT_MS) != 0 ||
      received < replyLength || (keepOpen != 0 && HandOver(&record, connection) != 0)) {
    RkHTTPClose(&record);
    return -1;
  }
  if (keepOpen == 0) RkHTTPClose(&record);
  return 0;
}

int LibraryReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen) {
  auto* record = static_cast<RkHTTP*>(connection->state);
  uint32_t delivered = 0;
  int result = 0;
  if (count > 0) {
    const int read = RkHTTPRead(buffer, &delivered, record, count, TRANSPORT_TIMEOUT_MS);
    // A partial read counts as a failure.
    result = read == 0 && delivered == count ? 0 : -1;
  }
  // The record is closed, freed and the Connection cleared even after a failed read.
  if (keepOpen == 0) {
    RkHTTPClose(record);
    MemFree(record);
    *connection = Connection{};
  }
  return result;
}

int LibraryBodyLeft(const Connection* connection, uint64_t* left) {
  const auto* record = static_cast<const RkHTTP*>(connection->state);
  // Only a body of known length has a count of bytes left.
  if (record->state != RK_HTTP_BODY || record->bodyMode != RK_HTTP_LENGTH) return -1;
  *left = record->remaining;
  return 0;
}
