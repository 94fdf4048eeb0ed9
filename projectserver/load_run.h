// tvx-load's clients: N threads, each a volunteer's machine doing whole
// cycles (user ID, assignment, work, upload) against one project server
// until the time is up, timing every request.
#pragma once

#include <cstdint>
#include <string>

struct LoadSetup {
  std::string host = "127.0.0.1";  // the primary assignment server
  int port = 8080;
  int clients = 100;
  int seconds = 10;
  size_t resultBytes = 1000;
  std::string acceptedPath;  // "": not kept; else each result answered 400, a line
};

struct LoadReport {
  std::string text;  // the figures, for the console
  uint64_t cycles;   // whole cycles whose result was answered 400
  uint64_t failures;
};

LoadReport RunLoad(const LoadSetup& setup);
