// What one source address may ask for, and the publication of the server's
// limits and refusals to the store.
#include <chrono>
#include <ctime>

#include "projectserver/project_server_internal.h"
#include "protocol/packets.h"
#include "serverwire/replies.h"
#include "serverwire/wire.h"

namespace {

constexpr auto kPublishEvery = std::chrono::seconds(10);

// The client shows the news of an assignment reply to its user.
constexpr const char* kTooMany = "Too many requests from your address: try again later";

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ProjectServer::State::WithinRate(Role role, const std::string& address,
                                      bool* farOver) {
  *farOver = false;
  const double now = SteadySeconds();
  if (role == Role::UserId) {
    if (idBuckets->Take(address, now, farOver)) return true;
    ++refusedIds;
    return false;
  }
  if (role != Role::Assign && role != Role::Work) return true;
  if (requestBuckets->Take(address, now, farOver)) return true;
  ++(role == Role::Assign ? refusedAssignments : refusedWork);
  return false;
}

Reply ProjectServer::State::RateRefusal(const Inspection& in, bool farOver) {
  Reply reply;
  // The same bytes, only later.
  if (farOver) reply.delay = kTarpit;
  const std::string held = farOver ? " held=" + std::to_string(kTarpit.count()) + "ms" : "";
  if (in.role != Role::Assign) {
    // Neither a user-ID reply nor a work reply has a refusal of its own that
    // the client retries: HTTP 503 is what it takes for "not now".
    reply.httpStatus = 503;
    reply.summary = " reply=http-503 reason=rate-limited" + held;
    return reply;
  }
  // A genuine answer naming no work server: the client stops before asking
  // for work, shows the news and tries again after its back-off.
  AssignmentAnswer a{};
  a.news = kTooMany;
  a.answer = ChallengeAnswer(in.challenge);
  reply.body = AssignmentReply(a);
  reply.summary = " reply=assignment work=0.0.0.0 reason=rate-limited" + held;
  return reply;
}

std::string ProjectServer::State::Publish() {
  ServerLimits l;
  l.name = WireDotted(publicAddress) + ":" + std::to_string(primary->port());
  l.startedAt = startedAt;
  l.updatedAt = static_cast<int64_t>(std::time(nullptr));
  l.openPerHost = setup.openPerHost;
  l.openPerUser = setup.openPerUser;
  l.requestRate = setup.requests.perMinute;
  l.requestBurst = setup.requests.burst;
  l.idRate = setup.ids.perMinute;
  l.idBurst = setup.ids.burst;
  l.refusedAssignments = refusedAssignments;
  l.refusedWork = refusedWork;
  l.refusedIds = refusedIds;
  l.refusedFull = refusedFull;
  l.refusedSlowed = refusedSlowed;
  return Change([&l](Store& store) { return store.PublishLimits(l); });
}

void ProjectServer::State::StartPublishing() {
  startedAt = static_cast<int64_t>(std::time(nullptr));
  stopPublishing = false;
  publisher = std::thread([this] {
    std::unique_lock<std::mutex> hold(publishLock);
    for (;;) {
      hold.unlock();
      const std::string error = Publish();
      if (!error.empty()) Log(LogKind::Fault, "limits not published: " + LogEscape(error));
      hold.lock();
      if (stopPublishing) return;
      publishWake.wait_for(hold, kPublishEvery, [this] { return stopPublishing; });
    }
  });
}

void ProjectServer::State::StopPublishing() {
  if (!publisher.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(publishLock);
    stopPublishing = true;
  }
  publishWake.notify_all();
  // The thread publishes once more on waking: the final counts.
  publisher.join();
}
