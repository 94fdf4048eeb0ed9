// Only the record of the reasons: acting on them (holding back and pausing
// the core) belongs to the pause mechanism, which replaces this file.
#include "client/compute_pause.h"

#include <atomic>

namespace {

std::atomic<unsigned> reasons{0};

}  // namespace

void PauseSet(PauseReason reason, bool holds) {
  const unsigned bit = 1u << static_cast<unsigned>(reason);
  if (holds) {
    reasons.fetch_or(bit);
  } else {
    reasons.fetch_and(~bit);
  }
}

unsigned PauseReasonsNow() {
  return reasons.load();
}
