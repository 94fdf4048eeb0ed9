/*
 * Turns the command-line words into a RunRequest and the global Options, and prints usage.
 * ParseOptions walks the words in order through ApplyOption, which may consume the next word as an
 * argument. The first refused word ends parsing with -1, leaving in place what earlier words set.
 * When several words choose a mode, the last one wins.
 */
#include "client/option_parser.h"

#include <cstdio>
#include <cstring>

#include "output/licence.h"
#include "output/log.h"
#include "runtime/format.h"
#include "runtime/number.h"
#include "runtime/process.h"

namespace {

// Options that only switch a flag on.
struct FlagOption {
  const char* name;
  // A pointer to member, so that one loop in ApplyOption can set any listed flag in Options.
  bool OptionFlags::*flag;
};
constexpr FlagOption kFlagOptions[] = {
    {"-oneunit", &OptionFlags::oneUnit},
    {"-pause", &OptionFlags::pause},
    {"-art", &OptionFlags::art},
    {"-forceasm", &OptionFlags::forceAsm},
    {"-forceSSE", &OptionFlags::forceSse},
    {"-forcesse", &OptionFlags::forceSse},
    {"-advmethods", &OptionFlags::advMethods},
    {"-betateam", &OptionFlags::betaTeam},
    {"-internal", &OptionFlags::internal},
    {"-service", &OptionFlags::service},
};

// Reads a whole word as a decimal number; false when it is not one (also
// when it overflows 64 bits or has anything after its digits).
bool ReadDecimal(const char* word, int64_t* value) {
  const char* end = nullptr;
  // end must reach the word's terminator, so "12x" is refused.
  return StrToInt(value, 8, 1, &end, word, 10) == 0 && end != nullptr && *end == '\0';
}

int BadArgument(const char* word) {
  // Reports on stdout and flushes at once, returning -1 so that callers can pass it straight on.
  std::printf("Bad argument: %s\n", word);
  std::fflush(stdout);
  return -1;
}

// The argument of "-delete" or "-send": a queue position.
int ReadPosition(const char* option, const char* word, int32_t* position) {
  int64_t value = 0;
  if (!ReadDecimal(word, &value)) return BadArgument(word);
  // Valid positions run from 0 to QUEUE_POSITIONS - 1.
  if (value < 0 || value >= QUEUE_POSITIONS) {
    ConsolePrint("Error: Argument to %.16s out of range. Must be <%u", option,
                 static_cast<uint32_t>(QUEUE_POSITIONS));
    return -1;
  }
  *position = static_cast<int32_t>(value);
  return 0;
}

// Applies the option at argv[*at], consuming its argument word if it takes
// one. 0, or -1 after printing why the word is refused.
int ApplyOption(int argc, char** argv, int* at, RunRequest* request) {
  const char* word = argv[*at];
  const bool hasNext = *at + 1 < argc;
  const auto is = [word](const char* name) { return std::strcmp(word, name) == 0; };

  if (is("-config") || is("-configonly")) {
    ConsolePrint("Tarvex User Configuration\n\n");
    request->mode = RUN_MODE_CONFIGURE;
    if (is("-configonly")) Options.configOnly = true;
  } else if (is("-local")) {
    ConsolePrint("Using local directory for work files\n");
    Options.local = true;
  } else if (is("-delete")) {
    if (!hasNext) {
      ConsolePrint("Error: -delete must be followed by an argument\n");
      return -1;
    }
    // Pre-incrementing *at consumes the argument word, so the loop in ParseOptions skips past it.
    if (ReadPosition("-delete", argv[++*at], &request->argument) != 0) return -1;
    request->mode = RUN_MODE_DELETE;
  } else if (is("-verbosity")) {
    if (!hasNext) {
      ConsolePrint("Error: -verbosity must be followed by an argument\n");
      return -1;
    }
    int64_t level = 0;
    if (!ReadDecimal(argv[++*at], &level)) return BadArgument(argv[*at]);
    // Refused outside 1 to 9, with the level left unchanged.
    if (level < 1 || level > 9) {
      ConsolePrint("Error: Verbosity must be between 1 (min) and 9 (max)");
      return -1;
    }
    // Sets the global log level at once, even if a later word is refused.
    LogVerbosity = static_cast<uint32_t>(level);
  } else if (is("-queueinfo")) {
    request->mode = RUN_MODE_QUEUE_INFO;
  } else if (is("-send")) {
    if (!hasNext) {
      ConsolePrint("Error: -send must be followed by an argument\n");
      return -1;
    }
    const char* what = argv[++*at];
    request->mode = RUN_MODE_SEND;
    // "all" is marked by argument 1 and leaves sendIndex as it was; a single result sets argument
    // 0 and puts its position in sendIndex, unlike -delete, which keeps the position in argument.
    if (std::strcmp(what, "all") == 0) {
      request->argument = 1;
    } else {
      request->argument = 0;
      if (ReadPosition("-send", what, &request->sendIndex) != 0) return -1;
    }
  } else if (is("-license")) {
    PrintLicence();
    ProgramExit(0);
  } else {
    for (const FlagOption& option : kFlagOptions) {
      if (is(option.name)) {
        Options.*option.flag = true;
        return 0;
      }
    }
    // Any word matching neither a named option nor a flag is refused, including option arguments
    // given without their option.
    return BadArgument(word);
  }
  return 0;
}

}  // namespace

int ParseOptions(int argc, char** argv, RunRequest* request) {
  // A null argv or request is refused before anything is read; at starts at 1 to skip the program
  // name.
  if (argv == nullptr || request == nullptr) return -1;
  for (int at = 1; at < argc; ++at) {
    if (ApplyOption(argc, argv, &at, request) != 0) return -1;
  }
  return 0;
}

void PrintUsage() {
  // The version and program name are cut to 16 and 30 characters.
  ConsolePrint("Tarvex Version %.16s", CLIENT_VERSION);
  ConsolePrint("\nUsage:   %.30s [-option1] [-option2] ...\n\n", ProgramName);
  ConsolePrint(
      "Options:\n"
      "  -config      Configure user information\n"
      "  -configonly  Configure user information, then exit\n"
      "  -queueinfo   Get information on queued work units\n"
      "  -delete x    Delete item #x from work queue\n"
      "  -send x      Send result #x to server. Use x=all to send all results\n"
      "  -verbosity x Sets the output level, from 1 to 9 (max). The default is 3\n"
      "  -pause       Pause after finishing & trying to send current unit\n"
      "  -oneunit     Exit after completing one unit\n"
      "  -forceasm    Force core assembly optimizations to be used if available\n"
      "  -forceSSE    Force SSE use (on every unit regardless of success) if available\n"
      "  -advmethods  Use new advanced scientific cores and/or work units if "
      "available\n");
  ConsolePrint(
      "  -service     Run in service mode (for programs such as firedaemon)\n"
      "  -local       Use configuration files from local directory\n");
  ConsolePrint("\n");
}
