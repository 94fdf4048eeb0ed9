#include "serverwire/stop_signal.h"

bool StopSignal::WaitFor(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, interval, [this] { return stopping_; });
  return stopping_;
}

void StopSignal::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopping_ = true;
  changed_.notify_all();
}
