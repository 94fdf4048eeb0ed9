/*
 * Turns the tvx-projectd command line into a ProjectSetup and supplies the usage text.
 * ParseProjectdOptions resets the setup to its defaults, then walks argv as option and value
 * pairs. A few options are handled inline, and every numeric limit goes through ParseLimit, which
 * finds the option in kLimitOptions, range-checks its value with ParseNumber and stores it through
 * the entry's setter. The first problem ends the parse with a message that names the option, and a
 * later repeat of an option overwrites the earlier value. After the loop, the four required
 * options are checked in a fixed order.
 */
#include "projectserver/projectd_options.h"

#include <arpa/inet.h>

#include <string_view>

namespace {

// A whole number from low to high, in decimal digits only.
bool ParseNumber(std::string_view text, uint64_t low, uint64_t high, uint64_t* number) {
  // The nine-digit cap keeps v below 10^9, so the loop cannot overflow. It also refuses longer
  // text before any range check: "99999999999" (11 digits) fails here, and the caller reports it
  // just as it reports an out-of-range value.
  if (text.empty() || text.size() > 9) return false;
  uint64_t v = 0;
  for (char c : text) {
    // Signs, spaces, exponents and every other non-digit fail, so "-1" and "1e3" are refused
    // rather than read as numbers.
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // *number is written only on success, so a caller's old value survives a false return.
  if (v < low || v > high) return false;
  *number = v;
  return true;
}

// A port number, 0 (a free port) to 65535.
bool ParsePort(std::string_view text, int* port) {
  uint64_t v = 0;
  // Five characters cover every port up to 65535. Longer text such as "008080" is refused even
  // though its value would fit, while "00080" reads as 80.
  if (text.size() > 5 || !ParseNumber(text, 0, 65535, &v)) return false;
  *port = static_cast<int>(v);
  return true;
}

// The options that bound clients' connections and what they may ask for,
// each with its range.
struct LimitOption {
  // The option's exact spelling, compared whole with the argv word.
  const char* option;
  // Inclusive bounds passed to ParseNumber and quoted in the error message.
  uint64_t low, high;
  // The word used in the error message, as in "--head-timeout wants a number of seconds from 1 to
  // 3600".
  const char* unit;
  // A captureless lambda that stores the checked value in its field, converting it to the field's
  // type and unit.
  void (*set)(ProjectSetup* setup, uint64_t value);
};

// Every high bound fits within ParseNumber's nine digits and within the uint32_t and int64_t
// fields the setters cast to. --body-memory is given in MiB and stored in bytes, so 6 becomes 6 <<
// 20 = 6291456.
constexpr LimitOption kLimitOptions[] = {
    {"--head-timeout", 1, 3600, "seconds",
     [](ProjectSetup* s, uint64_t v) { s->limits.headTimeout = std::chrono::seconds(v); }},
    {"--body-timeout", 1, 86400, "seconds",
     [](ProjectSetup* s, uint64_t v) { s->limits.bodyTimeout = std::chrono::seconds(v); }},
    {"--write-timeout", 1, 86400, "seconds",
     [](ProjectSetup* s, uint64_t v) { s->limits.writeTimeout = std::chrono::seconds(v); }},
    {"--per-address", 1, 100000, "connections",
     [](ProjectSetup* s, uint64_t v) { s->limits.perAddress = static_cast<uint32_t>(v); }},
    {"--max-connections", 1, 1000000, "connections",
     [](ProjectSetup* s, uint64_t v) { s->limits.total = static_cast<uint32_t>(v); }},
    // At least the largest body, or the largest uploads could never be taken.
    {"--body-memory", (kLargestRequestBody >> 20) + 1, 1 << 20, "MiB",
     [](ProjectSetup* s, uint64_t v) { s->limits.bodyBudget = v << 20; }},
    {"--open-per-host", 1, 100000, "hand-outs",
     [](ProjectSetup* s, uint64_t v) { s->openPerHost = static_cast<int64_t>(v); }},
    {"--open-per-user", 1, 1000000, "hand-outs",
     [](ProjectSetup* s, uint64_t v) { s->openPerUser = static_cast<int64_t>(v); }},
    {"--request-rate", 0, 100000000, "requests a minute",
     [](ProjectSetup* s, uint64_t v) { s->requests.perMinute = static_cast<uint32_t>(v); }},
    {"--request-burst", 0, 100000000, "requests",
     [](ProjectSetup* s, uint64_t v) { s->requests.burst = static_cast<uint32_t>(v); }},
    {"--id-rate", 0, 100000000, "requests a minute",
     [](ProjectSetup* s, uint64_t v) { s->ids.perMinute = static_cast<uint32_t>(v); }},
    {"--id-burst", 0, 100000000, "requests",
     [](ProjectSetup* s, uint64_t v) { s->ids.burst = static_cast<uint32_t>(v); }},
};

// Reads option when it is one of kLimitOptions (*known then set). "" or
// what is wrong with its value.
std::string ParseLimit(const std::string& option, const std::string& value,
                       ProjectSetup* setup, bool* known) {
  *known = false;
  // A match does not break the loop, but each name appears once in the table, so at most one
  // setter runs.
  for (const LimitOption& l : kLimitOptions) {
    if (option != l.option) continue;
    *known = true;
    uint64_t v = 0;
    // *known is already true here, so the caller reports this range message rather than "unknown
    // option".
    if (!ParseNumber(value, l.low, l.high, &v)) {
      return option + " wants a number of " + l.unit + " from " + std::to_string(l.low) +
             " to " + std::to_string(l.high);
    }
    // The setup changes only after the value has passed its range check.
    l.set(setup, v);
  }
  // "" with *known still false means the option is not a limit, and the caller turns that into an
  // unknown-option error.
  return "";
}

bool ParseAddress(const std::string& text, uint32_t* address) {
  in_addr a{};
  // inet_pton returns 1 only for full dotted-quad IPv4 text, so host names such as "localhost" and
  // IPv6 text fail.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1 || a.s_addr == 0) return false;
  *address = ntohl(a.s_addr);
  return true;
}

}  // namespace

// The tests check that several defaults quoted here match what a parse with no extra options
// leaves in ProjectSetup.
std::string ProjectdUsage() {
  return "Usage: tvx-projectd --db DB --cores DIR --listen ADDRESS --assign-ports P1,P2\n"
         "                    [--result-port P] [--public-address IPv4] [--ready FILE]\n"
         "                    [--connections N] [--compare-seconds S]\n"
         "                    [--head-timeout S] [--body-timeout S]\n"
         "                    [--write-timeout S] [--per-address N] [--max-connections "
         "N]\n"
         "                    [--body-memory MIB] [--open-per-host N]\n"
         "                    [--open-per-user N]\n"
         "                    [--request-rate N] [--request-burst N] [--id-rate N]\n"
         "                    [--id-burst N] [--log all|errors]\n"
         "                    [--web ADDRESS:PORT] [--web-refresh S]\n"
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
         "  --head-timeout S     seconds a client has to send a request's head (10)\n"
         "  --body-timeout S     seconds, after the head, to send its body (120)\n"
         "  --write-timeout S    seconds to take the whole reply, bundles too (120)\n"
         "  --per-address N      open connections one address may hold (16)\n"
         "  --max-connections N  open connections in all (1024)\n"
         "  --body-memory MIB    request bodies held at once, by their announced\n"
         "                       length; more are answered 503 (256)\n"
         "  --open-per-host N    units a host (user ID and machine) may hold at once\n"
         "                       (10, a client's queue)\n"
         "  --open-per-user N    units one user ID may hold on all its machines (40)\n"
         "  --request-rate N     assignment and work requests a minute one address\n"
         "                       may make on average (6000); more are refused\n"
         "  --request-burst N    ... and at once (600; 0: no limit)\n"
         "  --id-rate N          user-ID requests a minute per address (2)\n"
         "  --id-burst N         ... and at once (20; 0: no limit)\n"
         "  --log errors         log only what failed on the server's side (its store,\n"
         "                       the comparison program), not every request (all)\n"
         "  --web ADDRESS:PORT   the public pages and the stats feed, read-only, on a\n"
         "                       port of their own (0: a free port)\n"
         "  --web-refresh S      seconds between readings of the pages' figures (60)\n"
         "One line per request on standard output; lines about dropped connections at\n"
         "most 10 a minute for each reason, the rest counted. SIGTERM or SIGINT stops\n"
         "it.\n";
}

// Resetting *setup first makes each call independent of whatever an earlier parse left in it.
std::string ParseProjectdOptions(int argc, char** argv, ProjectSetup* setup) {
  *setup = ProjectSetup{};
  // Only these four options are required. They are checked after the loop in this order, so a
  // command line with none of them gets "--db is needed".
  bool haveDb = false, haveCores = false, haveListen = false, havePorts = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Help is recognised only where an option is expected; a "--help" in a value position is taken
    // as that option's value.
    if (option == "--help" || option == "-h") return "help";
    // Every option takes exactly one value, so a trailing option without one fails here before its
    // name is looked at, as a lone "--head-timeout" or "--log" does.
    if (i + 1 >= argc) return option + " needs a value";
    const std::string value = argv[++i];
    if (option == "--db") {
      setup->db = value;
      // An empty value leaves the option counted as missing, so an empty --db ends in "--db is
      // needed".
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
      // The value splits at the first comma: "8080,80" gives 8080 and 80. "1,2,3" fails because
      // "2,3" is not all digits, and a value without a comma fails outright.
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
    } else if (option == "--web") {
      const size_t colon = value.rfind(':');
      in_addr a{};
      if (colon == std::string::npos ||
          inet_pton(AF_INET, value.substr(0, colon).c_str(), &a) != 1 ||
          !ParsePort(std::string_view(value).substr(colon + 1), &setup->webPort)) {
        return "--web wants ADDRESS:PORT (an IPv4 address), not " + value;
      }
      setup->webAddress = value.substr(0, colon);
    } else if (option == "--web-refresh") {
      int n = 0;
      // ParsePort serves as a small-number reader here: it allows 0 to 65535, and the extra check
      // narrows that to 1 to 3600.
      if (!ParsePort(value, &n) || n < 1 || n > 3600)
        return "--web-refresh wants a number from 1 to 3600";
      setup->webRefreshSeconds = n;
    } else if (option == "--ready") {
      setup->readyPath = value;
    } else if (option == "--connections") {
      int n = 0;
      if (!ParsePort(value, &n) || n < 1 || n > 256)
        return "--connections wants a number from 1 to 256";
      setup->connections = n;
    } else if (option == "--log") {
      if (value != "all" && value != "errors") return "--log wants all or errors";
      // "all" sets faultsOnly back to false even if an earlier --log asked for errors.
      setup->faultsOnly = value == "errors";
    } else if (option == "--compare-seconds") {
      int n = 0;
      if (!ParsePort(value, &n) || n < 1 || n > 3600)
        return "--compare-seconds wants a number from 1 to 3600";
      setup->compareSeconds = n;
    } else {
      // Any name not matched above is tried as a limit. A limit with a bad value reports its
      // range, and a name that matches nothing is reported as unknown.
      bool known = false;
      std::string error = ParseLimit(option, value, setup, &known);
      if (!error.empty()) return error;
      if (!known) return "unknown option " + option;
    }
  }
  if (!haveDb) return "--db is needed";
  if (!haveCores) return "--cores is needed";
  if (!haveListen) return "--listen is needed";
  if (!havePorts) return "--assign-ports is needed";
  return "";
}
