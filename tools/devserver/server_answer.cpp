/*
 * Builds the reply packet for each kind of request: assignment, user ID, work and result upload.
 * Each answer takes its fields from the current Behaviour and falls back to built-in defaults when
 * nothing is set; a Take may spend a counted setting, as the tests' "*1" settings show, while a
 * Peek only reads. An assignment hands out a word pair, a counter and a random value, held in the
 * assignments map until a work request brings it back. Only then does HandOutUnit make a payload
 * and record the unit in the book. When the server itself fails, the Answer carries only an HTTP
 * status and a log summary.
 */
#include <cinttypes>
#include <cstdio>
#include <random>

#include "protocol/packets.h"
#include "runtime/time.h"
#include "serverwire/replies.h"
#include "tools/devserver/server_internal.h"
#include "serverwire/wire.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;    // 127.0.0.1
constexpr int32_t kDefaultDeadline = 259200;  // three days
constexpr const char* kDefaultNews = "Development server";
constexpr const char* kDefaultCoreName = "Development core";
// Assignment words not brought back after this many later assignments are
// forgotten, so that clients that never ask for work cost nothing.
constexpr size_t kAssignmentsKept = 4096;

// Lower-case hex without leading zeros, so core number 0x7a is logged as "core=7a"; 20 bytes hold
// the 16 digits of any 64-bit value plus the terminator.
std::string Hex(uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// Returns the setting's text when one is set for this key and role, else the fallback.
std::string TextOr(Behaviour& b, Key key, Role role, const std::string& otherwise) {
  std::optional<Setting> s = b.Take(key, role);
  return s ? s->text : otherwise;
}

// A 32-bit setting (the table bounds it), or otherwise.
uint32_t Word(Behaviour& b, Key key, Role role, int64_t otherwise) {
  // The default is passed as int64_t so one TakeNumber serves every field; the cast keeps the low
  // 32 bits.
  return static_cast<uint32_t>(b.TakeNumber(key, role, otherwise));
}

// No reply packet: the server itself failed, and says so with an HTTP status.
Answer Failure(int status, const std::string& reason) {
  // Post sends any status other than 200 bare, so a Failure never goes through Deliver's
  // misbehaviour.
  Answer answer;
  answer.httpStatus = status;
  // The summary starts with a space, like every " name=value" pair, so it can be appended to the
  // log line as it is.
  answer.summary = " reply=none reason=" + LogEscape(reason);
  return answer;
}

// One static device serves every call; callers hold the server lock, so no two threads use it at
// once.
uint32_t RandomWord() {
  static std::random_device device;
  return static_cast<uint32_t>(device());
}

}  // namespace

// Wall-clock seconds plus the ClockOffset setting, read with Peek so it is not spent by every
// read. With "clock-offset=61", a unit given a 60-second deadline is judged past it at once.
int64_t DevServer::State::Now() const {
  TimeValue now{};
  TimeNow(&now);
  return now.seconds +
         behaviour.Peek(Key::ClockOffset, Role::Upload).value_or(Setting{}).number;
}

Answer DevServer::State::AnswerAssignment(const Inspection& in, int localPort) {
  AssignmentAnswer a{};
  a.workServer = static_cast<uint32_t>(
      behaviour.TakeNumber(Key::WorkAddress, Role::Assign, kLoopback));
  a.coreLocation = TextOr(behaviour, Key::CoreLocation, Role::Assign,
                          "127.0.0.1:" + std::to_string(localPort) + "/cores");
  a.locationFlags =
      static_cast<uint8_t>(Word(behaviour, Key::LocationFlags, Role::Assign, 0));
  a.news = TextOr(behaviour, Key::News, Role::Assign, kDefaultNews);
  // The genuine answer is computed from the challenge the client sent.
  a.answer = ChallengeAnswer(in.challenge);
  const bool bad = behaviour.TakeNumber(Key::BadAnswer, Role::Assign, 0) != 0;
  // The check below uses ChallengeAnswerGenuine rather than equality with the computed answer, so
  // the bad answer also avoids any other value that check accepts.
  if (bad) {
    a.answer ^= 1;
    // Flipping one more bit cannot land on the genuine answer again.
    if (ChallengeAnswerGenuine(in.challenge, a.answer)) a.answer ^= 2;
  }
  // Pre-increment, so the first word 1 handed out is 1.
  a.word1 = ++lastWord1;
  a.word2 = RandomWord();
  assignments[a.word1] = a.word2;
  // The map is ordered by word 1, a rising counter, so begin() is the oldest unused pair; the
  // 4097th pending assignment drops the earliest.
  if (assignments.size() > kAssignmentsKept) assignments.erase(assignments.begin());

  Answer answer;
  answer.body = AssignmentReply(a);
  // Whether the user is known is only logged; an unknown user ID still gets an assignment.
  answer.summary = " user-known=" + std::string(ids.Known(in.userId) ? "yes" : "no") +
                   " reply=assignment work=" + WireDotted(a.workServer) +
                   " answer=" + Hex(a.answer) + (bad ? "-bad" : "") +
                   " words=" + std::to_string(a.word1) + "," + std::to_string(a.word2) +
                   " location=" + LogEscape(a.coreLocation) +
                   " flags=" + std::to_string(a.locationFlags);
  return answer;
}

// ids.Issue may fail, and the client then gets a 500 with no body. The log shows the ID as 16
// upper-case hex digits, zero padded: 0x1234 is logged as "0000000000001234".
Answer DevServer::State::AnswerUserId(const Inspection&) {
  Answer answer;
  uint64_t id = 0;
  std::string error = ids.Issue(&id);
  if (!error.empty()) return Failure(500, error);
  char text[20];
  std::snprintf(text, sizeof text, "%016" PRIX64, id);
  answer.body = UserIdReply(id);
  answer.summary = std::string(" reply=user-id id=") + text;
  return answer;
}

// Both words must match a pair still held. Matching words are erased before the work type is read,
// so they serve once, even when a WorkType setting then refuses the request.
Answer DevServer::State::AnswerWork(Inspection& in) {
  WorkHeader refusal{};
  auto words = assignments.find(in.word1);
  if (words == assignments.end() || words->second != in.word2) {
    // Only an assignment from this server may lead to work.
    in.problems.push_back("assignment-words-unknown");
    refusal.type = PACKET_WORK_NOT_AUTHENTICATED;
  } else {
    assignments.erase(words);
    refusal.type = Word(behaviour, Key::WorkType, Role::Work, PACKET_WORK_ASSIGNMENT);
  }
  // Only the assignment type leads to a unit; any other type, set or refused, is sent as a header
  // with no payload.
  if (refusal.type == PACKET_WORK_ASSIGNMENT) return HandOutUnit(in);
  Answer answer;
  answer.body = WorkReplyHeader(refusal);
  answer.summary = " reply=work type=" + std::to_string(refusal.type);
  return answer;
}

// The payload is made for the number the book will give next, so a generated payload can name its
// unit ("Development unit 1").
Answer DevServer::State::HandOutUnit(const Inspection& in) {
  UnitShape shape{};
  shape.steps = Word(behaviour, Key::UnitSteps, Role::Work, 2000);
  shape.pauseMs = Word(behaviour, Key::UnitPause, Role::Work, 0);
  shape.exitCode = Word(behaviour, Key::UnitExit, Role::Work, 0);
  shape.exitAtStep = Word(behaviour, Key::UnitExitAt, Role::Work, 0);
  std::string payload;
  std::string source;
  std::string error = payloads->Make(book.NextNumber(), shape, &payload, &source);
  // No payload to hand out is answered with a 503 and no body.
  if (!error.empty()) return Failure(503, error);
  const int64_t size = behaviour.TakeNumber(Key::PayloadSize, Role::Work, -1);
  // PayloadSize pads the payload with zero bytes or truncates it. The header's size is taken from
  // the result, so 5242881 is both sent and declared.
  if (size >= 0) payload.resize(static_cast<size_t>(size), '\0');

  WorkHeader h{};
  h.type = PACKET_WORK_ASSIGNMENT;
  h.coreNumber = Word(behaviour, Key::CoreNumber, Role::Work, DefaultCoreNumber());
  h.payloadSize = static_cast<uint32_t>(payload.size());
  h.resultAddress = Word(behaviour, Key::ResultAddress, Role::Work, kLoopback);
  // Without a result listener of its own the port defaults to 0.
  h.resultPort =
      Word(behaviour, Key::ResultPort, Role::Work, result ? result->port() : 0);
  h.coreName = TextOr(behaviour, Key::CoreName, Role::Work, kDefaultCoreName);
  h.deadlineSeconds = static_cast<int32_t>(
      behaviour.TakeNumber(Key::Deadline, Role::Work, kDefaultDeadline));

  // The unit is recorded only after every header field is settled, with its issue time from Now()
  // and the deadline actually sent.
  uint64_t unit = 0;
  error = book.Issue(in.userId, in.machineId, h.coreNumber, Now(), h.deadlineSeconds,
                     source, &unit);
  if (!error.empty()) return Failure(500, error);
  Answer answer;
  // The header comes first and the payload follows it directly.
  answer.body = WorkReplyHeader(h) + payload;
  answer.summary = " reply=work type=200 unit=" + std::to_string(unit) +
                   " core=" + Hex(h.coreNumber) +
                   " payload=" + std::to_string(h.payloadSize) +
                   " deadline=" + std::to_string(h.deadlineSeconds) +
                   " result=" + WireDotted(h.resultAddress) + ":" +
                   std::to_string(h.resultPort) + " source=" + LogEscape(source);
  return answer;
}

// A forced code skips the book entirely: nothing is judged or kept, and the unit stays open for a
// later real upload.
Answer DevServer::State::AnswerUpload(const Inspection& in) {
  Answer answer;
  if (std::optional<Setting> forced = behaviour.Take(Key::UploadCode, Role::Upload)) {
    answer.body = UploadReply(static_cast<uint32_t>(forced->number));
    answer.summary =
        " reply=upload code=" + std::to_string(forced->number) + " forced=yes";
    return answer;
  }
  // ClaimedUnit lets the payload source read a unit number from the result; the tests match opaque
  // results to the user's oldest open unit.
  UploadFacts facts{in.userId,       in.machineId, in.coreNumber,
                    in.declaredSize, in.payload,   payloads->ClaimedUnit(in.payload)};
  Verdict v = book.Judge(facts, Now());
  // Code 0 means the book could not judge or keep the result, for example an unwritable results
  // folder; that is a 500 with no body.
  if (v.code == 0) return Failure(500, v.detail);
  answer.body = UploadReply(v.code);
  answer.summary = " reply=upload code=" + std::to_string(v.code) +
                   " unit=" + std::to_string(v.unit) + " detail=" + LogEscape(v.detail);
  return answer;
}
