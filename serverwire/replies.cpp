#include "serverwire/replies.h"

#include "protocol/packets.h"
#include "serverwire/wire.h"

std::string AssignmentReply(const AssignmentAnswer& a) {
  std::string p(ASSIGNMENT_REPLY_SIZE, '\0');
  WirePutBE32(&p, ASR_WORK_SERVER, a.workServer);
  WirePutText(&p, ASR_CORE_LOCATION, ASR_CORE_LOCATION_SIZE, a.coreLocation, false);
  p[ASR_LOCATION_FLAGS] = static_cast<char>(a.locationFlags);
  WirePutText(&p, ASR_NEWS, ASR_NEWS_SIZE, a.news, true);
  WirePutBE32(&p, ASR_ANSWER, a.answer);
  WirePutBE32(&p, ASR_WORD1, a.word1);
  WirePutBE32(&p, ASR_WORD2, a.word2);
  return p;
}

std::string UserIdReply(uint64_t userId) {
  std::string p(USER_ID_REPLY_SIZE, '\0');
  WirePutBE64(&p, 0, userId);
  return p;
}

std::string WorkReplyHeader(const WorkHeader& h) {
  std::string p(WORK_REPLY_HEADER_SIZE, '\0');
  WirePutBE32(&p, WR_TYPE, h.type);
  WirePutBE32(&p, WR_CORE_NUMBER, h.coreNumber);
  WirePutBE32(&p, WR_PAYLOAD_SIZE, h.payloadSize);
  WirePutLE32(&p, WR_RESULT_ADDRESS, h.resultAddress);
  WirePutLE32(&p, WR_RESULT_PORT, h.resultPort);
  WirePutText(&p, WR_CORE_NAME, WR_CORE_NAME_SIZE, h.coreName, true);
  WirePutBE32(&p, WR_DEADLINE_SECONDS, static_cast<uint32_t>(h.deadlineSeconds));
  return p;
}

std::string UploadReply(uint32_t code) {
  std::string p(UPLOAD_REPLY_SIZE, '\0');
  WirePutBE32(&p, UR_CODE, code);
  return p;
}
