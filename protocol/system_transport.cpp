/*
 * Adapts a SystemConversation to the Connection calls used by the protocol layer.
 * SystemRequestWithin checks the request, opens the conversation and stores it in
 * connection->state under CONNECTION_SYSTEM; the read, exchange and body-left calls later cast
 * that state back. The conversation only reports where an open stopped, so the log messages are
 * written here. SystemRequest and SystemRead have no deadline and are bounded only by
 * TRANSPORT_TIMEOUT_MS without progress, while the Within forms take the caller's waits.
 */
#include <cstring>

#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "protocol/system_conversation.h"

namespace {

// Nothing is printed below LEVEL_PROGRESS, and kNone prints nothing.
void ReportOpenFailure(SystemOpenFailure failure) {
  if (!LogLevelOn(LEVEL_PROGRESS)) return;
  switch (failure) {
    case SystemOpenFailure::kSession:
      LogPrintf("Error: Couldn't open Internet handle\n");
      break;
    case SystemOpenFailure::kConnect:
      LogPrintf("Error: Couldn't connect on opened Internet handle\n");
      break;
    case SystemOpenFailure::kRequest:
      LogPrintf("Error: Couldn't open Http request on opened Internet handle\n");
      break;
    case SystemOpenFailure::kSend:
      LogPrintf("Couldn't send HTTP request to server (wininet)\n");
      break;
    case SystemOpenFailure::kStatusRead:
      LogPrintf("Couldn't get query status for request (buffer size %u needed)\n",
                static_cast<unsigned>(sizeof(uint32_t)));
      break;
    case SystemOpenFailure::kNone:
      break;
  }
}

// Text from a server may end up in the path; anything that could end the
// request line or start another is refused.
bool PathUsable(const char* path) {
  // Any control byte, space or DEL fails the check: "/a b" is refused at its space, as a CR or LF
  // would be.
  for (const char* c = path; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return true;
}

// How every exchange waits: TRANSPORT_TIMEOUT_MS without progress.
constexpr SystemWaits kExchangeWaits = {TRANSPORT_TIMEOUT_MS,
                                        std::chrono::steady_clock::time_point::max()};

}  // namespace

int SystemRequest(const char* verb, const char* host, uint16_t port, const char* path,
                  const void* body, uint32_t length, Connection* connection) {
  return SystemRequestWithin(verb, host, port, path, body, length, kExchangeWaits,
                             connection);
}

int SystemRead(Connection* connection, void* buffer, uint32_t capacity,
               uint32_t* delivered) {
  return SystemReadWithin(connection, buffer, capacity, delivered, kExchangeWaits);
}

int SystemRequestWithin(const char* verb, const char* host, uint16_t port,
                        const char* path, const void* body, uint32_t length,
                        const SystemWaits& waits, Connection* connection) {
  if (connection == nullptr) return -1;
  *connection = Connection{};
  // Only GET and POST pass, because the conversation sends any verb other than GET as a POST with
  // a body.
  const bool knownVerb = verb != nullptr && (std::strcmp(verb, "GET") == 0 ||
                                             std::strcmp(verb, "POST") == 0);
  // The path goes straight after host:port in the URL, so it must begin with '/'. A positive
  // length needs a body to copy from.
  if (!knownVerb || path == nullptr || path[0] != '/' || !PathUsable(path) ||
      (length > 0 && body == nullptr)) {
    ReportOpenFailure(SystemOpenFailure::kRequest);
    return -1;
  }
  if (!HostTextUsable(host)) {
    ReportOpenFailure(SystemOpenFailure::kConnect);
    return -1;
  }
  int32_t status = 0;
  SystemOpenFailure failure = SystemOpenFailure::kNone;
  SystemConversation* conversation = SystemConversationBegin(
      verb, host, port, path, body, length, waits, &status, &failure);
  if (conversation == nullptr) {
    ReportOpenFailure(failure);
    return -1;
  }
  // Only 200 and 100 are accepted. Any other status ends the conversation here, so the caller
  // never holds a connection for it.
  if (status != 200 && status != 100) {
    LogAt(LEVEL_PROGRESS, "Error: Got status code %u from server\n",
          static_cast<unsigned>(status));
    SystemConversationEnd(conversation);
    return -1;
  }
  connection->kind = CONNECTION_SYSTEM;
  connection->state = conversation;
  return 0;
}

int SystemReadWithin(Connection* connection, void* buffer, uint32_t capacity,
                     uint32_t* delivered, const SystemWaits& waits) {
  // Cleared before the checks, so a failed call still reports 0 bytes. A zero capacity may come
  // with no buffer.
  if (delivered != nullptr) *delivered = 0;
  if (connection == nullptr || connection->kind != CONNECTION_SYSTEM ||
      connection->state == nullptr || delivered == nullptr ||
      (capacity > 0 && buffer == nullptr)) {
    return -1;
  }
  return SystemConversationRead(static_cast<SystemConversation*>(connection->state),
                                buffer, capacity, delivered, waits);
}

int SystemReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t filled = 0;
  int result = 0;
  // Reads repeat until count bytes have arrived. A read that delivers nothing means the body ended
  // short, which fails. A count of 0 succeeds at once.
  while (filled < count) {
    uint32_t delivered = 0;
    if (SystemRead(connection, bytes + filled, count - filled, &delivered) != 0 ||
        delivered == 0) {
      result = -1;
      break;
    }
    filled += delivered;
  }
  // With keepOpen 0 the conversation ends whether the reads succeeded or not, and the Connection
  // is reset so that no stale state remains.
  if (keepOpen == 0) {
    SystemConversationEnd(static_cast<SystemConversation*>(connection->state));
    *connection = Connection{};
  }
  return result;
}

int SystemExchange(const char* host, uint16_t port, const void* request,
                   uint32_t requestLength, void* reply, uint32_t replyLength,
                   int keepOpen, Connection* connection) {
  Connection open{};
  if (SystemRequest("POST", host, port, "/", request, requestLength, &open) != 0) {
    return -1;
  }
  auto* bytes = static_cast<uint8_t*>(reply);
  // The first two bytes are read with the connection kept open, so they can be compared with
  // REPLY_PREFIX before deciding where the reply starts.
  uint8_t first[2] = {};
  if (doReadBytes(&open, first, sizeof first, 1) != 0) {
    doReadBytes(&open, nullptr, 0, 0);
    return -1;
  }
  uint32_t offset = 0;
  if (std::memcmp(first, REPLY_PREFIX, sizeof first) != 0) {
    // No prefix: these bytes already belong to the reply.
    std::memcpy(bytes, first, replyLength < 2 ? replyLength : 2);
    offset = 2;
  }
  // When the prefix matched, offset stays 0 and the whole reply follows it. Otherwise, replyLength
  // 10 gives offset 2 and 8 bytes still to read.
  const uint32_t rest = replyLength > offset ? replyLength - offset : 0;
  if (doReadBytes(&open, bytes + offset, rest, keepOpen) != 0) {
    // With keepOpen 0 the failed read has already ended the conversation. Otherwise it is closed
    // here by a read of nothing with keepOpen 0.
    if (keepOpen != 0) doReadBytes(&open, nullptr, 0, 0);
    return -1;
  }
  if (keepOpen != 0) *connection = open;
  return 0;
}

// Expects a system connection whose state is present, since no check is made here.
int SystemBodyLeft(const Connection* connection, uint64_t* left) {
  return SystemConversationBodyLeft(
      static_cast<const SystemConversation*>(connection->state), left);
}
