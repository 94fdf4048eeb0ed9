// The inside of DevServer, shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/devserver/behaviour.h"
#include "tools/devserver/control_file.h"
#include "tools/devserver/deliver.h"
#include "serverwire/packet_check.h"
#include "serverwire/listener.h"
#include "tools/devserver/packet_log.h"
#include "tools/devserver/payloads.h"
#include "tools/devserver/server.h"
#include "tools/devserver/unit_book.h"
#include "tools/devserver/user_ids.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// A reply packet and what the log says of it.
struct Answer {
  std::string body;
  int httpStatus = 200;  // anything else goes out with no body and no misbehaviour
  std::string summary;   // " name=value" pairs
};

struct DevServer::State {
  ServerSetup setup;

  // Guards everything below but the listeners, which only Start, Stop and
  // the watcher thread touch.
  std::mutex lock;
  Behaviour fromCommandLine;
  Behaviour behaviour;  // the command line's, then the control file's
  std::unique_ptr<ControlFile> control;
  uint64_t controlGeneration = 0;
  UserIds ids;
  UnitBook book;
  std::unique_ptr<PayloadSource> payloads;
  PacketLog log;
  // Assignment words handed out and not yet brought to a work request,
  // word 1 (a counter) to word 2 (random).
  std::map<uint32_t, uint32_t> assignments;
  uint32_t lastWord1 = 0;
  bool wantRefusing = false;  // as the behaviour says
  bool refusingNow = false;   // as the primary listener is
  std::string controlNote;    // logged once the primary is as wanted

  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();  // ends the watcher
  std::unique_ptr<Listener> primary;
  std::unique_ptr<Listener> secondary;
  std::unique_ptr<Listener> result;
  std::thread watcher;

  // server.cpp
  std::string OpenState();
  std::string OpenListeners();
  std::string WriteReady() const;
  void Watch();
  Listener::Install Handlers(const std::string& where);

  // server_control.cpp; the lock is held. PollControl takes in a changed
  // control file; ShowRefusing records that the primary now refuses or
  // serves (error: why it could not switch).
  void PollControl();
  bool BehaviourRefuses() const;
  void ShowRefusing(bool refusing, const std::string& error);

  // server_post.cpp and server_get.cpp: whole requests arriving at the
  // listener named where, whose closing ends the replies it holds open.
  void Post(const std::string& where, const std::shared_ptr<StopSignal>& closing,
            const httplib::Request& req, httplib::Response& res);
  void Get(const std::string& where, const std::shared_ptr<StopSignal>& closing,
           const httplib::Request& req, httplib::Response& res);

  // server_answer.cpp; the lock is held.
  Answer AnswerAssignment(const Inspection& in, int localPort);
  Answer AnswerUserId(const Inspection& in);
  Answer AnswerWork(Inspection& in);
  Answer HandOutUnit(const Inspection& in);
  Answer AnswerUpload(const Inspection& in);
  // The clock that stamps units and judges deadlines.
  int64_t Now() const;
};
