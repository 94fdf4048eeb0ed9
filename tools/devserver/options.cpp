/*
 * Parses the tvx-devserver command line against one table of server options, where each entry
 * names the ServerSetup member it writes. Usage builds its option list from the same table.
 * ParseOptions resets *setup and walks the arguments in order. Any unknown --name passes through
 * as a behaviour setting. After the loop, each setting is tried on a throwaway Behaviour, so a bad
 * one refuses the start. A later option overwrites an earlier one of the same name, and --help
 * returns at once when reached, even after valid options.
 */
#include "tools/devserver/options.h"

#include <charconv>
#include <string_view>

#include "tools/devserver/behaviour.h"

namespace {

enum class Target { Text, Port, Flag };

// Which member pointer counts depends on target: text for Text, port for Port, and neither for
// Flag, whose entry sets quiet directly.
struct Option {
  const char* name;
  Target target;
  std::string ServerSetup::*text;
  int ServerSetup::*port;
  // help holds the value placeholder, two blanks, then the description; Usage splits it at the
  // first double blank, so a Flag's help starts with them.
  const char* help;
};

constexpr Option kOptions[] = {
    {"state", Target::Text, &ServerSetup::stateFolder, nullptr,
     "DIR  user IDs, units and results are kept here (devserver-state)"},
    {"results", Target::Text, &ServerSetup::resultsFolder, nullptr,
     "DIR  accepted results go here (STATE/results)"},
    {"units", Target::Text, &ServerSetup::unitsFolder, nullptr,
     "DIR  payloads: its files in name order, round and round (default: made\n"
     "                        for the development core)"},
    {"cores", Target::Text, &ServerSetup::coresFolder, nullptr,
     "DIR  core bundles downloaded by GET (the last part of the path)"},
    {"log", Target::Text, &ServerSetup::logPath, nullptr,
     "FILE  one line per request (STATE/packets.log)"},
    {"packets", Target::Text, &ServerSetup::rawFolder, nullptr,
     "DIR  each request body kept whole as DIR/<seq>-<role>.bin"},
    {"ready", Target::Text, &ServerSetup::readyPath, nullptr,
     "FILE  written once every port serves: assign1=PORT, assign2=PORT[, result=PORT]"},
    {"control", Target::Text, &ServerSetup::controlPath, nullptr,
     "FILE  behaviour settings, one a line, taken in whenever the file is replaced"},
    {"assign1", Target::Port, nullptr, &ServerSetup::assign1Port,
     "PORT  primary assignment server on 127.0.0.1 (8080; 0: a free port)"},
    {"assign2", Target::Port, nullptr, &ServerSetup::assign2Port,
     "PORT  secondary assignment server (8081; 0: a free port)"},
    {"result-server", Target::Port, nullptr, &ServerSetup::resultPort,
     "PORT  a result server of its own, named in work replies (none)"},
    {"quiet", Target::Flag, nullptr, nullptr,
     "  log lines are not echoed to standard output"},
};

const Option* FindOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

bool ParsePort(std::string_view text, int* port) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *port);
  // Empty text, trailing characters ("80x"), overflow and values outside 0..65535 ("-1", "65536")
  // are refused; 0 passes.
  return !text.empty() && ec == std::errc() && ptr == end && *port >= 0 && *port <= 65535;
}

}  // namespace

std::string ParseOptions(int argc, char** argv, ServerSetup* setup) {
  *setup = ServerSetup{};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return "help";
    // A bare word or any single-dash argument other than -h is refused here.
    if (arg.substr(0, 2) != "--") return "not an option: " + std::string(arg);
    arg.remove_prefix(2);
    const size_t equals = arg.find('=');
    // With no "=", equals is npos and substr takes the whole name.
    const Option* option = FindOption(arg.substr(0, equals));
    if (option == nullptr) {
      // Anything else is a behaviour setting; the server checks it.
      setup->settings.emplace_back(arg);
      continue;
    }
    if (option->target == Target::Flag) {
      // Even an empty "--quiet=" is refused, because only the presence of "=" is checked.
      if (equals != std::string_view::npos)
        return "--" + std::string(option->name) + " takes no value";
      setup->quiet = true;
      continue;
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "--" + std::string(option->name) + " needs a value";
    }
    if (option->target == Target::Port) {
      if (!ParsePort(value, &(setup->*option->port))) {
        return "--" + std::string(option->name) + ": not a port: " + std::string(value);
      }
    } else {
      // An empty path is refused here; ParsePort refuses an empty port on its own.
      if (value.empty()) return "--" + std::string(option->name) + " needs a value";
      setup->*option->text = value;
    }
  }
  // Settings are checked here too, so that a mistyped one stops the start.
  Behaviour check;
  for (const std::string& s : setup->settings) {
    // The first failing setting's reason is returned, with setup->settings left filled.
    std::string error = check.Add(s);
    if (!error.empty()) return error;
  }
  return "";
}

std::string Usage() {
  std::string text =
      "Usage: tvx-devserver [options] [settings]\n"
      "A development project server on 127.0.0.1: assignment, user-ID, work, result\n"
      "and core-download endpoints, every port answering every role.\n\nOptions:\n";
  for (const Option& o : kOptions) {
    std::string_view help = o.help;
    // Example: for "state", gap is 3, so the line starts "  --state DIR"; for "quiet", gap is 0
    // and only "  --quiet " remains.
    size_t gap = help.find("  ");
    std::string line =
        std::string("  --") + o.name + " " + std::string(help.substr(0, gap));
    // The line is padded to 24 columns, but it always grows by at least one blank so a long name
    // never runs into its description.
    line.resize(std::max<size_t>(line.size() + 1, 24), ' ');
    text += line + std::string(help.substr(gap + 2)) + "\n";
  }
  text +=
      "\nSettings, on the command line or as lines of the control file (without\n"
      "\"--\"); a value ending in *N serves the next N requests it concerns only.\n"
      "ROLES: assign, id, work, upload, core, comma-separated, or all.\n";
  // BehaviourUsage supplies the list of settings after the server's options.
  return text + BehaviourUsage();
}
