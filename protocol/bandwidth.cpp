/*
 * Folds one finished transfer's speed into the queue's running average for its direction. The rate
 * is bytes over whole seconds since startTime; a null queue or zero bytes changes nothing.
 */
#include "output/log.h"
#include "protocol/protocol_internal.h"

void BandwidthUpdate(TimeValue startTime, uint64_t bytes, int upload, WorkQueue* queue) {
  if (queue == nullptr) return;
  if (bytes == 0) {
    LogAt(LEVEL_VERBOSE,
          "Cannot update bandwidth measure based on a 0 bytes conversation.\n");
    return;
  }
  TimeValue now{};
  TimeNow(&now);
  double elapsed = static_cast<double>(now.seconds - startTime.seconds);
  double weight = 1;
  // A clock set back during the transfer counts as a very short one rather
  // than giving a negative rate.
  if (elapsed <= 0) {
    LogAt(LEVEL_VERBOSE,
          "Conversation time very short, giving reduced weight in bandwidth avg\n");
    elapsed = 0.5;
    weight = 0.5;
  }
  const auto rate = static_cast<uint32_t>(static_cast<uint64_t>(bytes / elapsed));
  LogAt(LEVEL_VERBOSE,
        upload != 0 ? "- Uploaded at ~%u kB/s\n" : "- Downloaded at ~%u kB/s\n",
        rate / 1024);
  QueueChangeGuard guard;
  uint32_t& mean = upload != 0 ? queue->uploadRate : queue->downloadRate;
  uint32_t& count = upload != 0 ? queue->uploadCount : queue->downloadCount;
  mean = static_cast<uint32_t>((static_cast<double>(mean) * count + rate * weight) /
                               (count + weight));
  // Capping the count at 4 keeps each full-weight sample worth at least a fifth: mean 100000,
  // count 4, rate 200000 gives (400000 + 200000) / 5 = 120000.
  if (count < 4) ++count;
  LogAt(LEVEL_VERBOSE, "- Averaged speed for that direction ~%u kB/s\n", mean / 1024);
}
