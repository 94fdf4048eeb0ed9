// Linked only into the clients built for the end-to-end tests (tvx4-test,
// tvx4-devkey-test): their retry back-off sleeps a thousandth of the
// described wait, so that a test can watch a whole series of 21
// core-download attempts, and a core download's stall limit and deadline
// are a thousandth of the real ones, so that a test can watch a server that
// trickles being cut off. Every other build waits as described.
#include "cores/core_download.h"
#include "protocol/protocol_internal.h"
#include "runtime/process.h"

namespace {

constexpr uint32_t kShorter = 1000;

int ShortSleep(uint32_t ms) {
  return SleepMs(ms / kShorter);
}

const bool shortened =
    (RetryWaitSetSleep(ShortSleep), CoreDownloadWaitsShorten(kShorter), true);

}  // namespace
