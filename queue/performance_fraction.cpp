#include <algorithm>
#include <cmath>

#include "output/log.h"
#include "queue/queue_internal.h"

namespace {

// Units counted in the running mean at most: from then on each new unit
// weighs one fifth.
constexpr uint32_t kFractionCountCap = 4;

}  // namespace

void UpdatePerformanceFraction(WorkQueue* queue, uint32_t index) {
  if (queue == nullptr || index >= QUEUE_SLOT_COUNT) return;
  QueueChangeGuard guard;
  const QueueSlot& slot = queue->slots[index];
  if (!slot.hasDeadline) return;
  const auto allowed =
      static_cast<int32_t>(WorkHeaderGet32(&slot, WORK_HEADER_DEADLINE_SECONDS));
  if (allowed < 1) return;
  // Whole seconds only; computed in floating point so that times from a
  // damaged file cannot overflow.
  const double used = static_cast<double>(slot.completedTime.seconds) -
                      static_cast<double>(slot.receivedTime.seconds);
  const double left = 1.0 - used / allowed;
  // Late units and inconsistent times (NaN included) do not count.
  if (!(left >= 0.0 && left <= 1.0)) return;

  const uint32_t n = std::min(queue->fractionCount, kFractionCountCap);
  queue->performanceFraction = static_cast<float>(
      (left + n * static_cast<double>(queue->performanceFraction)) / (n + 1));
  queue->fractionCount = std::min(n + 1, kFractionCountCap);

  LogAt(LEVEL_VERBOSE,
        "Unit %i finished with %.0f percent of time to deadline remaining.\n",
        static_cast<int>(index), left * 100);
  LogAt(LEVEL_DETAIL, "Updated performance fraction: %f\n",
        static_cast<double>(queue->performanceFraction));
}
