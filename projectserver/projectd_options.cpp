#include "projectserver/projectd_options.h"

#include <arpa/inet.h>

#include <string_view>

namespace {

// A port number, 0 (a free port) to 65535.
bool ParsePort(std::string_view text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

bool ParseAddress(const std::string& text, uint32_t* address) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1 || a.s_addr == 0) return false;
  *address = ntohl(a.s_addr);
  return true;
}

}  // namespace

std::string ProjectdUsage() {
  return "Usage: tvx-projectd --db DB --cores DIR --listen ADDRESS --assign-ports P1,P2\n"
         "                    [--result-port P] [--public-address IPv4] [--ready FILE]\n"
         "                    [--connections N] [--compare-seconds S]\n"
         "Serves a volunteer project: user IDs and assignments on ports P1 and P2 (the\n"
         "client's primary and secondary assignment servers, usually 8080,80), work on\n"
         "the port that answered, results there too or on P, and core bundles from DIR\n"
         "as /cores/NAME.\n"
         "  --db DB              SQLite file, or postgresql://user@host:port/database\n"
         "                       (create or upgrade it first with tvx-project init)\n"
         "  --cores DIR          folder of signed core bundles (Core_<hex>.tvx)\n"
         "  --listen ADDRESS     IPv4 address to listen on (0.0.0.0: all)\n"
         "  --assign-ports P1,P2 the two assignment ports (0: a free port)\n"
         "  --result-port P      a port of its own for results\n"
         "  --public-address IP  the address clients reach this server at, named in\n"
         "                       replies (needed when ADDRESS is 0.0.0.0)\n"
         "  --ready FILE         written with the ports once they listen\n"
         "  --connections N      PostgreSQL writer connections (1), each committing\n"
         "                       the changes waiting many to a sync; SQLite uses one\n"
         "  --compare-seconds S  the time a unit's comparison program may take (60)\n"
         "One line per request on standard output. SIGTERM or SIGINT stops it.\n";
}

std::string ParseProjectdOptions(int argc, char** argv, ProjectSetup* setup) {
  *setup = ProjectSetup{};
  bool haveDb = false, haveCores = false, haveListen = false, havePorts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") return "help";
    if (i + 1 >= argc) return option + " needs a value";
    const std::string value = argv[++i];
    if (option == "--db") {
      setup->db = value;
      haveDb = !value.empty();
    } else if (option == "--cores") {
      setup->coresFolder = value;
      haveCores = !value.empty();
    } else if (option == "--listen") {
      in_addr a{};
      if (inet_pton(AF_INET, value.c_str(), &a) != 1)
        return "--listen wants an IPv4 address, not " + value;
      setup->listen = value;
      haveListen = true;
    } else if (option == "--assign-ports") {
      size_t comma = value.find(',');
      if (comma == std::string::npos ||
          !ParsePort(std::string_view(value).substr(0, comma), &setup->assign1Port) ||
          !ParsePort(std::string_view(value).substr(comma + 1), &setup->assign2Port)) {
        return "--assign-ports wants two ports, P1,P2, not " + value;
      }
      havePorts = true;
    } else if (option == "--result-port") {
      if (!ParsePort(value, &setup->resultPort)) return "--result-port wants a port";
    } else if (option == "--public-address") {
      if (!ParseAddress(value, &setup->publicAddress))
        return "--public-address wants an IPv4 address other than 0.0.0.0";
    } else if (option == "--ready") {
      setup->readyPath = value;
    } else if (option == "--connections") {
      int n = 0;
      if (!ParsePort(value, &n) || n < 1 || n > 256)
        return "--connections wants a number from 1 to 256";
      setup->connections = n;
    } else if (option == "--compare-seconds") {
      int n = 0;
      if (!ParsePort(value, &n) || n < 1 || n > 3600)
        return "--compare-seconds wants a number from 1 to 3600";
      setup->compareSeconds = n;
    } else {
      return "unknown option " + option;
    }
  }
  if (!haveDb) return "--db is needed";
  if (!haveCores) return "--cores is needed";
  if (!haveListen) return "--listen is needed";
  if (!havePorts) return "--assign-ports is needed";
  return "";
}
