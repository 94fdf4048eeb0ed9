// The public pages and the stats feed (web_pages.h, web_feed.h) on a port
// of their own, read-only.
//
// Why apart from the protocol's ports: a page request must never slow a
// result's commit. The pages have an event loop and worker threads of their
// own (serverwire/http_front.h, with its bounds on slow and idle
// connections), and read the store over two connections of their own, never
// the writers': one that rebuilds the snapshot of figures every
// refreshSeconds, and one for the one query a page makes (a volunteer's
// results per day). Every other page is rendered from the snapshot in
// memory, and every page once a snapshot: the pages last asked are kept
// until the next (web_page_cache.h). With SQLite (in WAL mode) a reader never blocks the writer; with
// PostgreSQL readers take no locks that writers wait for. The pages'
// threads (their loop, their workers, the refresher) run at a lower
// priority than the rest of the process, so that on a busy machine the
// pages wait, not the commits.
//
// Only GET is answered. Unknown paths are 404, a malformed or unexpected
// query 400, other methods 405, each with a page that says so; requests the
// front end refuses itself (a head too long, a malformed one) get such a
// page too. Nothing a page request sends reaches the store but a number.
// The feeds are built from the snapshot, at most once a minute, held once
// in memory and sent from there to every reader.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "serverwire/http_front.h"

struct WebSetup {
  std::string db;
  std::string address = "127.0.0.1";
  int port = 0;             // 0: a free port
  int refreshSeconds = 60;  // between rebuilds of the figures
  FrontLimits limits;       // of the pages' connections
};

class WebServer {
 public:
  using Log = HttpFront::Log;

  WebServer(WebSetup setup, Log log);
  ~WebServer();  // stops first
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Opens its store connections, reads the figures once, listens and
  // serves. "" or the reason it cannot (nothing is left open).
  std::string Start();

  // The port it listens on, once started.
  int port() const;

  // The store queries the pages made since Start; a page served from the
  // cache makes none.
  int64_t pageQueries() const;

  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
