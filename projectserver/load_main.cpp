// tvx-load: plays volunteers' clients against a project server and prints
// the figures (see load_run.h). Exit status 0 when at least one cycle was
// completed, 1 when none was, 2 for a bad command line.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "projectserver/load_run.h"

namespace {

constexpr const char* kUsage =
    "Usage: tvx-load [--server HOST:PORT] [--clients N] [--seconds S]\n"
    "                [--result-bytes B] [--accepted FILE] [--personas LIST]\n"
    "                [--sources FIRST]\n"
    "Plays N clients (100), each with a user ID of its own, doing whole cycles\n"
    "(assignment, work, upload) against the assignment server HOST:PORT\n"
    "(127.0.0.1:8080) for S seconds (10), each result B bytes (1000), and prints\n"
    "cycles per second and each request kind's median and 99th-percentile\n"
    "latency. --accepted writes the first line of each honest result answered\n"
    "400 to FILE. --personas gives the clients by behaviour in place of\n"
    "--clients, as NAME=COUNT,...: honest, random (random bytes), silent (never\n"
    "returns), flaky (loses 3 units in 10), collude (pairs of machines of one\n"
    "user returning one wrong result), reorder (returns two units newest\n"
    "first), hoard (asks for work without pause, with its user ID and random\n"
    "ones, and keeps every unit). An honest result is \"computed \" and the\n"
    "payload. The units come from the server's store. --sources FIRST makes\n"
    "client c connect from the IPv4 address FIRST plus c (loopback addresses\n"
    "such as 127.0.1.1 on Linux), as machines of their own would; otherwise\n"
    "the system chooses.\n";

bool Number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LoadSetup s;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    long v = 0;
    const char* value = i + 1 < argc ? argv[++i] : "";
    bool fine = true;
    if (option == "--server") {
      const std::string text = value;
      const size_t colon = text.rfind(':');
      fine = colon != std::string::npos && Number(text.c_str() + colon + 1, 1, 65535, &v);
      s.host = text.substr(0, colon);
      s.port = static_cast<int>(v);
    } else if (option == "--clients") {
      fine = Number(value, 1, 10000, &v);
      s.clients = static_cast<int>(v);
    } else if (option == "--seconds") {
      fine = Number(value, 1, 86400, &v);
      s.seconds = static_cast<int>(v);
    } else if (option == "--result-bytes") {
      fine = Number(value, 1, 5242880, &v);
      s.resultBytes = static_cast<size_t>(v);
    } else if (option == "--sources") {
      in_addr a{};
      fine = inet_pton(AF_INET, value, &a) == 1 && a.s_addr != 0;
      s.firstSource = ntohl(a.s_addr);
    } else if (option == "--accepted") {
      s.acceptedPath = value;
    } else if (option == "--personas") {
      const std::string error = ParsePersonas(value, &s.personas);
      if (!error.empty()) std::fprintf(stderr, "tvx-load: %s\n", error.c_str());
      fine = error.empty();
    } else {
      fine = false;
    }
    if (!fine) {
      std::fprintf(stderr, "tvx-load: bad option or value: %s\n%s", option.c_str(),
                   kUsage);
      return 2;
    }
  }
  LoadReport report = RunLoad(s);
  std::fputs(report.text.c_str(), stdout);
  return report.cycles > 0 ? 0 : 1;
}
