/*
 * Downloads a file over the system's own HTTP request. The host's optional ":port" is split off
 * and a GET is sent. The body is then copied block by block into the open file until a read
 * delivers nothing, with the running total reported after each block. A failed request, read or
 * write gives -1.
 */
#include <cstring>

#include "cores/core_download.h"
#include "cores/fetch_internal.h"
#include "output/log.h"
#include "protocol/protocol.h"

namespace {

constexpr uint16_t kDefaultPort = 80;
constexpr size_t kHostLimit = 139;

// Splits "name:port" in host (cut at the colon); a port of 0, above 65,535
// or without digits is replaced by 80 with a message.
uint16_t TakePort(char* host) {
  char* colon = std::strchr(host, ':');
  if (colon == nullptr) return kDefaultPort;
  *colon = '\0';
  uint32_t port = 0;
  // The loop stops once port passes 65,535, so it cannot overflow. Digits end at the first
  // non-digit, so "81x" gives 81, and "abc" gives 0, which falls back to 80.
  for (const char* digit = colon + 1; *digit >= '0' && *digit <= '9' && port <= 65535;
       ++digit) {
    port = port * 10 + static_cast<uint32_t>(*digit - '0');
  }
  if (port == 0 || port > 65535) {
    if (LogLevelOn(3)) {
      LogPrintf("Bad server port specified for download. Using default\n");
    }
    return kDefaultPort;
  }
  return static_cast<uint16_t>(port);
}

// Reads until the body ends (a read that delivers nothing).
int ReceiveBody(Connection* connection, FileHandle* file) {
  uint8_t block[CORE_TRANSFER_BLOCK];
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    if (SystemRead(connection, block, sizeof block, &got) != 0) return -1;
    if (got == 0) return 0;
    if (!WriteBlock(file, block, got)) {
      if (LogLevelOn(3)) LogPrintf("Couldn't write core data to disk. Disk full?\n");
      return -1;
    }
    total += got;
    ReportDownloaded(total);
  }
}

}  // namespace

int FetchSystem(const char* host, const char* path, FileHandle* file) {
  // Zeroed and filled with at most 139 characters, so the copy always ends in a zero, even for a
  // longer host.
  char name[kHostLimit + 1] = {};
  std::strncpy(name, host, kHostLimit);
  const uint16_t port = TakePort(name);
  Connection connection{};
  if (SystemRequest("GET", name, port, path, nullptr, 0, &connection) != 0) {
    if (LogLevelOn(3)) LogPrintf("Couldn't download %s\n", host);
    return -1;
  }
  const int result = ReceiveBody(&connection, file);
  doReadBytes(&connection, nullptr, 0, 0);
  return result;
}
