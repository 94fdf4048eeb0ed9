/*
 * Asks an assignment server which work server to use. ContactAssignmentServer builds a fixed-size
 * request from the settings, options, benchmark, physical memory and optional work queue, and
 * sends it through AssignmentExchange to the primary server; only if that exchange fails does it
 * try the secondary. The reply is kept only if its answer passes ChallengeAnswerGenuine for the
 * clock-derived challenge and its core location holds no blank or control byte; otherwise *reply
 * is reset. Success also stores the answering port in WorkServerPort.
 */
#include <cstring>

#include "facts/benchmark.h"
#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "protocol/protocol_internal.h"
#include "runtime/bytes.h"
#include "runtime/memory.h"
#include "runtime/printable.h"

namespace {

// The client type the assignment server is told: a special kind of work
// asked for on the command line wins over the settings.
uint16_t RequestedClientType() {
  // The checks run in this order, so betaTeam wins over advMethods, which wins over internal; with
  // none set, Settings.clientType is sent.
  if (Options.betaTeam) return 4;
  if (Options.advMethods) return 3;
  if (Options.internal) return 5;
  return Settings.clientType;
}

void BuildAssignmentRequest(uint8_t* packet, const WorkQueue* queue, uint32_t challenge) {
  // Zeroing first leaves at zero every byte that no field writes.
  std::memset(packet, 0, ASSIGNMENT_REQUEST_SIZE);
  FillRequestIdentity(packet, PACKET_ASSIGNMENT_REQUEST);
  const uint64_t benchmark = BenchmarkFigure;
  const uint64_t userId = Settings.userId;
  uint64_t memory = 0;
  MemTotalPhysical(&memory);
  StoreBE64(packet + AR_BENCHMARK, &benchmark);
  StoreBE64(packet + AR_USER_ID, &userId);
  StoreBE64(packet + AR_MEMORY, &memory);
  const uint16_t clientType = RequestedClientType();
  const auto subtype = static_cast<uint16_t>(ClientSubtype);
  StoreBE16(packet + AR_CLIENT_TYPE, &clientType);
  StoreBE16(packet + AR_CLIENT_SUBTYPE, &subtype);

  uint32_t fraction = 0;
  uint32_t uploadKb = 0;
  uint32_t downloadKb = 0;
  if (queue != nullptr) {
    QueueChangeGuard guard;
    // The fraction is copied as its raw bits rather than converted, and it is read under
    // QueueChangeGuard together with the rates.
    std::memcpy(&fraction, &queue->performanceFraction, sizeof fraction);
    // Rates go out in whole units of 1024, truncated: a rate of 10 * 1024 + 1023 is sent as 10.
    uploadKb = queue->uploadRate / 1024;
    downloadKb = queue->downloadRate / 1024;
  }
  const uint32_t one = 1;
  StoreBE32(packet + AR_PERFORMANCE_FRACTION, &fraction);
  StoreBE32(packet + AR_UPLOAD_KBPS, &uploadKb);
  StoreBE32(packet + AR_DOWNLOAD_KBPS, &downloadKb);
  StoreBE32(packet + AR_ONE_C, &one);
  StoreBE32(packet + AR_CHALLENGE, &challenge);
}

void ParseAssignmentReply(const uint8_t* bytes, AssignmentReply* reply) {
  LoadBE32(&reply->workServer, bytes + ASR_WORK_SERVER);
  std::memcpy(reply->coreLocation, bytes + ASR_CORE_LOCATION, ASR_CORE_LOCATION_SIZE);
  reply->locationFlags = bytes[ASR_LOCATION_FLAGS];
  std::memcpy(reply->news, bytes + ASR_NEWS, ASR_NEWS_SIZE);
  // The field may fill all ASR_NEWS_SIZE bytes with no terminator, so one is written after it.
  reply->news[ASR_NEWS_SIZE] = '\0';
  LoadBE32(&reply->answer, bytes + ASR_ANSWER);
  LoadBE32(&reply->word1, bytes + ASR_WORD1);
  LoadBE32(&reply->word2, bytes + ASR_WORD2);
}

// The core location later becomes a host name and a request path: a
// control character or a blank in it could change what is fetched.
bool CoreLocationUsable(const AssignmentReply& reply) {
  for (size_t i = 0; i < ASR_CORE_LOCATION_SIZE && reply.coreLocation[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(reply.coreLocation[i]);
    // Bytes 0x80 and above pass; only bytes up to the space and 0x7F are refused.
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

int ContactAssignmentServer(AssignmentReply* reply, WorkQueue* queue) {
  if (reply == nullptr) return -1;
  *reply = AssignmentReply{};
  TimeValue now{};
  TimeNow(&now);
  const uint32_t challenge = TimeStamp32(now);
  uint8_t request[ASSIGNMENT_REQUEST_SIZE];
  BuildAssignmentRequest(request, queue, challenge);
  LogAt(LEVEL_PROGRESS, "- Connecting to assignment server\n");

  uint8_t bytes[ASSIGNMENT_REPLY_SIZE] = {};
  uint16_t port = 0;
  int secondary = 0;
  // Only a failed exchange moves on to the secondary; a primary reply that fails the checks below
  // ends the call without asking it.
  if (AssignmentExchange(0, request, bytes, sizeof bytes, &port) != 0) {
    LogAt(LEVEL_PROGRESS, "+ Could not connect to Assignment Server\n");
    secondary = 1;
    if (AssignmentExchange(1, request, bytes, sizeof bytes, &port) != 0) {
      LogAt(LEVEL_PROGRESS, "+ Could not connect to Assignment Server 2\n");
      return -1;
    }
  }
  ParseAssignmentReply(bytes, reply);
  if (!ChallengeAnswerGenuine(challenge, reply->answer)) {
    LogAt(LEVEL_PROGRESS,
          secondary == 0 ? "+ Could not authenticate Assignment Server response\n"
                         : "+ Could not authenticate Assignment Server 2 response\n");
    *reply = AssignmentReply{};
    return -1;
  }
  if (!CoreLocationUsable(*reply)) {
    LogAt(LEVEL_PROGRESS, "- Error: Assignment Server sent an unusable core location\n");
    *reply = AssignmentReply{};
    return -1;
  }
  // The port is set only after both checks pass, so a refused reply leaves the earlier work-server
  // port in place.
  WorkServerPort = port;
  const uint32_t a = reply->workServer;
  if (LogLevelOn(LEVEL_PROGRESS)) {
    // The address is printed most significant byte first: 0x0A000002 gives 10.0.0.2.
    LogPrintf("- Successful: assigned to (%u.%u.%u.%u).\n", a >> 24, (a >> 16) & 0xFF,
              (a >> 8) & 0xFF, a & 0xFF);
    // The server's text must not drive the terminal.
    LogPrintf(Settings.clientType == CLIENT_TYPE_MDN ? "+ News from Mordane: %s\n"
                                                     : "+ News From Tarvex: %s\n",
              Printable<ASR_NEWS_SIZE>(reply->news).text());
  }
  return 0;
}
