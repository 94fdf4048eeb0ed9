// tvx-devserver: runs the development project server until SIGINT or
// SIGTERM. Exit status 0 after an orderly stop, 1 when it cannot start, 2 for
// a bad command line.
#include <signal.h>

#include <cstdio>

#include "tools/devserver/options.h"
#include "tools/devserver/server.h"

int main(int argc, char** argv) {
  ServerSetup setup;
  std::string error = ParseOptions(argc, argv, &setup);
  if (error == "help") {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-devserver: %s\n(--help lists the options)\n",
                 error.c_str());
    return 2;
  }

  // The signals are taken by sigwait below; every thread started from here
  // on inherits the mask, so none of them is interrupted by one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  DevServer server(setup);
  error = server.Start();
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-devserver: %s\n", error.c_str());
    return 1;
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  server.Stop();
  return 0;
}
