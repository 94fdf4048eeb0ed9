// The project server: two assignment servers, each also the work server
// the client turns to next on the port that answered, a result server, and
// core bundles by GET, all on one address.
//
// A POST to "/" is read as a packet and checked field by field (see
// serverwire/packet_check.h). A packet with any layout fault is refused:
// an assignment or user-ID request with HTTP 400, a work request with the
// packet 460 (not authenticated), an upload whose size fields disagree with
// 450 or 454 and any other faulty upload with HTTP 400. Work requests must
// bring the words of an assignment this process gave. When no unit is free
// the work request is answered HTTP 503, which the client retries later. A
// GET of "/cores/NAME" sends the file NAME of the cores folder; NAME is a
// plain file name, sent from its file. Every request is logged as one line
// on standard output, or, with faultsOnly, only what failed on the server's
// side (its store, the lab's comparison program, its descriptors). Results that the lab's comparison program judges are
// checked by a thread of their own (result_checker.h).
//
// Connections are read by an event loop and bounded as serverwire/
// http_front.h says (deadlines for a request's head, body and reply, open
// connections per source address and in all); a request reaches a handler
// only once it is whole.
//
// What one address or host may ask is bounded too: assignment and work
// requests, and user-ID requests, each by a token bucket per source address
// (address_buckets.h); a request over its address's rate gets the
// protocol's "no work now": an assignment naming no work server (address 0),
// or HTTP 503 for a work or user-ID request, which clients retry later. An
// address far over its rate (address_buckets.h) gets the same refusal
// kTarpit late, its connection waiting in the event loop meanwhile, so that
// a script asking as fast as it is answered asks at that pace. A
// host holding its limit of open hand-outs, or slowed down by an invalid
// result (store.h), or whose user's hosts together hold their limit, is
// answered 503 as when no unit is free. Every 10 s, and
// when it stops, the server writes its limits and the requests it refused
// into the store, where tvx-project status shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "projectserver/address_buckets.h"
#include "projectserver/store.h"
#include "serverwire/http_front.h"

// The rates per source address a server allows by default: assignment and
// work requests together (a client's cycle takes two), and user-ID requests,
// each of which adds a volunteer for good. An honest client asks for one
// user ID ever and two requests a unit; the bursts let a lab's machines
// behind one address start together.
inline constexpr RateLimit kRequestsPerAddress = {6000, 600};
inline constexpr RateLimit kIdsPerAddress = {2, 20};
inline constexpr std::chrono::milliseconds kTarpit{1000};

struct ProjectSetup {
  std::string db;           // SQLite path or postgresql:// URL
  std::string coresFolder;  // bundles served by GET
  std::string listen = "127.0.0.1";
  uint32_t publicAddress = 0;  // named in replies; 0: the listen address
  int assign1Port = 8080;      // 0: a free port
  int assign2Port = 80;
  int resultPort = -1;    // -1: results go to the port that handed out the unit
  std::string readyPath;  // "": no ready file
  int connections = 1;    // PostgreSQL writer connections (SQLite: always one)
  FrontLimits limits;     // of the connections of clients
  int compareSeconds = 60;  // the time a lab's comparison program may take
  bool faultsOnly = false;  // the log keeps the server's faults, not its traffic
  std::string webAddress;   // the public pages (web_server.h), on
  int webPort = -1;         // this port; -1: none, 0: a free one
  int webRefreshSeconds = 60;
  int64_t openPerHost = kOpenPerHost;  // open hand-outs a host may hold
  int64_t openPerUser = kOpenPerUser;  // ... and a user ID's hosts together
  RateLimit requests = kRequestsPerAddress;  // assignment and work requests
  RateLimit ids = kIdsPerAddress;            // user-ID requests
};

class ProjectServer {
 public:
  explicit ProjectServer(ProjectSetup setup);
  ~ProjectServer();  // stops first
  ProjectServer(const ProjectServer&) = delete;
  ProjectServer& operator=(const ProjectServer&) = delete;

  // Opens the store and every port, then writes the ready file
  // ("assign1=PORT", "assign2=PORT" and, with a result server, "result=PORT",
  // with the pages "web=PORT", one a line). "" or the reason it cannot start (nothing is left open).
  std::string Start();

  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
