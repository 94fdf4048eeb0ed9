#include "projectserver/web_server.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "projectserver/web_feed.h"
#include "projectserver/web_pages.h"
#include "projectserver/web_server_internal.h"

namespace {

// The feeds are rebuilt at most this often, however often they are asked.
constexpr int64_t kFeedSeconds = 60;

// The pages' own threads: rendering from memory is quick, and the one store
// query a page makes is short.
constexpr size_t kPageThreads = 4;

// The pages must not take the processor from the protocol's work: every
// thread of theirs (the loop that reads and sends them, the workers that
// render them, the one that reads their figures) runs at a lower priority
// (Linux sets it per thread), so on a busy machine pages wait, commits do
// not. Raising one's own niceness is always allowed.
void LowerThisThread() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

// Lowers the calling thread the first time it calls: the front end's
// threads are its own, and known only by what they run.
void LowerOnce() {
  static thread_local const bool lowered = (LowerThisThread(), true);
  (void)lowered;
}

int64_t Now() {
  return static_cast<int64_t>(time(nullptr));
}

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "The request is malformed.";
    case 411:
      return "A request with a body must give its length.";
    case 413:
      return "Page requests carry no body.";
    case 431:
      return "The request's head is too long.";
    case 503:
      return "The server is busy; try again in a moment.";
    case 505:
      return "Only HTTP/1.0 and HTTP/1.1 are spoken here.";
    default:
      return "The request was refused.";
  }
}

// bytes in a file of memory of their own, into *file. "" or why not.
std::string HoldInMemory(const std::string& bytes, FeedFile* file) {
  OwnedFd fd(memfd_create("tvx-feed", MFD_CLOEXEC));
  if (fd.get() < 0) return std::string("no memory file for the feed: ") + std::strerror(errno);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("cannot hold the feed: ") + std::strerror(errno);
    done += static_cast<size_t>(n);
  }
  file->fd = std::move(fd);
  file->size = bytes.size();
  return "";
}

}  // namespace

FrontReply HtmlReply(int status, std::string page) {
  FrontReply reply;
  reply.status = status;
  reply.contentType = "text/html; charset=utf-8";
  reply.body = std::move(page);
  return reply;
}

WebServer::WebServer(WebSetup setup, Log log) : state_(std::make_unique<State>()) {
  state_->setup = std::move(setup);
  state_->log = std::move(log);
}

WebServer::~WebServer() {
  Stop();
}

int WebServer::port() const {
  return state_->port ? state_->port->port() : 0;
}

int64_t WebServer::pageQueries() const {
  return state_->pageQueries.load();
}

std::string WebServer::Start() {
  State& s = *state_;
  std::string error;
  s.refreshStore = Store::Open(s.setup.db, &error);
  if (s.refreshStore) s.pageStore = Store::Open(s.setup.db, &error);
  if (s.pageStore) error = s.Refresh();
  if (error.empty()) {
    // Pages carry no body; a request with one is refused unread.
    FrontLimits limits = s.setup.limits;
    limits.largestBody = 0;
    limits.bodyBudget = 0;
    s.front = std::make_unique<HttpFront>(
        limits, std::vector<size_t>{kPageThreads},
        // The route runs on the loop's thread, the handler on a worker's.
        [](const FrontRequest&) {
          LowerOnce();
          return size_t{0};
        },
        [&s](FrontRequest& request) {
          LowerOnce();
          return s.Answer(request);
        },
        s.log);
    s.front->SetRefusal([](int status) {
      return HtmlReply(status, ErrorPage(status, Reason(status), Now()));
    });
    s.port = s.front->Listen("web", s.setup.address, s.setup.port, &error);
  }
  if (error.empty()) error = s.front->Start();
  if (error.empty()) s.refresher = std::thread([&s] { s.RefreshUntilStopped(); });
  if (!error.empty()) Stop();
  return error;
}

void WebServer::Stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> hold(s.stopLock);
    s.stopping = true;
  }
  s.stopChanged.notify_all();
  if (s.refresher.joinable()) s.refresher.join();
  if (s.front) s.front->Stop();
  s.port = nullptr;
  s.front.reset();
  s.pageStore.reset();
  s.refreshStore.reset();
}

std::shared_ptr<const WebSnapshot> WebServer::State::Current() {
  std::lock_guard<std::mutex> hold(snapshotLock);
  return snapshot;
}

std::string WebServer::State::Refresh() {
  auto next = std::make_shared<WebSnapshot>();
  const std::shared_ptr<const WebSnapshot> previous = Current();
  std::string error = BuildWebSnapshot(*refreshStore, Now(), previous.get(), next.get());
  if (!error.empty()) return error;
  std::lock_guard<std::mutex> hold(snapshotLock);
  snapshot = std::move(next);
  return "";
}

void WebServer::State::RefreshUntilStopped() {
  LowerThisThread();
  std::unique_lock<std::mutex> hold(stopLock);
  while (!stopChanged.wait_for(hold, std::chrono::seconds(setup.refreshSeconds),
                               [this] { return stopping; })) {
    hold.unlock();
    // The pages go on showing the figures read last.
    const std::string error = Refresh();
    if (!error.empty()) log(LogKind::Fault, "port=web role=refresh error=" + LogEscape(error));
    hold.lock();
  }
}

std::shared_ptr<const WebFeeds> WebServer::State::Feeds(std::string* error) {
  std::lock_guard<std::mutex> hold(feedLock);
  const std::shared_ptr<const WebSnapshot> current = Current();
  if (feeds && (feeds->of == current || Now() - feeds->builtAt < kFeedSeconds)) return feeds;
  auto next = std::make_shared<WebFeeds>();
  next->of = current;
  next->builtAt = Now();
  const std::string users = UsersFeed(*current), teams = TeamsFeed(*current);
  std::string usersGz, teamsGz;
  *error = Gzip(users, &usersGz);
  if (error->empty()) *error = Gzip(teams, &teamsGz);
  const std::string* texts[4] = {&users, &usersGz, &teams, &teamsGz};
  for (int i = 0; i < 4 && error->empty(); ++i) *error = HoldInMemory(*texts[i], &next->files[i]);
  if (!error->empty()) return nullptr;
  feeds = std::move(next);
  return feeds;
}
