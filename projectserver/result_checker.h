// The server's checker of results that the lab's comparison program must
// judge: a thread that reads the oldest unchecked result on a connection of
// its own, runs the program against the first result of each group of its
// unit outside any transaction (a program may take seconds), and records
// the group found through the server's write batch. A result the program
// gave no verdict on is logged and tried again on the next round.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "projectserver/store.h"
#include "projectserver/write_batch.h"
#include "serverwire/http_front.h"

class ResultChecker {
 public:
  using Log = HttpFront::Log;
  // reader, batch and log must outlive this; seconds is the program's time.
  ResultChecker(std::unique_ptr<Store> reader, WriteBatch& batch, int seconds, Log log);
  ~ResultChecker();  // stops
  ResultChecker(const ResultChecker&) = delete;
  ResultChecker& operator=(const ResultChecker&) = delete;

  // Starts a round at once instead of at the next tick (after an upload).
  void Wake();

 private:
  void Loop();
  void Round();

  std::unique_ptr<Store> reader_;
  WriteBatch& batch_;
  const int seconds_;
  Log log_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;
};
