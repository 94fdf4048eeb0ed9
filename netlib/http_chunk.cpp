#include "netlib/http.h"
#include "netlib/http_internal.h"
#include "runtime/number.h"

namespace {

constexpr uint32_t LONGEST_SIZE_LINE = 15;

// Takes single bytes into line until a line feed or until nothing comes;
// returns the count (at most LONGEST_SIZE_LINE) and terminates the line.
uint32_t ReadLine(RkHTTP* record, char* line, uint32_t timeoutMs) {
  uint32_t length = 0;
  while (length < LONGEST_SIZE_LINE) {
    if (!HttpInboxTakeExactly(record, reinterpret_cast<uint8_t*>(&line[length]), 1,
                              timeoutMs)) {
      break;
    }
    if (line[length++] == '\n') break;
  }
  line[length] = '\0';
  return length;
}

}  // namespace

int HttpReadChunkSize(RkHTTP* record, uint32_t timeoutMs) {
  char line[LONGEST_SIZE_LINE + 1];
  uint32_t length = ReadLine(record, line, timeoutMs);
  // Two bytes are the line end behind a chunk's data; the size line follows.
  if (length == 2) length = ReadLine(record, line, timeoutMs);
  if (length <= 2 || line[length - 2] != '\r' || line[length - 1] != '\n') return -1;

  // The number stops at the first character that is no hex digit, so a
  // chunk extension after a semicolon is ignored.
  uint32_t size = 0;
  if (StrToInt(&size, 4, 0, nullptr, line, 16) != 0) return -1;
  record->remaining = size;
  if (size > 0) return 0;
  // The final line end; trailer fields are not supported.
  uint8_t end[2];
  return HttpInboxTakeExactly(record, end, 2, timeoutMs) ? 0 : -1;
}
