#include "serverwire/server_signals.h"

sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

void AwaitStopSignal(const sigset_t& stopSignals) {
  int received = 0;
  sigwait(&stopSignals, &received);
}
