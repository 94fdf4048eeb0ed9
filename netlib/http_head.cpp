#include <cstring>

#include "netlib/http.h"
#include "netlib/http_internal.h"
#include "runtime/number.h"

namespace {

constexpr uint64_t HEAD_STEP = 1024;
constexpr uint32_t PREFIX_LENGTH = 8;  // "HTTP/1.1"

// Takes one byte; false when nothing came (time-out, closed, failed).
bool ReceiveByte(RkHTTP* record, uint8_t* byte, uint32_t timeoutMs) {
  return HttpInboxTakeExactly(record, byte, 1, timeoutMs);
}

// A response without a status line: what was read so far starts its body.
int BecomeRaw(RkHTTP* record, const uint8_t* bytes, uint32_t count) {
  record->keepAlive = 0;
  if (RkBufferAppend(&record->head, bytes, count) != 0) return RK_HTTP_NO_MEMORY;
  record->status = 200;
  record->bodyMode = RK_HTTP_RAW;
  record->state = RK_HTTP_BODY;
  return 0;
}

// Each byte may come from either spelling, so the case of every letter and
// the last digit may be mixed. 1 when the prefix matched, 0 when the
// response turned out raw, or a failure code.
int ReadStatusPrefix(RkHTTP* record, uint32_t timeoutMs) {
  static constexpr char upper[] = "HTTP/1.1";
  static constexpr char lower[] = "http/1.0";
  uint8_t prefix[PREFIX_LENGTH];
  for (uint32_t i = 0; i < PREFIX_LENGTH; ++i) {
    if (!ReceiveByte(record, &prefix[i], timeoutMs)) {
      if (i > 0) return BecomeRaw(record, prefix, i);
      HttpDropConnection(record);
      return RK_HTTP_EXCHANGE;
    }
    if (prefix[i] != upper[i] && prefix[i] != lower[i]) {
      return BecomeRaw(record, prefix, i + 1);
    }
  }
  record->keepAlive = prefix[PREFIX_LENGTH - 1] == '1' ? 1 : 0;
  return RkBufferAppend(&record->head, prefix, PREFIX_LENGTH) == 0 ? 1
                                                                   : RK_HTTP_NO_MEMORY;
}

// The blank and three digits of the status code. 1 with the code stored, 0
// when they are no number, or a failure code.
int ReadStatusCode(RkHTTP* record, uint32_t timeoutMs) {
  char code[5] = {};
  if (!HttpInboxTakeExactly(record, reinterpret_cast<uint8_t*>(code), 4, timeoutMs)) {
    HttpDropConnection(record);
    return RK_HTTP_EXCHANGE;
  }
  if (RkBufferAppend(&record->head, code, 4) != 0) return RK_HTTP_NO_MEMORY;
  uint32_t status = 0;
  if (StrToInt(&status, 4, 0, nullptr, code, 10) != 0) return 0;
  record->status = static_cast<int32_t>(status);
  return 1;
}

// Reads up to and including the empty line that ends the head, then appends
// a zero byte; what arrived behind it stays in the inbox for the body. The
// counter of matched line-end bytes expects a carriage return at even and a
// line feed at odd counts.
int ReadHeaderLines(RkHTTP* record, uint32_t timeoutMs) {
  uint32_t matched = 0;
  while (matched < 4) {
    const uint64_t length = RkBufferLength(&record->head);
    if (length >= RK_HTTP_MAX_HEAD || !HttpInboxFill(record, timeoutMs)) {
      HttpDropConnection(record);
      return RK_HTTP_EXCHANGE;
    }
    // The held bytes up to the end of the head, and never beyond the bound.
    const uint8_t* held = record->inbox + record->inboxStart;
    const uint64_t room = RK_HTTP_MAX_HEAD - length;
    const uint32_t available = record->inboxEnd - record->inboxStart;
    uint32_t used = 0;
    while (matched < 4 && used < available && used < room) {
      const uint8_t byte = held[used++];
      matched = byte == (matched % 2 == 0 ? '\r' : '\n') ? matched + 1 : 0;
    }
    if (RkBufferAppend(&record->head, held, used) != 0) return RK_HTTP_NO_MEMORY;
    record->inboxStart += used;
  }
  const uint8_t zero = 0;
  return RkBufferAppend(&record->head, &zero, 1) == 0 ? 0 : RK_HTTP_NO_MEMORY;
}

// The first "Content-Length: " anywhere wins over chunking; neither means the
// body runs until the server closes.
void ClassifyBody(RkHTTP* record) {
  const char* head = reinterpret_cast<const char*>(RkBufferData(&record->head));
  static constexpr char lengthField[] = "Content-Length: ";
  const char* length = std::strstr(head, lengthField);
  uint32_t value = 0;
  if (length != nullptr &&
      StrToInt(&value, 4, 0, nullptr, length + sizeof lengthField - 1, 10) == 0) {
    record->bodyMode = RK_HTTP_LENGTH;
    record->remaining = value;
  } else if (std::strstr(head, "Transfer-Encoding: chunked") != nullptr) {
    record->bodyMode = RK_HTTP_CHUNKED;
    record->remaining = 0;
  } else {
    record->bodyMode = RK_HTTP_TO_CLOSE;
    record->keepAlive = 0;
  }
}

}  // namespace

int HttpReadHead(RkHTTP* record, uint32_t timeoutMs) {
  if (record->headValid != 0) RkBufferFree(&record->head);
  record->headValid = 0;
  if (RkBufferInit(&record->head, HEAD_STEP, RK_BUFFER_KIND, HEAD_STEP, nullptr, 0) !=
      0) {
    return RK_HTTP_NO_MEMORY;
  }
  record->headValid = 1;

  const int prefix = ReadStatusPrefix(record, timeoutMs);
  if (prefix != 1) return prefix;
  const int code = ReadStatusCode(record, timeoutMs);
  if (code < 0) return code;
  if (code == 0) {
    // No status to go by: the body cannot be read and the connection is not
    // kept.
    record->status = 0;
    record->keepAlive = 0;
    record->bodyMode = RK_HTTP_RAW;
    const uint8_t zero = 0;
    return RkBufferAppend(&record->head, &zero, 1) == 0 ? 0 : RK_HTTP_NO_MEMORY;
  }
  const int lines = ReadHeaderLines(record, timeoutMs);
  if (lines != 0) return lines;
  ClassifyBody(record);
  record->state = RK_HTTP_BODY;
  return 0;
}
