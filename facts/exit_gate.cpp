/*
 * Lets only the first ClientExit caller reach ProgramExit, through a one-time compare-and-swap
 * flag; every later caller sleeps forever.
 */
#include "facts/exit_gate.h"

#include <atomic>

#include "runtime/process.h"

namespace {

std::atomic<bool> endClaimed{false};

}  // namespace

bool ClientEndClaim() {
  bool expected = false;
  return endClaimed.compare_exchange_strong(expected, true);
}

void ClientEndPark() {
  for (;;) SleepMs(0x0FFFFFFF);
}

void ClientExit(int status) {
  if (!ClientEndClaim()) ClientEndPark();
  ProgramExit(status);
}
