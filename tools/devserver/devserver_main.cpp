// tvx-devserver: runs the development project server until SIGINT or
// SIGTERM. Exit status 0 after an orderly stop, 1 when it cannot start, 2 for
// a bad command line.
#include <cstdio>

#include "serverwire/server_signals.h"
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

  const sigset_t stopSignals = BlockStopSignals();

  DevServer server(setup);
  error = server.Start();
  if (!error.empty()) {
    std::fprintf(stderr, "tvx-devserver: %s\n", error.c_str());
    return 1;
  }
  AwaitStopSignal(stopSignals);
  server.Stop();
  return 0;
}
