/*
 * Sends one request and reads its reply through the system transport when
 * Settings.useSystemSettings is set, otherwise through the library transport. Later reads and
 * body-length queries on a kept connection go to whichever transport its kind names. A kept
 * exchange needs a Connection to hold the open state.
 */
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "protocol/system_conversation.h"

int ServerExchange(const char* host, uint16_t port, const void* request,
                   uint32_t requestLength, void* reply, uint32_t replyLength,
                   int keepOpen, Connection* connection) {
  // Cleared before any check, so a call refused here still leaves the caller's connection empty.
  if (connection != nullptr) *connection = Connection{};
  if (request == nullptr || reply == nullptr ||
      (keepOpen != 0 && connection == nullptr)) {
    return -1;
  }
  // The host goes into a URL: text that could change what the URL names
  // is refused before anything is sent.
  if (!HostTextUsable(host)) {
    if (LogLevelOn(LEVEL_PROGRESS)) LogPrintf("- Error: Unusable server host name\n");
    return -1;
  }
  if (Settings.useSystemSettings) {
    return SystemExchange(host, port, request, requestLength, reply, replyLength,
                          keepOpen, connection);
  }
  return LibraryExchange(host, port, request, requestLength, reply, replyLength, keepOpen,
                         connection);
}

int doReadBytes(Connection* connection, void* buffer, uint32_t count, int keepOpen) {
  if (connection == nullptr) {
    if (LogLevelOn(LEVEL_PROGRESS)) LogPrintf("Empty connection\n");
    return -1;
  }
  // The kind is checked before the state, so a stray kind is reported even when its state is set.
  if (connection->kind != CONNECTION_LIBRARY && connection->kind != CONNECTION_SYSTEM) {
    if (LogLevelOn(LEVEL_PROGRESS)) {
      LogPrintf("Bad connection type received by doReadBytes\n");
    }
    return -1;
  }
  if (connection->state == nullptr) {
    if (LogLevelOn(LEVEL_PROGRESS)) LogPrintf("Connection not vaild for doReadBytes\n");
    return -1;
  }
  if (connection->kind == CONNECTION_LIBRARY) {
    return LibraryReadBytes(connection, buffer, count, keepOpen);
  }
  return SystemReadBytes(connection, buffer, count, keepOpen);
}

int ConnectionBodyLeft(const Connection* connection, uint64_t* left) {
  if (connection->state == nullptr) return -1;
  if (connection->kind == CONNECTION_SYSTEM) {
    return SystemConversationBodyLeft(
        static_cast<const SystemConversation*>(connection->state), left);
  }
  const auto* record = static_cast<const RkHTTP*>(connection->state);
  // The cast comes before the kind check, but record is read only for CONNECTION_LIBRARY, since ||
  // stops at the first true test. Only a body with a declared length that is still being read has
  // a known remainder.
  if (connection->kind != CONNECTION_LIBRARY || record->state != RK_HTTP_BODY ||
      record->bodyMode != RK_HTTP_LENGTH) {
    return -1;
  }
  *left = record->remaining;
  return 0;
}
