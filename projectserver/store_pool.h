// A fixed set of store connections shared by the server's request threads:
// a thread borrows one for a request and gives it back when the lease ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "projectserver/store.h"

class StorePool {
 public:
  // Opens count connections to db, whose schema must be current. "" or the
  // reason (then the pool is empty).
  std::string Open(const std::string& db, int count);

  class Lease {
   public:
    Lease(StorePool& pool, Store* store) : pool_(pool), store_(store) {}
    ~Lease() { pool_.GiveBack(store_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_; }

   private:
    StorePool& pool_;
    Store* store_;
  };

  // Waits for a free connection.
  Lease Borrow();

 private:
  void GiveBack(Store* store);

  std::vector<std::unique_ptr<Store>> all_;
  std::mutex lock_;
  std::condition_variable returned_;
  std::vector<Store*> free_;
};
