// The inside of ProjectServer, shared by its source files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "projectserver/assignment_words.h"
#include "projectserver/project_server.h"
#include "projectserver/result_checker.h"
#include "projectserver/web_server.h"
#include "projectserver/write_batch.h"
#include "serverwire/http_front.h"
#include "serverwire/packet_check.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// A reply packet, or an HTTP status with no body, and what the log says.
struct Reply {
  std::string body;
  int httpStatus = 200;
  std::string summary;  // " name=value" pairs
  bool fault = false;   // the server failed (its store), not the request
  std::chrono::milliseconds delay{0};  // see FrontReply
};

struct ProjectServer::State {
  ProjectSetup setup;
  uint32_t publicAddress = 0;
  // Every change goes through the batch, on writer connections of its own
  // (SQLite: one).
  std::vector<std::unique_ptr<Store>> connections;
  std::unique_ptr<WriteBatch> batch;
  std::unique_ptr<ResultChecker> checker;
  AssignmentWords words;
  std::mutex logLock;
  std::unique_ptr<HttpFront> front;
  const FrontPort* primary = nullptr;  // owned by front
  const FrontPort* secondary = nullptr;
  const FrontPort* result = nullptr;  // none without a result port of its own
  std::unique_ptr<WebServer> web;     // none without --web

  // Per source address; see project_server.h.
  std::unique_ptr<AddressBuckets> requestBuckets, idBuckets;
  // Requests refused since the start, as ServerLimits counts them.
  std::atomic<int64_t> refusedAssignments{0}, refusedWork{0}, refusedIds{0};
  std::atomic<int64_t> refusedFull{0}, refusedSlowed{0};
  int64_t startedAt = 0;
  std::thread publisher;
  std::mutex publishLock;
  std::condition_variable publishWake;
  bool stopPublishing = false;

  // project_server.cpp
  std::string OpenStore();
  // Makes change in the next batch; "" once it is committed.
  std::string Change(const WriteBatch::Change& change);
  // A whole request, on a worker thread of the front end.
  FrontReply Answer(FrontRequest& request);
  // One line on standard output; traffic only unless the setup keeps
  // faults alone.
  void Log(LogKind kind, const std::string& line);
  void Log(const std::string& line) { Log(LogKind::Traffic, line); }

  // project_post.cpp: a packet arriving at the listener named where; how
  // long its reply is to be held back (see FrontReply).
  std::chrono::milliseconds Post(const std::string& where, const httplib::Request& req,
                                 httplib::Response& res);
  Reply AnswerAssignment(const Inspection& in, int localPort);
  Reply AnswerUserId(const Inspection& in);
  Reply AnswerWork(const Inspection& in, int localPort);
  Reply AnswerUpload(const Inspection& in);

  // project_limits.cpp: whether the address may make one more request of
  // role (counted when not; *farOver set when it is far over its rate), the
  // refusal it gets when not (held back when far over), and the thread
  // that publishes the limits and refusals until StopPublishing.
  bool WithinRate(Role role, const std::string& address, bool* farOver);
  Reply RateRefusal(const Inspection& in, bool farOver);
  void StartPublishing();
  void StopPublishing();
  std::string Publish();

  // project_get.cpp: a core bundle download.
  FrontReply Get(const FrontRequest& request);
};
