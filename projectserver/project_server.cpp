#include "projectserver/project_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "projectserver/project_server_internal.h"
#include "serverwire/state_file.h"

namespace {

// Request threads per port: requests that wait on the store must not hold
// up assignments, which need none, and the more changes wait on one
// commit, the fewer commits.
constexpr size_t kThreadsPerPort = 128;

// Whether this thread's current request was answered and logged by the
// server's own handlers; the library runs a request's handler and its logger
// on the same thread.
thread_local bool answeredHere = false;

uint32_t ParseIPv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

}  // namespace

ProjectServer::ProjectServer(ProjectSetup setup) : state_(std::make_unique<State>()) {
  state_->setup = std::move(setup);
}

ProjectServer::~ProjectServer() {
  Stop();
}

std::string ProjectServer::Start() {
  State& s = *state_;
  s.publicAddress =
      s.setup.publicAddress ? s.setup.publicAddress : ParseIPv4(s.setup.listen);
  if (s.publicAddress == 0) {
    return "the listen address " + s.setup.listen +
           " names no single IPv4 address; give --public-address";
  }
  std::string error = s.OpenStore();
  auto make = [&s](const char* name) {
    return std::make_unique<Listener>(name, s.Handlers(name), s.setup.listen);
  };
  if (error.empty()) {
    s.primary = make("assign1");
    error = s.primary->Open(s.setup.assign1Port, false);
  }
  if (error.empty()) {
    s.secondary = make("assign2");
    error = s.secondary->Open(s.setup.assign2Port, false);
  }
  if (error.empty() && s.setup.resultPort >= 0) {
    s.result = make("result");
    error = s.result->Open(s.setup.resultPort, false);
  }
  if (error.empty() && !s.setup.readyPath.empty()) {
    std::string text = "assign1=" + std::to_string(s.primary->port()) + "\n" +
                       "assign2=" + std::to_string(s.secondary->port()) + "\n";
    if (s.result) text += "result=" + std::to_string(s.result->port()) + "\n";
    error = WriteWholeFile(s.setup.readyPath, text);
  }
  if (!error.empty()) Stop();
  return error;
}

void ProjectServer::Stop() {
  State& s = *state_;
  for (std::unique_ptr<Listener>* l : {&s.primary, &s.secondary, &s.result}) {
    if (*l) (*l)->Close();
  }
  s.checker.reset();
  s.batch.reset();
  s.connections.clear();
}

std::string ProjectServer::State::OpenStore() {
  // Syncing a commit costs more than the changes in it, so changes are
  // batched many to a commit. SQLite takes one writer at a time; a
  // PostgreSQL server on a machine of its own may gain from a few.
  const int count = IsPostgresUrl(setup.db) ? std::max(setup.connections, 1) : 1;
  std::vector<Store*> writers;
  for (int i = 0; i < count; ++i) {
    std::string error;
    connections.push_back(Store::Open(setup.db, &error));
    if (!connections.back()) {
      connections.clear();
      return error;
    }
    writers.push_back(connections.back().get());
  }
  batch = std::make_unique<WriteBatch>(writers);
  std::string error;
  std::unique_ptr<Store> reader = Store::Open(setup.db, &error);
  if (!reader) return error;
  checker = std::make_unique<ResultChecker>(std::move(reader), *batch, setup.compareSeconds,
                                            [this](const std::string& line) { Log(line); });
  return "";
}

std::string ProjectServer::State::Change(const WriteBatch::Change& change) {
  return batch->Run(change);
}

void ProjectServer::State::Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(logLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Listener::Install ProjectServer::State::Handlers(const std::string& where) {
  return [this, where](httplib::Server& server, std::shared_ptr<StopSignal>) {
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreadsPerPort); };
    server.Post(".*", [this, where](const httplib::Request& req, httplib::Response& res) {
      Post(where, req, res);
      answeredHere = true;
    });
    server.Get(".*", [this, where](const httplib::Request& req, httplib::Response& res) {
      Get(where, req, res);
      answeredHere = true;
    });
    // Requests the handlers never see (another method, a body too large)
    // are answered by the library; they are logged too.
    server.set_logger([this, where](const httplib::Request& req,
                                    const httplib::Response& res) {
      if (!answeredHere) {
        Log("port=" + where + " from=" + LogEscape(req.remote_addr) +
            " role=none method=" + LogEscape(req.method) +
            " path=" + LogEscape(req.path) + " reply=http-" + std::to_string(res.status));
      }
      answeredHere = false;
    });
  };
}
