// tvx-load's clients: N threads, each a volunteer's machine with a user ID
// of its own doing whole cycles (assignment, work, upload) against one
// project server until the time is up, timing every request; each behaves
// as its persona says (load_persona.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "projectserver/load_persona.h"

struct LoadSetup {
  std::string host = "127.0.0.1";  // the primary assignment server
  int port = 8080;
  int clients = 100;              // all honest, unless personas are given
  std::vector<Persona> personas;  // one a client
  int seconds = 10;
  size_t resultBytes = 1000;
  // "": not kept; else the first line of each honest result answered 400
  std::string acceptedPath;
  // 0: the system chooses each connection's local address; else client c
  // connects from this IPv4 address plus c, as machines of their own would.
  uint32_t firstSource = 0;
};

struct LoadReport {
  std::string text;  // the figures, for the console
  uint64_t cycles;   // whole cycles whose result was answered 400
  uint64_t failures;
};

LoadReport RunLoad(const LoadSetup& setup);
