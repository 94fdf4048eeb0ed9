/*
 * Reads a finished unit's results file into a static buffer right behind a server header, sends
 * both to the result server whose address and port the unit's work header holds, and turns the
 * server's reply code into a result and progress messages. UploadResults holds uploadLock from
 * reading to reply, because ReadResults fills the same uploadBuffer that ServerExchange sends
 * from, and the header bytes then receive the reply. The steps run in this order: read the file,
 * check the result address, ask NetworkDayTransfer whether to send, build the header, exchange,
 * record bandwidth, read the code.
 */
#include <cstring>
#include <mutex>

#include "config/identity.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/network_limits.h"
#include "protocol/protocol_internal.h"
#include "runtime/bytes.h"
#include "runtime/file.h"

namespace {

// The one buffer every upload goes through: header, then payload. It lives
// in zero-initialised storage, so it costs memory only once used.
struct UploadBuffer {
  ServerHeader header;
  uint8_t payload[PAYLOAD_MAX];
};
// ServerExchange sends SERVER_HEADER_SIZE + size bytes starting at &uploadBuffer, so the payload
// must follow the header with no padding between them; this check stops the build otherwise.
static_assert(sizeof(UploadBuffer) == SERVER_HEADER_SIZE + PAYLOAD_MAX);

// Keeps the previous upload's bytes until the next one overwrites them; only ReadResults and
// UploadResults touch it, under uploadLock.
UploadBuffer uploadBuffer;
// The sending flag of the callers already keeps uploads apart; the lock
// makes the buffer safe for any caller.
std::mutex uploadLock;

// Reads at most PAYLOAD_MAX bytes of path into the payload area; a longer
// file is sent cut to that length. The size read, 0 when nothing could be.
uint32_t ReadResults(const char* path) {
  FileHandle file{};
  if (FileOpen(&file, path, FILE_READ, FILE_LOCK_NONE) != 0) return 0;
  uint64_t total = 0;
  // Reads as many chunks as FileRead returns. A zero-length read ends the file, and a read error
  // keeps the bytes already read. A 5242980-byte file with a PAYLOAD_MAX of 5242880 stops at
  // 5242880, and the last 100 bytes are never read.
  while (total < PAYLOAD_MAX) {
    uint64_t done = 0;
    if (FileRead(uploadBuffer.payload + total, &done, &file, PAYLOAD_MAX - total) != 0 ||
        done == 0) {
      break;
    }
    total += done;
  }
  FileClose(&file);
  // An empty file and an unopenable one both give 0, which UploadResults reports as unreadable.
  return static_cast<uint32_t>(total);
}

// The result of an upload reply code, after its messages.
int AnswerToReply(uint32_t code, const QueueSlot* slot) {
  const char* transit =
      "  (May be due to corruption during network transmission or a corrupted file.)\n";
  const char* first = nullptr;
  const char* second = nullptr;
  // The five refusal codes leave this default. Only the accepted code and the codes that set
  // UPLOAD_RESULT_NOT_SENT change it.
  int result = UPLOAD_RESULT_REFUSED;
  switch (code) {
    case UPLOAD_ACCEPTED:
      first = "+ Results successfully sent\n";
      second = Settings.clientType == CLIENT_TYPE_MDN
                   ? "Thank you for your contribution to Mordane.\n"
                   : "Thank you for your contribution to Tarvex.\n";
      result = UPLOAD_RESULT_ACCEPTED;
      break;
    case UPLOAD_UNIT_PROBLEM:
      first = "- Server reports problem with unit.\n";
      break;
    case UPLOAD_CORE_TOO_OLD:
      first = "- Core version used on unit below what server demands.\n";
      break;
    case UPLOAD_WRONG_CORE:
      first = "- Core type used on unit not what server demands.\n";
      break;
    case UPLOAD_ALREADY_RECEIVED:
      first = "- Server has already received unit.\n";
      break;
    case UPLOAD_DEADLINE_PASSED:
      first = "- Server reports deadline for unit has passed.\n";
      break;
    case UPLOAD_BAD_SIGNATURE:
      first = "- Server reports digital signature does not match.\n";
      second = transit;
      result = UPLOAD_RESULT_NOT_SENT;
      break;
    case UPLOAD_ZERO_SIZE:
      first = "- Server reports packet it received specified a data size of 0.\n";
      second = transit;
      result = UPLOAD_RESULT_NOT_SENT;
      break;
    case UPLOAD_INCOMPLETE:
      first = "- Server reports packet it received an incomplete payload.\n";
      second =
          "  (May be due to packet loss during network transmission or a corrupted "
          "file.)\n";
      result = UPLOAD_RESULT_NOT_SENT;
      break;
    default:
      first = "- Unknown packet returned from server, expected ACK for results\n";
      result = UPLOAD_RESULT_NOT_SENT;
      break;
  }
  // Only the messages depend on the log level; the result and the count below do not.
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogPrintf("%s", first);
    if (second != nullptr) LogPrintf("%s", second);
  }
  // slot is not checked for null here, because UploadResults has already rejected a null slot. A
  // unit accepted with finishedNormally left at 0 is sent but not counted.
  if (result == UPLOAD_RESULT_ACCEPTED && slot->finishedNormally == 1) {
    CountCompletedUnit();
  }
  return result;
}

}  // namespace

int UploadResults(const QueueSlot* slot, const char* resultsPath, WorkQueue* queue) {
  // Checked before the lock is taken, so bad arguments never wait on another upload.
  if (slot == nullptr || resultsPath == nullptr) return UPLOAD_RESULT_UNREADABLE;
  const std::lock_guard<std::mutex> guard(uploadLock);
  if (LogLevelOn(LEVEL_PROGRESS)) {
    LogWrite("\n\n");
    LogPrintf("+ Attempting to send results\n");
  }
  LogAt(LEVEL_WIRE, "- Reading file %s from core\n", resultsPath);
  const uint32_t size = ReadResults(resultsPath);
  if (size == 0) {
    LogAt(LEVEL_PROGRESS, "- Error: Could not read results file %s from disk\n",
          resultsPath);
    return UPLOAD_RESULT_UNREADABLE;
  }
  LogAt(LEVEL_VERBOSE, "  (Read %u bytes from disk)\n", size);
  const uint32_t address = WorkHeaderGet32(slot, WORK_HEADER_RESULT_ADDRESS);
  const uint32_t port = WorkHeaderGet32(slot, WORK_HEADER_RESULT_PORT);
  // A zero result address is treated as a corrupt work header; the port is not checked.
  if (address == 0) {
    LogAt(LEVEL_PROGRESS, "- Error: Results file corrupt\n");
    return UPLOAD_RESULT_UNREADABLE;
  }
  // The deadline is passed only when the unit has one. A refused transfer returns before any
  // prompt or connection.
  const NetworkDayTransfer transfer(slot->hasDeadline != 0 ? &slot->deadlineTime : nullptr);
  if (!transfer.allowed()) return UPLOAD_RESULT_NOT_SENT;
  ConnectPrompt();

  ServerHeader& header = uploadBuffer.header;
  // The last exchange wrote its reply into these same bytes, so the header is cleared before the
  // new one is built.
  header = ServerHeader{};
  const uint32_t coreNumber = WorkHeaderGet32(slot, WORK_HEADER_CORE_NUMBER);
  // Copied in host order, because BuildServerHeader converts the words it finds; the tests read
  // the core number big-endian at offset 4.
  std::memcpy(header.bytes + SH_VALUE, &coreNumber, sizeof coreNumber);
  BuildServerHeader(PACKET_RESULT_UPLOAD, size, address, &header);
  char host[16];
  DottedAddress(host, address);
  TimeValue start{};
  TimeNow(&start);
  // The reply of UPLOAD_REPLY_SIZE bytes lands in header.bytes, over the request header. Unlike
  // the work request, no Connection is kept for reading more afterwards.
  if (ServerExchange(host, static_cast<uint16_t>(port), &uploadBuffer,
                     SERVER_HEADER_SIZE + size, header.bytes, UPLOAD_REPLY_SIZE, 0,
                     nullptr) != 0) {
    if (LogLevelOn(LEVEL_PROGRESS)) {
      LogPrintf("+ Could not connect to Work Server (results)\n");
      LogPrintf("    (%s:%u)\n", host, port);
    }
    return UPLOAD_RESULT_NOT_SENT;
  }
  // Only a completed exchange updates the bandwidth figures of the queue.
  BandwidthUpdate(start, uint64_t{size} + 1024, 1, queue);
  uint32_t code = 0;
  // The reply code is big-endian at UR_CODE.
  LoadBE32(&code, header.bytes + UR_CODE);
  return AnswerToReply(code, slot);
}
