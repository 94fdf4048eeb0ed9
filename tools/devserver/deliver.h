// Sending a reply body, faithfully or misbehaving as the behaviour says for
// its role: another HTTP status with no body, CR LF in front of the body, a
// reply that stalls after some bytes, or one cut off after some bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/devserver/behaviour.h"

namespace httplib {
struct Response;
}

// Tells stalled replies that the server is stopping.
class StopSignal {
 public:
  void Stop();
  // Waits up to interval; true once stopping.
  bool WaitFor(std::chrono::milliseconds interval);
  // Waits until Stop or until stillWanted (asked a few times a second)
  // returns false.
  template <typename F>
  void Wait(F stillWanted) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_ && stillWanted()) {
      changed_.wait_for(hold, std::chrono::milliseconds(200));
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
};

// Puts body into res with status 200 and what behaviour asks for role,
// counting one use of each setting it applies. Returns the log text of what
// was done (" send=..."), empty when the reply goes out as it is.
std::string Deliver(Behaviour& behaviour, Role role, std::string body,
                    httplib::Response& res, std::shared_ptr<StopSignal> stop);
