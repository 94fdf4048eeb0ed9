#include "serverwire/http_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serverwire/http_front_internal.h"
#include "serverwire/packet_check.h"

namespace {

// Connections waiting to be accepted: a crowd of clients arriving at once
// must not find the queue full and wait a second to try again.
constexpr int kBacklog = 1024;

// Descriptors beyond two for each connection (its socket and a file it may
// be sent): the ports, the loop's own, and what the handlers open.
constexpr rlim_t kSpareDescriptors = 256;

// Raises the soft limit of open descriptors to what the connection limit
// may need, within the hard limit. "" or why it cannot.
std::string EnsureDescriptors(uint32_t connections) {
  const rlim_t needed = 2 * rlim_t{connections} + kSpareDescriptors;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::strerror(errno);
  if (limit.rlim_cur >= needed) return "";
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    return "a limit of " + std::to_string(connections) + " connections needs " +
           std::to_string(needed) + " open files, but the system allows " +
           std::to_string(limit.rlim_max) + "; give a lower connection limit";
  }
  limit.rlim_cur = needed;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::strerror(errno);
  return "";
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool BodyBudget::Take(uint64_t bytes) {
  uint64_t held = held_.load();
  do {
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

FrontLane::FrontLane(size_t threads, std::function<void(FrontTask&)> run)
    : run_(std::move(run)) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

FrontLane::~FrontLane() {
  Stop();
}

void FrontLane::Push(FrontTask task) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(task));
  }
  changed_.notify_one();
}

void FrontLane::Stop() {
  std::deque<FrontTask> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  changed_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void FrontLane::Work() {
  for (;;) {
    FrontTask task;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_(task);
  }
}

void HttpFront::State::Work(FrontTask& task) {
  FrontReply reply;
  // A handler that throws must not take the server down: its request gets
  // the error a client retries.
  try {
    reply = handler(task.request);
  } catch (const std::exception& e) {
    reply = FrontReply{};
    reply.status = 500;
    log(LogKind::Fault, "port=" + task.request.port->name() + " from=" + task.request.remoteAddress +
        " role=none reply=http-500 reason=" + LogEscape(e.what()));
  }
  // The body is not needed any more: its bytes go back to the budget.
  task = FrontTask{task.connection, FrontRequest{}, BudgetHold{}};
  {
    std::lock_guard<std::mutex> hold(doneLock);
    done.emplace_back(task.connection, std::move(reply));
  }
  const uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write only delays the
  // reply to the loop's next wake-up.
  [[maybe_unused]] ssize_t written = write(wake.get(), &one, sizeof one);
}

HttpFront::HttpFront(FrontLimits limits, std::vector<size_t> laneThreads, Route route,
                     Handler handler, Log log)
    : state_(std::make_unique<State>(limits, std::move(laneThreads), std::move(route),
                                     std::move(handler), std::move(log))) {}

HttpFront::~HttpFront() {
  Stop();
}

void HttpFront::SetRefusal(Refusal refusal) {
  state_->refusal = std::move(refusal);
}

const FrontPort* HttpFront::Listen(const std::string& name, const std::string& address,
                                   int port, std::string* error) {
  const std::string cannot =
      name + ": cannot listen on " + address + " port " + std::to_string(port) + ": ";
  OwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *error = cannot + std::strerror(errno);
    return nullptr;
  }
  // Not SO_REUSEPORT: a second server must fail to start on a busy port
  // rather than share it silently.
  int yes = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof a;
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    *error = cannot + "not an IPv4 address";
    return nullptr;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd.get(), kBacklog) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    *error = cannot + std::strerror(errno);
    return nullptr;
  }
  state_->ports.push_back(
      std::make_unique<FrontPort>(name, ntohs(a.sin_port), std::move(fd)));
  return state_->ports.back().get();
}

std::string HttpFront::Start() {
  State& s = *state_;
  if (s.laneThreads.empty()) return "no lane of worker threads";
  if (std::string error = EnsureDescriptors(s.limits.total); !error.empty()) return error;
  s.epoll = OwnedFd(epoll_create1(EPOLL_CLOEXEC));
  s.wake = OwnedFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (s.epoll.get() < 0 || s.wake.get() < 0)
    return std::string("no event loop: ") + std::strerror(errno);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = State::kWakeId;
  bool added = epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.wake.get(), &e) == 0;
  for (size_t i = 0; i < s.ports.size() && added; ++i) {
    e.data.u64 = i + 1;
    added = epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, s.ports[i]->fd(), &e) == 0;
  }
  if (!added) return std::string("no event loop: ") + std::strerror(errno);
  for (size_t threads : s.laneThreads) {
    s.lanes.push_back(
        std::make_unique<FrontLane>(threads, [&s](FrontTask& task) { s.Work(task); }));
  }
  s.loop = std::thread([&s] { s.Run(); });
  return "";
}

void HttpFront::Stop() {
  State& s = *state_;
  s.stopping = true;
  if (s.loop.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(s.wake.get(), &one, sizeof one);
    s.loop.join();
  }
  for (std::unique_ptr<FrontLane>& lane : s.lanes) lane->Stop();
  s.lanes.clear();
  s.done.clear();
  for (std::unique_ptr<FrontPort>& port : s.ports) port->CloseSocket();
}
