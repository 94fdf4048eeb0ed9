// Answering packets: assignments, user IDs, work and results.
#include <httplib.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "projectserver/project_server_internal.h"
#include "protocol/packets.h"
#include "runtime/time.h"
#include "serverwire/replies.h"
#include "serverwire/user_tag.h"
#include "serverwire/wire.h"

namespace {

// News text that every assignment reply carries to the volunteer.
constexpr const char* kNews = "Thank you for computing with us";

// Joins the inspection's problems with commas for the log, so {"a", "b"} gives "a,b"; with no
// problem at all it gives "ok".
std::string CheckText(const std::vector<std::string>& problems) {
  if (problems.empty()) return "ok";
  std::string text;
  for (const std::string& p : problems) text += (text.empty() ? "" : ",") + p;
  return text;
}

// A status with no body: Post sets content only for status 200. The reason goes into the log
// summary escaped, so a store error cannot break the line.
Reply HttpError(int status, const std::string& reason) {
  Reply reply;
  reply.httpStatus = status;
  reply.summary =
      " reply=http-" + std::to_string(status) + " reason=" + LogEscape(reason);
  return reply;
}

// The reply when the store failed: the client retries later, and the log
// keeps it at every level.
Reply StoreFailed(const std::string& error) {
  Reply reply = HttpError(503, error);
  reply.fault = true;
  return reply;
}

// The work reply that refuses a request.
Reply NotAuthenticated(const char* reason) {
  // The refusal travels as HTTP 200 with a work header of type 460, and the log's type matches it.
  // An empty reason adds nothing to the summary.
  WorkHeader h{};
  h.type = PACKET_WORK_NOT_AUTHENTICATED;
  Reply reply;
  reply.body = WorkReplyHeader(h);
  reply.summary = " reply=work type=460";
  if (*reason != '\0') reply.summary += std::string(" reason=") + reason;
  return reply;
}

// Uppercase hex with no leading zeros, so 0xD1 gives "D1". Twenty bytes hold the 16 digits of any
// 64-bit value plus the NUL.
std::string Hex(uint64_t v) {
  char text[20];
  std::snprintf(text, sizeof text, "%" PRIX64, v);
  return text;
}

// The store's clock: seconds since 1970, the same on every machine that
// shares a database.
int64_t StoreNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// Inspects the packet, rate-checks it, answers it by role, writes one log line, and returns the
// delay the front end holds the reply back by. The delay stays zero unless RateRefusal sets it.
std::chrono::milliseconds ProjectServer::State::Post(const std::string& where,
                                                     const httplib::Request& req,
                                                     httplib::Response& res) {
  TimeValue now{};
  TimeNow(&now);
  // Work requests and uploads name the address the client was given.
  Inspection in = InspectRequest(req.body, publicAddress, now.seconds);
  // Any path other than "/" counts as a problem, so each role gives its usual refusal for a faulty
  // packet.
  if (RequestPath(req.path) != "/") in.problems.push_back("path-not-root");

  Reply reply;
  bool farOver = false;
  if (!in.answerable) {
    reply = HttpError(400, "not a request packet");
  } else if (in.problems.empty() && !WithinRate(in.role, req.remote_addr, &farOver)) {
    reply = RateRefusal(in, farOver);
  } else if (in.role == Role::Assign) {
    reply = AnswerAssignment(in, req.local_port);
  } else if (in.role == Role::UserId) {
    reply = AnswerUserId(in);
  } else if (in.role == Role::Work) {
    reply = AnswerWork(in, req.local_port);
  } else {
    reply = AnswerUpload(in);
  }
  res.status = reply.httpStatus;
  // Error statuses go out with an empty body.
  if (reply.httpStatus == 200)
    res.set_content(std::move(reply.body), "application/octet-stream");
  const char* role = in.answerable ? RoleName(in.role) : "unknown";
  // Replies marked as faults are logged as Fault, so a faultsOnly server still keeps store
  // failures.
  Log(reply.fault ? LogKind::Fault : LogKind::Traffic,
      "port=" + where + " from=" + LogEscape(req.remote_addr) + " role=" + role +
      " check=" + CheckText(in.problems) + " path=" + LogEscape(req.path) + in.fields +
      reply.summary);
  return reply.delay;
}

Reply ProjectServer::State::AnswerAssignment(const Inspection& in, int localPort) {
  // Any problem at all, the path included, gives 400.
  if (!in.problems.empty()) return HttpError(400, "faulty assignment request");
  AssignmentAnswer a{};
  a.workServer = publicAddress;
  a.coreLocation = WireDotted(publicAddress) + ":" + std::to_string(localPort) + "/cores";
  a.news = kNews;
  a.answer = ChallengeAnswer(in.challenge);
  // The words go back in the reply, and AnswerWork later redeems them.
  words.Issue(&a.word1, &a.word2);
  Reply reply;
  reply.body = AssignmentReply(a);
  reply.summary = " reply=assignment work=" + WireDotted(a.workServer) + ":" +
                  std::to_string(localPort) + " words=" + std::to_string(a.word1);
  return reply;
}

Reply ProjectServer::State::AnswerUserId(const Inspection& in) {
  if (!in.problems.empty()) return HttpError(400, "faulty user-ID request");
  uint64_t id = 0;
  // Blocks until the batch holding this change is committed. A non-empty result is the store's
  // error and is answered 503.
  std::string error = Change([&](Store& store) {
    return store.IssueUserId(in.userName, in.team, StoreNow(), &id);
  });
  if (!error.empty()) return StoreFailed(error);
  Reply reply;
  reply.body = UserIdReply(id);
  // The ID is what the client proves itself with from now on: the log
  // shows its tag alone.
  reply.summary = " reply=user-id user=" + UserTag(id);
  return reply;
}

Reply ProjectServer::State::AnswerWork(const Inspection& in, int localPort) {
  // The problems are checked first, so a faulty request never reaches Redeem. Words named only by
  // refused requests therefore stay good for a later genuine one.
  if (!in.problems.empty() || !words.Redeem(in.word1, in.word2))
    return NotAuthenticated("");
  HandedUnit unit;
  HandOutcome outcome = HandOutcome::NoneFree;
  std::string error = Change([&](Store& store) {
    return store.HandOut({in.userId, in.machineId, in.userName, in.team}, StoreNow(), &unit,
                         &outcome);
  });
  if (!error.empty()) return StoreFailed(error);
  // Work is for user IDs this project issued.
  if (outcome == HandOutcome::UnknownUser) return NotAuthenticated("user-id-not-issued");
  // Every refusal below is a 503, which the client retries. Full and slowed refusals are counted
  // for the published limits.
  if (outcome == HandOutcome::NoneFree) return HttpError(503, "no unit free");
  if (outcome == HandOutcome::HostFull) {
    ++refusedFull;
    return HttpError(503, "host holds its limit of open units");
  }
  if (outcome == HandOutcome::UserFull) {
    ++refusedFull;
    return HttpError(503, "user holds its limit of open units on all its machines");
  }
  if (outcome == HandOutcome::HostSlowed) {
    ++refusedSlowed;
    return HttpError(503, "host slowed by an invalid result");
  }
  WorkHeader h{};
  h.type = PACKET_WORK_ASSIGNMENT;
  h.coreNumber = unit.core;
  h.payloadSize = static_cast<uint32_t>(unit.payload.size());
  h.resultAddress = publicAddress;
  // Names the separate result listener when one is open, else the port this request came in on.
  h.resultPort = static_cast<uint32_t>(result ? result->port() : localPort);
  h.coreName = unit.name;
  h.deadlineSeconds = unit.deadlineSeconds;
  Reply reply;
  // The payload follows the header directly, and its length is the payloadSize above.
  reply.body = WorkReplyHeader(h) + unit.payload;
  reply.summary =
      " reply=work type=200 unit=" + std::to_string(unit.number) +
      " core=" + Hex(unit.core) + " payload=" + std::to_string(h.payloadSize) +
      " deadline=" + std::to_string(h.deadlineSeconds) +
      " result=" + WireDotted(h.resultAddress) + ":" + std::to_string(h.resultPort);
  return reply;
}

Reply ProjectServer::State::AnswerUpload(const Inspection& in) {
  ResultUpload upload{in.userId,  in.machineId, in.coreNumber, in.declaredSize,
                      in.payload, in.userName,  in.team};
  // The size checks answer with their own codes; any other fault of the
  // header leaves the result unjudged.
  bool onlySizeFaults = true;
  // The two size problems still reach TakeResult, which answers them with upload codes of its own.
  // Any other problem gives 400.
  for (const std::string& p : in.problems) {
    if (p != "payload-size-mismatch" && p != "payload-above-limit")
      onlySizeFaults = false;
  }
  if (!onlySizeFaults) return HttpError(400, "faulty upload header");
  UploadVerdict v{};
  std::string error = Change([&](Store& store) {
    v = store.TakeResult(upload, StoreNow());
    // Code 0 marks a store failure, and its detail becomes the error. Every other code is a
    // verdict that was committed.
    return v.code == 0 ? v.detail : std::string();
  });
  // Answered only once the verdict is committed: a 400 means kept.
  if (!error.empty()) return StoreFailed(error);
  // Only an accepted result wakes the checker thread.
  if (v.code == UPLOAD_ACCEPTED) checker->Wake();
  Reply reply;
  reply.body = UploadReply(v.code);
  reply.summary = " reply=upload code=" + std::to_string(v.code) +
                  " unit=" + std::to_string(v.unit) + " detail=" + LogEscape(v.detail);
  return reply;
}
