// Linked only into tvx4-test, the client built for the end-to-end tests: its
// retry back-off sleeps a thousandth of the described wait, so that a test
// can watch a whole series of 21 core-download attempts. Every other build
// waits as described.
#include "protocol/protocol_internal.h"
#include "runtime/process.h"

namespace {

int ShortSleep(uint32_t ms) {
  return SleepMs(ms / 1000);
}

const bool shortened = (RetryWaitSetSleep(ShortSleep), true);

}  // namespace
