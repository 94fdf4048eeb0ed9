// Changes to a store made by writer threads, one per connection, each
// taking as many changes as are waiting into one transaction: one sync of
// the disk then commits them all, which is what bounds a store's rate when
// every commit is synced (SQLite takes one writer; PostgreSQL may take a
// few). Each caller is answered only after the transaction that holds its
// change has committed, so a change reported done is on disk. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "projectserver/store.h"

class WriteBatch {
 public:
  // Starts a writer thread on each connection; they must outlive this.
  explicit WriteBatch(const std::vector<Store*>& connections);
  ~WriteBatch();  // makes the changes waiting, then stops
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // A change: "" once it is made, or why not. A store call that fails rolls
  // back its own part (a savepoint); the other changes of the batch stand.
  using Change = std::function<std::string(Store&)>;

  // Runs change in the next batch and waits for that batch's commit. ""
  // when the change was made and committed; else the change's error or the
  // commit's, and then nothing of it is kept.
  std::string Run(Change change);

 private:
  struct Pending {
    Change change;
    std::promise<std::string> done;
  };

  void Write(Store& store);


  std::mutex lock_;
  std::condition_variable waiting_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  std::vector<std::thread> writers_;
};
