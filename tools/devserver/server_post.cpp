/*
 * Handles every POST. Under the lock it polls the control file, reads the body as a packet and
 * passes it, by role, to the Answer methods. A 200 answer goes out through Deliver and any other
 * status goes out bare. The body is then kept and one log line is written. The sequence number is
 * taken first, so the log line and the kept body share it.
 */
#include <arpa/inet.h>
#include <httplib.h>

#include "runtime/time.h"
#include "tools/devserver/server_internal.h"

namespace {

// The address a request arrived at, first octet most significant; 0 when it
// is not IPv4.
uint32_t LocalAddress(const std::string& text) {
  // inet_pton returns 1 only for dotted IPv4 text; IPv6 text gives 0. ntohl puts the first octet
  // in the top byte.
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

// Comma-joined: {"version-text", "path-not-root"} gives "version-text,path-not-root".
std::string CheckText(const std::vector<std::string>& problems) {
  if (problems.empty()) return "ok";
  std::string text;
  for (const std::string& p : problems) text += (text.empty() ? "" : ",") + p;
  return text;
}

}  // namespace

void DevServer::State::Post(const std::string& where,
                            const std::shared_ptr<StopSignal>& closing,
                            const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> hold(lock);
  PollControl();
  const uint64_t seq = log.Next();
  TimeValue now{};
  TimeNow(&now);
  // Inspection gets the real clock, not Now(), so a clock offset moves only deadlines.
  Inspection in = InspectRequest(req.body, LocalAddress(req.local_addr), now.seconds);
  // A path other than "/" is still answered; it shows only in the log.
  if (RequestPath(req.path) != "/") in.problems.push_back("path-not-root");

  Answer answer;
  // An unreadable packet is a 400 with no body.
  if (!in.answerable) {
    answer.httpStatus = 400;
  } else if (in.role == Role::Assign) {
    answer = AnswerAssignment(in, req.local_port);
  } else if (in.role == Role::UserId) {
    answer = AnswerUserId(in);
  } else if (in.role == Role::Work) {
    answer = AnswerWork(in);
  } else {
    answer = AnswerUpload(in);
  }
  std::string sent;
  // Only a 200 answer passes through Deliver, so misbehaviour never applies to failures.
  if (answer.httpStatus == 200) {
    sent = Deliver(behaviour, in.role, std::move(answer.body), res, closing);
  } else {
    res.status = answer.httpStatus;
    sent = " send=status-" + std::to_string(answer.httpStatus);
  }
  // "unknown" is also the role in the kept file's name.
  const char* role = in.answerable ? RoleName(in.role) : "unknown";
  // Failing to keep the body changes nothing in the reply; the error only joins the log line.
  std::string kept = log.Keep(seq, role, req.body);
  log.Line("seq=" + std::to_string(seq) + " port=" + where + " role=" + role +
           " check=" + CheckText(in.problems) + " path=" + LogEscape(req.path) +
           " http=" + LogEscape(req.version) + in.fields + answer.summary + sent +
           (kept.empty() ? "" : " keep-error=" + LogEscape(kept)));
}
