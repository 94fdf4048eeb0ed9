// The HTTP client reading any response through a real loopback connection:
// the response head, every body mode (no status line, Content-Length,
// chunked with its size lines, to the end of the connection), and a second
// request on a connection the first response left open. Each body read
// keeps the contract (never more than asked, a state that says what
// follows), and for the first response the head and body delivered are
// exactly the bytes that came, in order.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/loopback_peer.h"
#include "netlib/http.h"

namespace {

constexpr uint32_t kTimeoutMs = 30000;
// A body never needs more reads than it has bytes, plus the one that ends.
constexpr size_t kMostReads = 80000;

fuzz::LoopbackPeer* peer = nullptr;

struct Round {
  int result = 0;
  int32_t status = 0;
  int32_t bodyMode = 0;
  uint32_t announced = 0;  // Content-Length, in length mode
  bool hadBody = false;    // the head left a body to read
  std::string head;        // as the record kept it, without its zero
  std::string body;
};

// Capacities of successive reads, picked by two bytes of the input.
uint32_t Capacity(uint8_t pattern, uint8_t base, size_t read) {
  switch (pattern % 4) {
    case 0:
      return 1u + base;
    case 1:
      return 1;
    case 2:
      return static_cast<uint32_t>(1 + (read * 7 + base) % 300);
    default:
      return 65536;
  }
}

void ReadBody(RkHTTP* record, Round* round, uint8_t pattern, uint8_t base) {
  std::vector<uint8_t> buffer(65536);
  for (size_t read = 0;; ++read) {
    FUZZ_CHECK(read < kMostReads);
    const uint32_t capacity = Capacity(pattern, base, read);
    uint32_t delivered = 12345;
    const int result =
        RkHTTPRead(buffer.data(), &delivered, record, capacity, kTimeoutMs);
    FUZZ_CHECK(result == 0 && delivered <= capacity);
    round->body.append(reinterpret_cast<const char*>(buffer.data()), delivered);
    FUZZ_CHECK(record->state == RK_HTTP_BODY || record->state == RK_HTTP_IDLE ||
               record->state == RK_HTTP_OPENED);
    if (record->state != RK_HTTP_BODY) break;
    // A short read with the body still pending means a time-out, which a
    // peer that has closed its side can never cause; only a body of known
    // length ends that way, and its next read finds nothing left.
    if (delivered < capacity) {
      FUZZ_CHECK(record->bodyMode == RK_HTTP_LENGTH && record->remaining == 0);
    }
  }
}

Round Exchange(RkHTTP* record, bool post, uint8_t pattern, uint8_t base) {
  Round round;
  static constexpr char kBody[] = "body of the request";
  round.result =
      post ? RkHTTPPost(record, &round.status, "/", kBody, sizeof kBody - 1, kTimeoutMs)
           : RkHTTPGet(record, &round.status, "/path", kTimeoutMs);
  if (round.result != 0) {
    FUZZ_CHECK(round.status == 0);
    return round;
  }
  FUZZ_CHECK(round.status == record->status);
  round.bodyMode = record->bodyMode;
  round.announced = record->remaining;
  if (record->bodyMode != RK_HTTP_RAW && record->headValid == 1) {
    const uint64_t length = RkBufferLength(&record->head);
    const auto* bytes = reinterpret_cast<const char*>(RkBufferData(&record->head));
    FUZZ_CHECK(length > 0 && bytes[length - 1] == '\0');
    round.head.assign(bytes, length - 1);
  }
  round.hadBody = record->state == RK_HTTP_BODY;
  if (round.hadBody) ReadBody(record, &round, pattern, base);
  return round;
}

// The first response's bytes, as the head and body modes divide them.
void CheckFirstRound(const Round& round, const std::string& sent) {
  if (round.result != 0 || !round.hadBody) return;
  switch (round.bodyMode) {
    case RK_HTTP_RAW:
      // No status line: everything that came is the body.
      FUZZ_CHECK(round.body == sent);
      break;
    case RK_HTTP_TO_CLOSE:
      FUZZ_CHECK(sent.compare(0, round.head.size(), round.head) == 0);
      FUZZ_CHECK(sent.substr(round.head.size()) == round.body);
      break;
    case RK_HTTP_LENGTH:
      FUZZ_CHECK(sent.compare(0, round.head.size(), round.head) == 0);
      FUZZ_CHECK(sent.substr(round.head.size(), round.announced) == round.body);
      break;
    case RK_HTTP_CHUNKED:
      FUZZ_CHECK(sent.compare(0, round.head.size(), round.head) == 0);
      FUZZ_CHECK(round.body.size() <= sent.size() - round.head.size());
      break;
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  peer = new fuzz::LoopbackPeer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: GET or POST, and how the reads are sized; second: a size.
  const uint8_t options = data[0];
  const uint8_t base = data[1];
  const std::string sent(reinterpret_cast<const char*>(data + 2), size - 2);
  peer->Script({sent});

  RkHTTP record{};
  const std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/";
  FUZZ_CHECK(RkHTTPOpen(&record, url.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr) ==
             0);
  const Round first = Exchange(&record, (options & 1) != 0, options >> 1, base);
  CheckFirstRound(first, sent);
  // The same connection again when the first response left it open; a
  // fresh one (which gets nothing) otherwise.
  if (first.result == 0) Exchange(&record, (options & 2) != 0, options >> 3, base);
  FUZZ_CHECK(RkHTTPClose(&record) == 0);
  static const RkHTTP closed{};
  FUZZ_CHECK(std::memcmp(&record, &closed, sizeof record) == 0);
  peer->Finish();
  return 0;
}
