#include <chrono>
#include <cstdio>

#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/printable.h"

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

// The sink's deadline as the record's: no wait of the record goes past it,
// and none that is cut by it ends before it (rounded up).
void FollowDeadline(RkHTTP* record, const DownloadSink& sink) {
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(sink.Deadline().time_since_epoch());
  record->deadlineMs = ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 1;
}

// Blocks until one comes short: a full block always asks for the next. A
// body still coming when the deadline has passed fails, without a message
// of its own: the sink words that.
int ReceiveBody(RkHTTP* record, uint32_t stallMs, DownloadSink* sink) {
  uint8_t block[DOWNLOAD_BLOCK];
  for (;;) {
    uint32_t got = 0;
    FollowDeadline(record, *sink);
    const bool read = RkHTTPRead(block, &got, record, sizeof block, stallMs) == 0;
    if (read && got == sizeof block && sink->Overdue()) return -1;
    if (!read || (got < sizeof block && !BodyComplete(*record, *sink, block, got))) {
      LogAt(LEVEL_PROGRESS, "Network Receive Timeout\n");
      return -1;
    }
    if (sink->Block(block, got) != DownloadSink::Take::kTaken) return -1;
    if (got < sizeof block) return 0;
  }
}

}  // namespace

int LibraryDownload(const char* host, const char* path, uint32_t stallMs,
                    DownloadSink* sink) {
  char url[128];
  std::snprintf(url, sizeof url, "http://%.100s/", host);
  RkHTTP record{};
  if (LibraryOpen(&record, url) != 0) {
    LogAt(LEVEL_PROGRESS, "Could not download '%s'\n", Printable<128>(host).text());
    return -1;
  }
  int32_t status = 0;
  int result = -1;
  FollowDeadline(&record, *sink);
  if (RkHTTPGet(&record, &status, path, stallMs) != 0 || status != 200) {
    LogAt(LEVEL_PROGRESS, "- Error: HTTP GET returned error code %d\n",
          static_cast<int>(status));
  } else {
    result = ReceiveBody(&record, stallMs, sink);
  }
  RkHTTPClose(&record);
  return result;
}
