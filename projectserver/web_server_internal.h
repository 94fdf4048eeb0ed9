// The inside of WebServer, shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "projectserver/store.h"
#include "projectserver/web_page_cache.h"
#include "projectserver/web_server.h"
#include "projectserver/web_snapshot.h"
#include "serverwire/packet_check.h"

// One file of the feed, held once in memory (a memfd) however many replies
// send it: each reply sends from a descriptor of its own on it, so a
// thousand slow readers of a large feed cost no copy each.
struct FeedFile {
  OwnedFd fd;
  uint64_t size = 0;
};

// The feeds of one snapshot: users.json, users.json.gz, teams.json and
// teams.json.gz, in that order.
struct WebFeeds {
  std::shared_ptr<const WebSnapshot> of;
  int64_t builtAt = 0;  // the wall clock when built
  FeedFile files[4];
};

struct WebServer::State {
  WebSetup setup;
  Log log;
  std::unique_ptr<Store> refreshStore;  // the refresher thread's
  std::unique_ptr<Store> pageStore;     // the pages', one at a time
  std::mutex pageStoreLock;
  std::atomic<int64_t> pageQueries{0};  // made on pageStore
  PageCache pages;                      // of the current snapshot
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
