// Telling waiting threads that something stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A one-way signal that something is stopping: the listener that ends its
// stalled replies, the server that ends its watcher thread.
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
