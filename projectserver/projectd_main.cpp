// tvx-projectd: runs the project server until SIGINT or SIGTERM. Exit
// status 0 after an orderly stop, 1 when it cannot start, 2 for a bad
// command line.
#include <cstdio>

#include "projectserver/project_server.h"
#include "projectserver/projectd_options.h"
#include "serverwire/server_signals.h"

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
  const sigset_t stopSignals = BlockStopSignals();

  ProjectServer server(setup);
  error = server.Start();
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-projectd: %s\n", error.c_str());
    return 1;
  }
  AwaitStopSignal(stopSignals);
  server.Stop();
  return 0;
}
