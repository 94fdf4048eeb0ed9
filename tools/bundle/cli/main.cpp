// Entry of tvx-bundle: picks the command and splits its options from its
// arguments.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "runtime/time.h"
#include "tools/bundle/cli/tool.h"

namespace {

// A command's name, its handler, the options it accepts (each takes the next word as its value),
// and the exact number of positional arguments it needs.
struct Command {
  const char* name;
  int (*run)(const CommandLine&);
  std::set<std::string> options;  // each takes a value
  size_t arguments;
};

// main scans this table in order and stops at the first name equal to argv[1].
const Command kCommands[] = {
    {"keygen",
     RunKeygen,
     {"--name", "--days", "--key-id", "--key-file", "--passphrase-file"},
     2},
    {"sign", RunSign, {"--key-file", "--passphrase-file", "--output-dir"}, 3},
    {"verify", RunVerify, {}, 2},
};

void PrintUsage(FILE* to) {
  std::fputs(
      "usage: tvx-bundle keygen [--name NAME] [--days N] [--key-id HEX] [KEY SOURCE]\n"
      "                         PUBLIC-FILE PRIVATE-FILE\n"
      "       tvx-bundle sign [KEY SOURCE] [--output-dir DIR] PRIVATE-FILE EXECUTABLE "
      "CORE\n"
      "       tvx-bundle verify PUBLIC-FILE BUNDLE\n"
      "\n"
      "keygen  makes a 1,024-bit key pair: the public blob (176 bytes) to build into\n"
      "        clients, and the private blob (mode 0600) whose private numbers are\n"
      "        encrypted; NAME is up to 15 characters, the key is valid from now for\n"
      "        N days (3650), HEX is the key id (random)\n"
      "sign    packs EXECUTABLE as the core bundle Core_<CORE>.tvx in DIR (.), CORE\n"
      "        being the core number in hexadecimal, signed now with the private key\n"
      "verify  checks a bundle against a public blob exactly as the client does\n"
      "\n"
      "KEY SOURCE unlocks the private numbers, one of:\n"
      "  --key-file FILE         FILE holds a 32-byte key (raw, or 64 hex digits)\n"
      "  --passphrase-file FILE  the first line of FILE is the passphrase\n"
      "otherwise the passphrase comes from the environment variable\n"
      "TVX_BUNDLE_PASSPHRASE, or is asked on the terminal. It is never taken from\n"
      "the command line.\n",
      to);
}

// Usage errors print the message and then the whole usage text to standard error, and exit with
// kExitUsage (2), distinct from Fail's kExitFailed (1).
int Usage(const std::string& problem) {
  std::fprintf(stderr, "tvx-bundle: %s\n", problem.c_str());
  PrintUsage(stderr);
  return kExitUsage;
}

}  // namespace

int Fail(const std::string& message) {
  std::fprintf(stderr, "tvx-bundle: %s\n", message.c_str());
  return kExitFailed;
}

// The calendar fields for month and day are printed with +1, so they count from zero. If
// conversion fails, the raw seconds are shown followed by " s".
std::string DateText(int64_t seconds) {
  CalendarTime c{};
  if (TimeToCalendar(&c, TimeValue{seconds, 0}) != 0)
    return std::to_string(seconds) + " s";
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u UTC",
                static_cast<long long>(c.year), c.month + 1, c.day + 1, c.hour, c.minute,
                c.second);
  return text;
}

// Any fractional part of the current time is dropped.
int64_t NowSeconds() {
  TimeValue now{};
  TimeNow(&now);
  return now.seconds;
}

// "0x1F" in base 16 skips the prefix and gives 1*16 + 15 = 31. With max 0xffffffff, "100000000"
// fails at its last digit, because 0x10000000 exceeds (0xffffffff - 0)/16 = 0x0fffffff.
bool ParseNumber(const std::string& text, int base, uint64_t max, uint64_t* out) {
  size_t at = 0;
  if (base == 16 && text.size() > 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    at = 2;
  }
  // Rejects empty text and anything over 20 digits. "0x" on its own keeps at at 0 and then fails
  // on the 'x'.
  if (at == text.size() || text.size() - at > 20) return false;
  uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
    // Ensures value*base + digit <= max before multiplying, so a uint64_t never wraps.
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *out = value;
  return true;
}

std::string OptionOr(const CommandLine& line, const char* name, const char* fallback) {
  const auto found = line.options.find(name);
  return found == line.options.end() ? fallback : found->second;
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  // Help is checked before the command table, so it works with no other arguments.
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
      const std::string word = argv[i];
      // Words after "--" are arguments even when they start with '-'. A lone "-" is always an
      // argument because of the size check.
      if (!optionsEnded && word == "--") {
        optionsEnded = true;
      } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
        if (command.options.count(word) == 0) return Usage("unknown option " + word);
        if (i + 1 >= argc) return Usage(word + " needs a value");
        // emplace does not replace an existing key, so a repeated option is rejected instead of
        // silently overriding the first.
        if (!line.options.emplace(word, argv[++i]).second)
          return Usage(word + " given twice");
      } else {
        line.arguments.push_back(word);
      }
    }
    // Checked after every word is parsed, so each handler can index its arguments directly;
    // RunSign reads arguments[0] to [2] unchecked.
    if (line.arguments.size() != command.arguments) {
      return Usage(std::string(command.name) + " takes " +
                   std::to_string(command.arguments) + " arguments");
    }
    return command.run(line);
  }
  // Reached only when no entry in kCommands matched argv[1].
  return Usage(std::string("unknown command ") + argv[1]);
}
