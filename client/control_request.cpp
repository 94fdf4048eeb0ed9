// Reading and answering one request of the control channel.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/compute_pause.h"
#include "client/control_channel_internal.h"
#include "client/finish_request.h"
#include "facts/control_wire.h"
#include "output/log.h"

namespace {

// The state lines every "ok" carries.
std::string State() {
  const unsigned reasons = PauseReasonsNow();
  std::string state = "ok\npaused " + std::to_string(reasons) + "\n";
  for (unsigned r = 0; r < PAUSE_REASON_COUNT; ++r) {
    if ((reasons >> r & 1) == 0) continue;
    const auto reason = static_cast<PauseReason>(r);
    state += std::string("reason ") + PauseReasonKey(reason) + " " +
             PauseReasonText(reason) + "\n";
  }
  return state + (FinishRequested() ? "finishing yes\n" : "finishing no\n");
}

// The volunteer's pause is saved before it takes effect and removed before
// it ends, so that what the reply says is what a restart finds. Where the
// file cannot follow, the pause follows the volunteer all the same: the
// machine is theirs now, and the warning says what a restart will do.
std::string Pause(uid_t peer, bool holds) {
  std::string why;
  const int saved = holds ? PauseFileSave(&why) : PauseFileClear(&why);
  LogAt(LEVEL_PROGRESS, "+ tvx-control %s (user %u)\n", holds ? "pause" : "resume",
        static_cast<unsigned>(peer));
  PauseSet(PauseReason::kVolunteer, holds);
  if (saved == 0) return State();
  LogAt(LEVEL_PROGRESS, "- Warning: %s\n", why.c_str());
  return State() + "warning " + why +
         (holds ? "; the pause ends if the client restarts\n"
                : "; the pause comes back if the client restarts\n");
}

}  // namespace

std::string ControlAnswer(const std::string& verb, uid_t peer) {
  if (verb == "pause") return Pause(peer, true);
  if (verb == "resume") return Pause(peer, false);
  if (verb == "finish") {
    LogAt(LEVEL_PROGRESS, "+ tvx-control finish (user %u)\n",
          static_cast<unsigned>(peer));
    FinishRequest();
    return State();
  }
  if (verb == "status") return State();
  return "error unknown request; the requests are pause, resume, finish and status\n";
}

std::string ControlReadRequest(int fd, std::string* verb) {
  verb->clear();
  char request[CONTROL_REQUEST_MAX + 1];
  size_t got = 0;
  for (;;) {
    const ssize_t n = recv(fd, request + got, sizeof request - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "error no request came in time\n";
    if (n == 0) return "error the request is not ended by a line feed\n";
    got += static_cast<size_t>(n);
    const void* end = std::memchr(request, '\n', got);
    if (end != nullptr) {
      const auto length = static_cast<size_t>(static_cast<const char*>(end) - request);
      if (length + 1 > CONTROL_REQUEST_MAX) return "error the request is too long\n";
      if (length + 1 != got) return "error one request per connection\n";
      verb->assign(request, length);
      return "";
    }
    if (got > CONTROL_REQUEST_MAX - 1) return "error the request is too long\n";
  }
}
