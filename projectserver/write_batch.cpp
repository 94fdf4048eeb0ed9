/*
 * Runs queued changes on one writer thread per store connection. Run enqueues a change with a
 * promise and blocks on its future. A writer takes up to kMostPerBatch waiting changes, applies
 * them inside one BeginBatch/EndBatch pair and then fulfils every promise. The destructor sets
 * stopping_ and joins the writers, which exit only once the queue is empty.
 */
#include "projectserver/write_batch.h"

namespace {

// The most changes in one transaction, so that one failed commit costs
// a bounded number of requests a retry.
constexpr size_t kMostPerBatch = 128;

}  // namespace

WriteBatch::WriteBatch(const std::vector<Store*>& connections) {
  for (Store* store : connections)
    writers_.emplace_back([this, store] { Write(*store); });
}

WriteBatch::~WriteBatch() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  waiting_.notify_all();
  for (std::thread& writer : writers_) writer.join();
}

std::string WriteBatch::Run(Change change) {
  std::future<std::string> result;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return "the store is closing";
    queue_.push_back({std::move(change), {}});
    result = queue_.back().done.get_future();
  }
  waiting_.notify_one();
  return result.get();
}

void WriteBatch::Write(Store& store) {
  for (;;) {
    std::vector<Pending> batch;
    {
      std::unique_lock<std::mutex> hold(lock_);
      waiting_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      while (!queue_.empty() && batch.size() < kMostPerBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::string error = store.BeginBatch();
    std::vector<std::string> results(batch.size());
    for (size_t i = 0; i < batch.size() && error.empty(); ++i)
      results[i] = batch[i].change(store);
    if (error.empty()) error = store.EndBatch(true);
    for (size_t i = 0; i < batch.size(); ++i)
      batch[i].done.set_value(error.empty() ? results[i] : error);
  }
}
