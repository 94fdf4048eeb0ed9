// Sending a reply body, faithfully or misbehaving as the behaviour says for
// its role: another HTTP status with no body, CR LF in front of the body, a
// reply that stalls after some bytes, one cut off after some bytes, or one
// that drips out a byte at a time.
#pragma once

#include <memory>
#include <string>

#include "tools/devserver/behaviour.h"
#include "serverwire/stop_signal.h"

namespace httplib {
struct Response;
}

// Puts body into res with status 200 and what behaviour asks for role,
// counting one use of each setting it applies. A stalled or dripping reply
// holds until closing is told to stop. Returns the log text of what was done
// (" send=..."), empty when the reply goes out as it is.
std::string Deliver(Behaviour& behaviour, Role role, std::string body,
                    httplib::Response& res, std::shared_ptr<StopSignal> stop);
