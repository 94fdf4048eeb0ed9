#include <cstdio>

#include "output/log.h"
#include "protocol/protocol_internal.h"

namespace {

// Whether the body ended as its server meant after a read that came short.
// The HTTP client shows a time-out and a lost connection as short reads too;
// in the middle of a sized or chunked body those are failures. A body that
// runs until the server closes has no end of its own: a time-out with
// nothing come, a close and a lost connection all leave the record without
// its connection, so there only the sink can tell whether all of it came.
bool BodyComplete(const RkHTTP& record, const DownloadSink& sink, const uint8_t* last,
                  uint32_t count) {
  switch (record.bodyMode) {
    case RK_HTTP_LENGTH:
      return record.remaining == 0;
    case RK_HTTP_CHUNKED:
      return record.state == RK_HTTP_IDLE;
    default:
      return record.state != RK_HTTP_BODY && sink.Whole(last, count);
  }
}

// Blocks until one comes short: a full block always asks for the next.
int ReceiveBody(RkHTTP* record, uint32_t timeoutMs, DownloadSink* sink) {
  uint8_t block[DOWNLOAD_BLOCK];
  for (;;) {
    uint32_t got = 0;
    if (RkHTTPRead(block, &got, record, sizeof block, timeoutMs) != 0 ||
        (got < sizeof block && !BodyComplete(*record, *sink, block, got))) {
      LogAt(LEVEL_PROGRESS, "Network Receive Timeout\n");
      return -1;
    }
    if (sink->Block(block, got) != DownloadSink::Take::kTaken) return -1;
    if (got < sizeof block) return 0;
  }
}

}  // namespace

int LibraryDownload(const char* host, const char* path, uint32_t timeoutMs,
                    DownloadSink* sink) {
  char url[128];
  std::snprintf(url, sizeof url, "http://%.100s/", host);
  RkHTTP record{};
  if (LibraryOpen(&record, url) != 0) {
    LogAt(LEVEL_PROGRESS, "Could not download '%s'\n", host);
    return -1;
  }
  int32_t status = 0;
  int result = -1;
  if (RkHTTPGet(&record, &status, path, timeoutMs) != 0 || status != 200) {
    LogAt(LEVEL_PROGRESS, "- Error: HTTP GET returned error code %d\n",
          static_cast<int>(status));
  } else {
    result = ReceiveBody(&record, timeoutMs, sink);
  }
  RkHTTPClose(&record);
  return result;
}
