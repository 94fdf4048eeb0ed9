/*
 * Builds the request packets tvx-load sends. Each packet starts as a zero-filled buffer of its
 * fixed protocol size, and fields are written at the offsets from protocol/packets.h through the
 * wire helpers, so bytes never written stay zero. The user-ID and assignment requests share the
 * identity layout from IdentityPacket. The work request and the upload share the server header
 * from Header, and an upload is that header followed directly by the result bytes.
 */
#include "projectserver/load_packets.h"

#include "protocol/packets.h"
#include "serverwire/wire.h"

namespace {

// A processor and OS code of a Linux machine on x86-64, as the client sends.
constexpr uint32_t kProcessor = 3;
constexpr uint32_t kOs = 7;
// One fixed benchmark figure, sent in both the assignment request and the work request.
constexpr uint64_t kBenchmark = 1000;

// The fields the assignment and user-ID requests share.
std::string IdentityPacket(uint32_t type, const LoadIdentity& who) {
  std::string p(ASSIGNMENT_REQUEST_SIZE, '\0');
  WirePutBE32(&p, AR_TYPE, type);
  WirePutText(&p, AR_VERSION_TEXT, AR_VERSION_TEXT_SIZE, CLIENT_VERSION_TEXT, true);
  WirePutBE32(&p, AR_ONE_A, 1);
  WirePutBE32(&p, AR_PROCESSOR, kProcessor);
  WirePutBE32(&p, AR_ONE_B, 1);
  WirePutBE32(&p, AR_OS, kOs);
  WirePutText(&p, AR_USER_NAME, AR_TEXT_SIZE, who.userName, true);
  WirePutText(&p, AR_TEAM, AR_TEXT_SIZE, who.team, true);
  return p;
}

std::string Header(uint32_t type, uint32_t value, uint32_t payloadSize,
                   const LoadIdentity& who, uint32_t serverAddress) {
  std::string p(SERVER_HEADER_SIZE, '\0');
  WirePutBE32(&p, SH_TYPE, type);
  WirePutBE32(&p, SH_VALUE, value);
  WirePutBE32(&p, SH_VERSION, CLIENT_VERSION_NUMBER);
  WirePutBE32(&p, SH_PAYLOAD_SIZE, payloadSize);
  WirePutBE32(&p, SH_MACHINE_ID, who.machineId);
  WirePutBE32(&p, SH_SERVER_ADDRESS, serverAddress);
  WirePutText(&p, SH_USER_NAME, SH_TEXT_SIZE, who.userName, true);
  // The header sends an empty team as "0", while IdentityPacket writes the team exactly as given.
  WirePutText(&p, SH_TEAM, SH_TEXT_SIZE, who.team.empty() ? "0" : who.team, true);
  // Unsigned addition that wraps modulo 2^64. For example, user ID 0x100 on machine 2 gives 0x102.
  WirePutBE64(&p, SH_USER_MACHINE_SUM, who.userId + who.machineId);
  WirePutBE32(&p, SH_ONE_A, 1);
  WirePutBE32(&p, SH_ONE_B, 1);
  WirePutBE32(&p, SH_PROCESSOR, kProcessor);
  WirePutBE32(&p, SH_OS, kOs);
  return p;
}

}  // namespace

std::string LoadUserIdRequest(const LoadIdentity& who) {
  return IdentityPacket(PACKET_USER_ID_REQUEST, who);
}

std::string LoadAssignmentRequest(const LoadIdentity& who, uint32_t challenge) {
  // Extends the identity layout with benchmark, user ID, memory and challenge. The reply's answer
  // is later checked against this same challenge in Fetch.
  std::string p = IdentityPacket(PACKET_ASSIGNMENT_REQUEST, who);
  WirePutBE64(&p, AR_BENCHMARK, kBenchmark);
  WirePutBE64(&p, AR_USER_ID, who.userId);
  WirePutBE64(&p, AR_MEMORY, 8ull << 30);
  WirePutBE32(&p, AR_ONE_C, 1);
  WirePutBE32(&p, AR_CHALLENGE, challenge);
  return p;
}

std::string LoadWorkRequest(const LoadIdentity& who, uint32_t serverAddress,
                            uint32_t word1, uint32_t word2) {
  // The header's value field holds the work kind and its payload size is 0, because a work request
  // has no body. word1 and word2 echo the assignment reply unchanged.
  std::string p = Header(PACKET_WORK_REQUEST, WORK_KIND_STANDARD, 0, who, serverAddress);
  WirePutBE64(&p, SH_BENCHMARK, kBenchmark);
  WirePutBE32(&p, SH_WORK_FLAG, 1);
  WirePutBE32(&p, SH_ASSIGN_WORD1, word1);
  WirePutBE32(&p, SH_ASSIGN_WORD2, word2);
  return p;
}

std::string LoadUpload(const LoadIdentity& who, uint32_t serverAddress, uint32_t core,
                       const std::string& result) {
  // The header's value field carries the core, and its payload size is the result length, cut to
  // 32 bits by the cast.
  return Header(PACKET_RESULT_UPLOAD, core, static_cast<uint32_t>(result.size()), who,
                serverAddress) +
         result;
}
