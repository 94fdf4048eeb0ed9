#include <cstdio>

#include "config/settings.h"
#include "cores/core_download.h"
#include "cores/fetch_internal.h"
#include "netlib/http.h"
#include "output/log.h"

namespace {

constexpr uint32_t kTimeoutMs = 1800000;

// Proxy credentials go to the HTTP client only when set, so that an empty
// field never becomes an empty login.
const char* TextOrNothing(const char* text) {
  return text[0] != '\0' ? text : nullptr;
}

// Whether the body ended as its server meant after a read that came short.
// The HTTP client shows a time-out (more may follow) and a connection lost
// in the middle of a sized or chunked body as short reads too; those are
// failures.
bool BodyComplete(const RkHTTP& record) {
  switch (record.bodyMode) {
    case RK_HTTP_LENGTH:
      return record.remaining == 0;
    case RK_HTTP_CHUNKED:
      return record.state == RK_HTTP_IDLE;
    default:  // the body runs until the server closes
      return record.state != RK_HTTP_BODY;
  }
}

// Blocks until one comes short: a full block always asks for the next.
int ReceiveBody(RkHTTP* record, FileHandle* file) {
  uint8_t block[CORE_TRANSFER_BLOCK];
  uint64_t total = 0;
  for (;;) {
    uint32_t got = 0;
    if (RkHTTPRead(block, &got, record, sizeof block, kTimeoutMs) != 0 ||
        (got < sizeof block && !BodyComplete(*record))) {
      if (LogLevelOn(3)) LogPrintf("Network Receive Timeout\n");
      return -1;
    }
    if (!WriteBlock(file, block, got)) return -1;
    total += got;
    ReportDownloaded(total);
    if (got < sizeof block) return 0;
  }
}

}  // namespace

int FetchLibrary(const char* host, const char* path, FileHandle* file) {
  char url[128];
  std::snprintf(url, sizeof url, "http://%.100s/", host);
  const uint32_t proxy = Settings.proxyPort != 0 ? Settings.proxyAddress : 0;
  RkHTTP record{};
  if (RkHTTPOpen(&record, url, proxy, Settings.proxyPort,
                 TextOrNothing(Settings.proxyUserName),
                 TextOrNothing(Settings.proxyPassword), nullptr, nullptr) != 0) {
    if (LogLevelOn(3)) LogPrintf("Could not download '%s'\n", host);
    return -1;
  }
  int32_t status = 0;
  int result = -1;
  if (RkHTTPGet(&record, &status, path, kTimeoutMs) != 0 || status != 200) {
    if (LogLevelOn(3)) {
      LogPrintf("- Error: HTTP GET returned error code %d\n", static_cast<int>(status));
    }
  } else {
    result = ReceiveBody(&record, file);
  }
  RkHTTPClose(&record);
  return result;
}
