#include <cstring>

#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/printable.h"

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
  for (const char* digit = colon + 1; *digit >= '0' && *digit <= '9' && port <= 65535;
       ++digit) {
    port = port * 10 + static_cast<uint32_t>(*digit - '0');
  }
  if (port == 0 || port > 65535) {
    LogAt(LEVEL_PROGRESS, "Bad server port specified for download. Using default\n");
    return kDefaultPort;
  }
  return static_cast<uint16_t>(port);
}

// Reads until the body ends (a read that delivers nothing). libcurl fails a
// sized or chunked body that breaks off, but a body that runs until the
// server closes ends cleanly however early it closes: wherever no length was
// announced (chunked bodies too, harmlessly), the sink must find it whole.
int ReceiveBody(Connection* connection, uint32_t stallMs, DownloadSink* sink) {
  uint8_t block[DOWNLOAD_BLOCK];
  for (;;) {
    // A body still coming when the deadline has passed fails, without a
    // message of its own: the sink words that.
    if (sink->Overdue()) return -1;
    uint32_t got = 0;
    const SystemWaits waits = {stallMs, sink->Deadline()};
    if (SystemReadWithin(connection, block, sizeof block, &got, waits) != 0) return -1;
    if (got == 0) {
      uint64_t left = 0;
      const bool announced = ConnectionBodyLeft(connection, &left) == 0;
      return announced || sink->Whole(nullptr, 0) ? 0 : -1;
    }
    const DownloadSink::Take taken = sink->Block(block, got);
    if (taken == DownloadSink::Take::kWriteFailed)
      LogAt(LEVEL_PROGRESS, "Couldn't write core data to disk. Disk full?\n");
    if (taken != DownloadSink::Take::kTaken) return -1;
  }
}

}  // namespace

int SystemDownload(const char* host, const char* path, uint32_t stallMs,
                   DownloadSink* sink) {
  char name[kHostLimit + 1] = {};
  std::strncpy(name, host, kHostLimit);
  const uint16_t port = TakePort(name);
  Connection connection{};
  const SystemWaits waits = {stallMs, sink->Deadline()};
  if (SystemRequestWithin("GET", name, port, path, nullptr, 0, waits, &connection) != 0) {
    LogAt(LEVEL_PROGRESS, "Couldn't download %s\n", Printable<kHostLimit>(host).text());
    return -1;
  }
  const int result = ReceiveBody(&connection, stallMs, sink);
  doReadBytes(&connection, nullptr, 0, 0);
  return result;
}
