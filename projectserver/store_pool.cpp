/*
 * Opens a fixed number of store connections, then lends them out: Borrow blocks until one is free
 * and a Lease's destructor hands it back through GiveBack, which wakes one waiting borrower. all_
 * owns the stores; free_ holds pointers into it.
 */
#include "projectserver/store_pool.h"

std::string StorePool::Open(const std::string& db, int count) {
  std::string error;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Store> store = Store::Open(db, &error);
    if (!store) {
      // One failed connection drops every store opened so far, so the pool is either full or
      // empty.
      all_.clear();
      free_.clear();
      return error;
    }
    free_.push_back(store.get());
    all_.push_back(std::move(store));
  }
  return "";
}

StorePool::Lease StorePool::Borrow() {
  std::unique_lock<std::mutex> hold(lock_);
  returned_.wait(hold, [this] { return !free_.empty(); });
  Store* store = free_.back();
  free_.pop_back();
  return Lease(*this, store);
}

void StorePool::GiveBack(Store* store) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(store);
  }
  returned_.notify_one();
}
