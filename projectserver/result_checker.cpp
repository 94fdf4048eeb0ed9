/*
 * Runs one background thread that starts a round when Wake() is called, and also after each tick
 * without a wake. Each round walks the unchecked results in increasing id order until none is
 * left. Comparisons run with no lock held. The mutex guards only the two flags, and a round checks
 * stopping_ before each result, so the destructor waits for at most the comparison under way and
 * never for the rest of the queue.
 */
#include "projectserver/result_checker.h"

#include <chrono>
#include <ctime>

#include "projectserver/compare_program.h"
#include "serverwire/packet_check.h"

namespace {

// Unchecked results are looked for this often when no upload wakes the
// checker (another server sharing the database may have taken them).
constexpr auto kTick = std::chrono::seconds(2);

}  // namespace

ResultChecker::ResultChecker(std::unique_ptr<Store> reader, WriteBatch& batch,
                             int seconds, Log log)
    : reader_(std::move(reader)), batch_(batch), seconds_(seconds), log_(std::move(log)) {
  // Started last, after every member is set, because Loop may use any of them at once.
  thread_ = std::thread([this] { Loop(); });
}

ResultChecker::~ResultChecker() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock so that the predicate in Loop cannot miss it between its test and its
    // wait.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ResultChecker::Wake() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    woken_ = true;
  }
  wake_.notify_all();
}

void ResultChecker::Loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Returns on stop, on wake or when the tick runs out; a timeout falls through and still runs
      // a round.
      wake_.wait_for(hold, kTick, [this] { return stopping_ || woken_; });
      if (stopping_) return;
      // Cleared before the round, so a Wake during the round makes the next wait return at once.
      woken_ = false;
    }
    Round();
  }
}

void ResultChecker::Round() {
  // A cursor over ids: each result is read at most once per round. With ids 5 (no verdict) and 7
  // pending, the round reads 5, then 7 after 5, and tries 5 again only next round.
  uint64_t after = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
    }
    UncheckedResult next;
    bool found = false;
    std::string error = reader_->NextUnchecked(after, &next, &found);
    if (!error.empty()) {
      log_(LogKind::Fault, "role=check reply=none reason=" + LogEscape(error));
      return;
    }
    if (!found) return;
    after = next.id;
    // Stays 0 when no group's first result is equivalent, or when there are no groups; 0 is then
    // what gets recorded.
    uint64_t group = 0;
    std::string why;
    bool verdict = true;
    for (const auto& [first, bytes] : next.groups) {
      const Comparison c = CompareWithProgram(next.compare, next.bytes, bytes, seconds_, &why);
      // One missing verdict drops the whole result; later groups are not tried.
      if (c == Comparison::NoVerdict) {
        verdict = false;
        break;
      }
      if (c == Comparison::Equivalent) {
        group = first;
        break;
      }
    }
    if (!verdict) {
      // The lab's program gave no verdict: the lab must hear of it.
      log_(LogKind::Fault, "role=check result=" + std::to_string(next.id) +
                               " reply=no-verdict reason=" + LogEscape(why));
      continue;
    }
    error = batch_.Run([&](Store& store) {
      return store.RecordAgreement(next.id, group, static_cast<int64_t>(std::time(nullptr)));
    });
    // A failed record is logged as a fault, and the round goes on to the next id.
    log_(error.empty() ? LogKind::Traffic : LogKind::Fault,
         "role=check result=" + std::to_string(next.id) + " unit=" +
             std::to_string(next.unit) + " group=" + std::to_string(group) +
             (error.empty() ? " reply=recorded" : " reply=none reason=" + LogEscape(error)));
  }
}
