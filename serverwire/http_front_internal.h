// The inside of HttpFront, shared by its source files: the connections the
// loop owns, the lanes of worker threads and the budget of body bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "serverwire/http_front.h"
#include "serverwire/log_throttle.h"

using FrontClock = std::chrono::steady_clock;

// The body bytes announced by the requests held, against a limit.
// Thread-safe: the loop takes, whichever thread drops a body gives back.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  // Takes bytes unless that would pass the limit.
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes) { held_.fetch_sub(bytes); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// Bytes of a budget held for one body; given back when it goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BodyBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  ~BudgetHold() {
    if (budget_ != nullptr) budget_->Give(bytes_);
  }
  BudgetHold(BudgetHold&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }

 private:
  BodyBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

enum class Phase : uint8_t {
  Head,       // reading the head
  Body,       // reading the body
  Handling,   // the request is in a lane
  Held,       // the reply is ready and waits for its delay to pass
  Writing,    // writing the reply
  Lingering,  // replied before the request was read whole: discarding the rest
};

struct FrontConnection {
  OwnedFd fd;
  uint32_t peer = 0;  // host order
  const FrontPort* port = nullptr;
  Phase phase = Phase::Head;
  FrontClock::time_point deadline = FrontClock::time_point::max();  // max: none
  std::string in;       // the head as read so far, then the body
  size_t searched = 0;  // bytes of in searched for the head's end
  RequestHead head;
  BudgetHold hold;
  std::string out;  // the reply's head and body
  size_t outSent = 0;
  OwnedFd file;  // the reply's body, when it is a file
  uint64_t fileSize = 0;
  uint64_t fileSent = 0;
  bool lingerAfter = false;
  bool peerGone = false;  // hung up while its request was handled
};

struct FrontTask {
  uint64_t connection;
  FrontRequest request;
  BudgetHold hold;
};

// A pool of threads taking tasks in order. Thread-safe.
class FrontLane {
 public:
  FrontLane(size_t threads, std::function<void(FrontTask&)> run);
  ~FrontLane();  // Stop
  void Push(FrontTask task);
  // Drops the tasks queued and waits for those running.
  void Stop();

 private:
  void Work();

  std::function<void(FrontTask&)> run_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<FrontTask> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct HttpFront::State {
  State(FrontLimits l, std::vector<size_t> threads, Route r, Handler h, Log g)
      : limits(l),
        laneThreads(std::move(threads)),
        route(std::move(r)),
        handler(std::move(h)),
        log(std::move(g)),
        throttle(log),
        budget(l.bodyBudget) {}

  const FrontLimits limits;
  const std::vector<size_t> laneThreads;
  const Route route;
  const Handler handler;
  const Log log;
  LogThrottle throttle;  // owned by the loop's thread once it runs
  Refusal refusal;  // may be empty
  std::vector<std::unique_ptr<FrontPort>> ports;
  BodyBudget budget;
  std::vector<std::unique_ptr<FrontLane>> lanes;
  OwnedFd epoll;
  OwnedFd wake;  // an eventfd: a reply is done, or the loop is to stop
  std::atomic<bool> stopping{false};
  std::thread loop;
  std::mutex doneLock;
  std::vector<std::pair<uint64_t, FrontReply>> done;  // replies for the loop

  // Owned by the loop's thread once it runs.
  std::unordered_map<uint64_t, FrontConnection> connections;
  std::unordered_map<uint32_t, uint32_t> perAddress;  // open connections by source
  std::set<std::pair<FrontClock::time_point, uint64_t>> deadlines;
  uint64_t nextId = kFirstConnection;
  FrontClock::time_point acceptPausedUntil{};  // after running out of descriptors
  bool acceptPaused = false;
  std::string scratch = std::string(65536, '\0');

  // epoll data of the wake-up descriptor; ports are 1 + their index.
  static constexpr uint64_t kWakeId = 0;
  static constexpr uint64_t kFirstConnection = uint64_t{1} << 32;

  // http_front.cpp: runs one task on a worker thread.
  void Work(FrontTask& task);

  // http_front_loop.cpp
  void Run();
  void Accept(const FrontPort& port);
  void PauseAccepting(bool paused);
  void TakeReplies();
  void Expire(FrontClock::time_point now);
  int WaitMs(FrontClock::time_point now) const;

  // http_front_read.cpp
  void Read(uint64_t id, FrontConnection& c);
  void ReadHead(uint64_t id, FrontConnection& c);
  void ReadBody(uint64_t id, FrontConnection& c);
  void Drain(uint64_t id, FrontConnection& c);
  void HandOff(uint64_t id, FrontConnection& c);
  // After a reply given before the request was read whole.
  void BeginLinger(uint64_t id, FrontConnection& c);
  void Refuse(uint64_t id, FrontConnection& c, int status, const char* reason);

  // http_front_write.cpp
  // Writes reply now, or holds it for its delay.
  void Answer(uint64_t id, FrontConnection& c, FrontReply reply);
  void BeginWriting(uint64_t id, FrontConnection& c);
  void Write(uint64_t id, FrontConnection& c);
  void SetDeadline(uint64_t id, FrontConnection& c, FrontClock::time_point when);
  void Watch(uint64_t id, FrontConnection& c, uint32_t events);
  void Close(uint64_t id);
  // "port=NAME from=ADDRESS" of c, for the log.
  std::string Where(const FrontConnection& c) const;
  // Logs that the connection at where was dropped for reason, within the
  // throttle's bound.
  void LogDrop(const std::string& where, const char* reason);
};
