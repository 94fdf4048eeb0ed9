// The inside of WebServer, shared by its source files.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "projectserver/store.h"
#include "projectserver/web_server.h"
#include "projectserver/web_snapshot.h"
#include "serverwire/packet_check.h"

// The feeds of one snapshot, plain and gzip-compressed.
struct WebFeeds {
  std::shared_ptr<const WebSnapshot> of;
  int64_t builtAt = 0;  // the wall clock when built
  std::string users, usersGz, teams, teamsGz;
};

struct WebServer::State {
  WebSetup setup;
  Log log;
  std::unique_ptr<Store> refreshStore;  // the refresher thread's
  std::unique_ptr<Store> pageStore;     // the pages', one at a time
  std::mutex pageStoreLock;
  std::mutex snapshotLock;
  std::shared_ptr<const WebSnapshot> snapshot;
  std::mutex feedLock;  // held while a feed is built, so only one is
  std::shared_ptr<const WebFeeds> feeds;
  std::unique_ptr<HttpFront> front;
  const FrontPort* port = nullptr;  // owned by front
  std::thread refresher;
  std::mutex stopLock;
  std::condition_variable stopChanged;
  bool stopping = false;

  // web_server.cpp
  std::shared_ptr<const WebSnapshot> Current();
  std::string Refresh();
  void RefreshUntilStopped();
  // The feeds of the current snapshot, rebuilt when they are a minute old.
  std::shared_ptr<const WebFeeds> Feeds(std::string* error);

  // web_routes.cpp: a whole request, on a worker thread of the front end.
  FrontReply Answer(FrontRequest& request);
};

// A reply of an HTML page.
FrontReply HtmlReply(int status, std::string page);
