#include <cstdio>

#include "cores/core_download.h"
#include "cores/fetch_internal.h"
#include "facts/settings.h"
#include "netlib/http.h"
#include "output/log.h"

namespace {

// Proxy credentials go to the HTTP client only when set, so that an empty
// field never becomes an empty login.
const char* TextOrNothing(const char* text) {
  return text[0] != '\0' ? text : nullptr;
}

// Whether the body ended as its server meant after a read that came short.
// The HTTP client shows a time-out and a lost connection as short reads too;
// in the middle of a sized or chunked body those are failures. A body that
// runs until the server closes has no end of its own: a time-out with
// nothing come, a close and a lost connection all leave the record without
// its connection, so there only the bundle's header can tell whether all of
// it came.
bool BodyComplete(const RkHTTP& record, const BundleIntake& intake, const uint8_t* last,
                  uint32_t count) {
  switch (record.bodyMode) {
    case RK_HTTP_LENGTH:
      return record.remaining == 0;
    case RK_HTTP_CHUNKED:
      return record.state == RK_HTTP_IDLE;
    default:
      return record.state != RK_HTTP_BODY && IntakeWholeBundle(intake, last, count);
  }
}

// Blocks until one comes short: a full block always asks for the next.
int ReceiveBody(RkHTTP* record, BundleIntake* intake) {
  uint8_t block[CORE_TRANSFER_BLOCK];
  for (;;) {
    uint32_t got = 0;
    if (RkHTTPRead(block, &got, record, sizeof block, CoreFetchBounds.timeoutMs) != 0 ||
        (got < sizeof block && !BodyComplete(*record, *intake, block, got))) {
      if (LogLevelOn(3)) LogPrintf("Network Receive Timeout\n");
      return -1;
    }
    if (!IntakeBlock(intake, block, got)) return -1;
    if (got < sizeof block) return 0;
  }
}

}  // namespace

int FetchLibrary(const char* host, const char* path, BundleIntake* intake) {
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
  if (RkHTTPGet(&record, &status, path, CoreFetchBounds.timeoutMs) != 0 ||
      status != 200) {
    if (LogLevelOn(3)) {
      LogPrintf("- Error: HTTP GET returned error code %d\n", static_cast<int>(status));
    }
  } else {
    result = ReceiveBody(&record, intake);
  }
  RkHTTPClose(&record);
  return result;
}
