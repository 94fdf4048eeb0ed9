// tvx-projectd: runs the project server until SIGINT or SIGTERM. Exit
// status 0 after an orderly stop, 1 when it cannot start, 2 for a bad
// command line.
#include <signal.h>

#include <cstdio>

#include "projectserver/project_server.h"
#include "projectserver/projectd_options.h"

int main(int argc, char** argv) {
  ProjectSetup setup;
  std::string error = ParseProjectdOptions(argc, argv, &setup);
  if (error == "help") {
    std::fputs(ProjectdUsage().c_str(), stdout);
    return 0;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-projectd: %s\n(--help lists the options)\n", error.c_str());
    return 2;
  }
  // The signals are taken by sigwait below; every thread started from here
  // on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  ProjectServer server(setup);
  error = server.Start();
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-projectd: %s\n", error.c_str());
    return 1;
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  server.Stop();
  return 0;
}
