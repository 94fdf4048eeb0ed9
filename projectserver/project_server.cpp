#include "projectserver/project_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "projectserver/project_server_internal.h"
#include "protocol/packets.h"
#include "serverwire/state_file.h"
#include "serverwire/wire.h"

namespace {

// The lanes of worker threads. Requests that wait on the store's commit
// must not hold up assignments, which need none, nor the other requests
// that need none; and the more changes wait on one commit, the fewer
// commits, so the store's lane has threads enough for many at once.
constexpr size_t kQuickLane = 0;
constexpr size_t kStoreLane = 1;
constexpr size_t kQuickThreads = 4;
constexpr size_t kStoreThreads = 64;

uint32_t ParseIPv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return 0;
  return ntohl(address.s_addr);
}

// The store's lane for packets that change the store: user IDs, work and
// results; every other request (an assignment, a bundle, anything faulty)
// is answered without it.
size_t Lane(const FrontRequest& request) {
  if (request.head.method != "POST" || request.body.size() < 4) return kQuickLane;
  const uint32_t type = WireBE32(request.body, 0);
  return type == PACKET_USER_ID_REQUEST || type == PACKET_WORK_REQUEST ||
                 type == PACKET_RESULT_UPLOAD
             ? kStoreLane
             : kQuickLane;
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
  s.requestBuckets = std::make_unique<AddressBuckets>(s.setup.requests);
  s.idBuckets = std::make_unique<AddressBuckets>(s.setup.ids);
  std::string error = s.OpenStore();
  if (error.empty()) {
    s.front = std::make_unique<HttpFront>(
        s.setup.limits, std::vector<size_t>{kQuickThreads, kStoreThreads}, Lane,
        [&s](FrontRequest& request) { return s.Answer(request); },
        [&s](LogKind kind, const std::string& line) { s.Log(kind, line); });
  }
  auto listen = [&s, &error](const char* name, int port) -> const FrontPort* {
    return error.empty() ? s.front->Listen(name, s.setup.listen, port, &error) : nullptr;
  };
  s.primary = listen("assign1", s.setup.assign1Port);
  s.secondary = listen("assign2", s.setup.assign2Port);
  if (s.setup.resultPort >= 0) s.result = listen("result", s.setup.resultPort);
  if (error.empty()) error = s.front->Start();
  if (error.empty() && s.setup.webPort >= 0) {
    s.web = std::make_unique<WebServer>(
        WebSetup{s.setup.db, s.setup.webAddress, s.setup.webPort, s.setup.webRefreshSeconds,
                 s.setup.limits},
        [&s](LogKind kind, const std::string& line) { s.Log(kind, line); });
    error = s.web->Start();
  }
  if (error.empty()) s.StartPublishing();
  if (error.empty() && !s.setup.readyPath.empty()) {
    std::string text = "assign1=" + std::to_string(s.primary->port()) + "\n" +
                       "assign2=" + std::to_string(s.secondary->port()) + "\n";
    if (s.result) text += "result=" + std::to_string(s.result->port()) + "\n";
    if (s.web) text += "web=" + std::to_string(s.web->port()) + "\n";
    error = WriteWholeFile(s.setup.readyPath, text);
  }
  if (!error.empty()) Stop();
  return error;
}

void ProjectServer::Stop() {
  State& s = *state_;
  // The handlers end before the store they use.
  s.web.reset();
  if (s.front) s.front->Stop();
  // The last counts are published before the store closes.
  s.StopPublishing();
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
    connections.back()->SetOpenPerHost(setup.openPerHost);
    connections.back()->SetOpenPerUser(setup.openPerUser);
    writers.push_back(connections.back().get());
  }
  batch = std::make_unique<WriteBatch>(writers);
  std::string error;
  std::unique_ptr<Store> reader = Store::Open(setup.db, &error);
  if (!reader) return error;
  checker = std::make_unique<ResultChecker>(
      std::move(reader), *batch, setup.compareSeconds,
      [this](LogKind kind, const std::string& line) { Log(kind, line); });
  return "";
}

std::string ProjectServer::State::Change(const WriteBatch::Change& change) {
  return batch->Run(change);
}

void ProjectServer::State::Log(LogKind kind, const std::string& line) {
  if (setup.faultsOnly && kind != LogKind::Fault) return;
  std::lock_guard<std::mutex> hold(logLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

FrontReply ProjectServer::State::Answer(FrontRequest& request) {
  if (request.head.method == "GET") return Get(request);
  if (request.head.method != "POST") {
    Log("port=" + request.port->name() + " from=" + request.remoteAddress +
        " role=none method=" + LogEscape(request.head.method) +
        " path=" + LogEscape(request.head.path) + " reply=http-405");
    FrontReply refused;
    refused.status = 405;
    return refused;
  }
  // The packet handlers read the request and write the reply as the
  // library's records.
  httplib::Request req;
  req.method = request.head.method;
  req.path = request.head.path;
  req.body = std::move(request.body);
  req.remote_addr = request.remoteAddress;
  req.local_port = request.port->port();
  httplib::Response res;
  FrontReply reply;
  reply.delay = Post(request.port->name(), req, res);
  reply.status = res.status;
  reply.contentType = res.get_header_value("Content-Type");
  reply.body = std::move(res.body);
  return reply;
}
