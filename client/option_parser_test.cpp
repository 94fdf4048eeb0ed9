/*
 * Drives ParseOptions through Parse, which builds a real argv, resets the global Options and
 * LogVerbosity, captures stdout and snapshots both globals afterwards, so every case starts from
 * the same state. Table-driven tests then check the run modes and their arguments, that each flag
 * word sets exactly its own flag, the accepted verbosity levels, and every refusal with its exact
 * message and the point where parsing stops. The last tests check how ProgramNameSet picks the
 * last path component and compare the whole usage text.
 */
#include "client/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/log.h"

namespace {

// What one parse leaves behind: the status, the request, copies of the two globals the parser
// writes, and everything printed to stdout.
struct Parsed {
  int status;
  RunRequest request;
  OptionFlags flags;
  uint32_t verbosity;
  std::string console;
};

// Parses "tvx4" followed by words from a clean state, capturing the console.
Parsed Parse(std::vector<std::string> words) {
  // The program string and the by-value words own the characters that argv points at, so those
  // pointers stay valid until ParseOptions returns.
  std::string program = "tvx4";
  std::vector<char*> argv = {program.data()};
  for (std::string& w : words) argv.push_back(w.data());
  // argv ends in a null pointer as a real one does, and argc leaves it out: {"-delete", "9"} gives
  // four entries and argc 3.
  argv.push_back(nullptr);

  // Both globals outlive a parse, so resetting them keeps one case from leaking into the next; 3
  // is the level the refusal test expects to survive a rejected -verbosity.
  Options = OptionFlags{};
  LogVerbosity = 3;
  Parsed p{};
  // The preset mode is what the empty-word case expects back, since no word changes it.
  p.request.mode = RUN_MODE_RUN;
  testing::internal::CaptureStdout();
  p.status = ParseOptions(static_cast<int>(argv.size() - 1), argv.data(), &p.request);
  p.console = testing::internal::GetCapturedStdout();
  p.flags = Options;
  p.verbosity = LogVerbosity;
  return p;
}

TEST(ParseOptions, ModesAndTheirArguments) {
  struct Case {
    std::vector<std::string> words;
    int32_t mode;
    int32_t argument;
    int32_t sendIndex;
    const char* console;
  };
  // A later mode word replaces an earlier one, though both orders of -config and -queueinfo still
  // print the banner. "-send all" sets argument 1 with sendIndex 0, "-send 7" sets sendIndex 7
  // with argument 0, and in "-delete 3 -send all" the send's argument 1 replaces the delete's 3.
  const Case cases[] = {
      {{}, RUN_MODE_RUN, 0, 0, ""},
      {{"-config"}, RUN_MODE_CONFIGURE, 0, 0, "Tarvex User Configuration\n\n"},
      {{"-config", "-queueinfo"},
       RUN_MODE_QUEUE_INFO,
       0,
       0,
       "Tarvex User Configuration\n\n"},
      {{"-queueinfo", "-config"},
       RUN_MODE_CONFIGURE,
       0,
       0,
       "Tarvex User Configuration\n\n"},
      {{"-delete", "9"}, RUN_MODE_DELETE, 9, 0, ""},
      {{"-delete", "0"}, RUN_MODE_DELETE, 0, 0, ""},
      {{"-send", "all"}, RUN_MODE_SEND, 1, 0, ""},
      {{"-send", "7"}, RUN_MODE_SEND, 0, 7, ""},
      {{"-delete", "3", "-send", "all"}, RUN_MODE_SEND, 1, 0, ""},
      {{"-local"}, RUN_MODE_RUN, 0, 0, "Using local directory for work files\n"},
  };
  for (const Case& c : cases) {
    // On a failure, gtest prints the case's words beside the message.
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Parsed p = Parse(c.words);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.request.mode, c.mode);
    EXPECT_EQ(p.request.argument, c.argument);
    EXPECT_EQ(p.request.sendIndex, c.sendIndex);
    EXPECT_EQ(p.console, c.console);
  }
}

TEST(ParseOptions, EachFlagSwitchesItsOwnFlagOnly) {
  struct Case {
    const char* word;
    bool OptionFlags::*flag;
  };
  const Case cases[] = {
      {"-configonly", &OptionFlags::configOnly},
      {"-local", &OptionFlags::local},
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
  // All eleven flags are compared after each word, so a word that also set another flag would
  // fail. Both -forceSSE and -forcesse land on forceSse.
  bool OptionFlags::*all[] = {
      &OptionFlags::configOnly, &OptionFlags::local,      &OptionFlags::oneUnit,
      &OptionFlags::pause,      &OptionFlags::art,        &OptionFlags::forceAsm,
      &OptionFlags::forceSse,   &OptionFlags::advMethods, &OptionFlags::betaTeam,
      &OptionFlags::internal,   &OptionFlags::service,
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Parsed p = Parse({c.word});
    ASSERT_EQ(p.status, 0);
    // Each flag must be true exactly when its member pointer equals the case's.
    for (auto flag : all) EXPECT_EQ(p.flags.*flag, flag == c.flag);
  }
  // -configonly does more than set its flag: it also selects configure mode and prints the banner.
  const Parsed configOnly = Parse({"-configonly"});
  EXPECT_EQ(configOnly.request.mode, RUN_MODE_CONFIGURE);
  EXPECT_EQ(configOnly.console, "Tarvex User Configuration\n\n");
}

TEST(ParseOptions, VerbosityFromOneToNine) {
  for (const char* level : {"1", "5", "9"}) {
    const Parsed p = Parse({"-verbosity", level});
    EXPECT_EQ(p.status, 0);
    // std::stoi gives the expected level from the same word, for example "5" to 5.
    EXPECT_EQ(p.verbosity, static_cast<uint32_t>(std::stoi(level)));
    EXPECT_EQ(p.console, "");
  }
}

TEST(ParseOptions, RefusalsPrintTheirOwnMessage) {
  struct Case {
    std::vector<std::string> words;
    const char* console;
  };
  // Matching is exact and case-sensitive, apart from the two spellings of -forceSSE shown above.
  // Prefixes such as -conf are refused, and so is -help. A number must be the whole word, so "3x"
  // is refused. -delete accepts 0 and 9 but not -1 or 10, -send refuses 10, and -verbosity refuses
  // 0 and 10.
  const Case cases[] = {
      {{"-delete"}, "Error: -delete must be followed by an argument\n"},
      {{"-delete", "10"}, "Error: Argument to -delete out of range. Must be <10"},
      {{"-delete", "-1"}, "Error: Argument to -delete out of range. Must be <10"},
      {{"-delete", "two"}, "Bad argument: two\n"},
      {{"-delete", "3x"}, "Bad argument: 3x\n"},
      {{"-verbosity"}, "Error: -verbosity must be followed by an argument\n"},
      {{"-verbosity", "0"}, "Error: Verbosity must be between 1 (min) and 9 (max)"},
      {{"-verbosity", "10"}, "Error: Verbosity must be between 1 (min) and 9 (max)"},
      {{"-verbosity", "high"}, "Bad argument: high\n"},
      {{"-send"}, "Error: -send must be followed by an argument\n"},
      {{"-send", "ALL"}, "Bad argument: ALL\n"},
      {{"-send", "10"}, "Error: Argument to -send out of range. Must be <10"},
      {{"-CONFIG"}, "Bad argument: -CONFIG\n"},
      {{"-ForceSSE"}, "Bad argument: -ForceSSE\n"},
      {{"-forceSse"}, "Bad argument: -forceSse\n"},
      {{"-help"}, "Bad argument: -help\n"},
      {{"-conf"}, "Bad argument: -conf\n"},
      {{"-oneunit", "stray", "-pause"}, "Bad argument: stray\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Parsed p = Parse(c.words);
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.console, c.console);
  }
  // The parse stops at the first bad word; what came before stays applied.
  const Parsed p = Parse({"-oneunit", "stray", "-pause"});
  // -oneunit came before the bad word, so its flag stays set.
  EXPECT_TRUE(p.flags.oneUnit);
  EXPECT_FALSE(p.flags.pause);
  // A refused level leaves the verbosity as it was.
  EXPECT_EQ(Parse({"-verbosity", "10"}).verbosity, 3u);
}

// The name is whatever follows the last '/' or '\\', so mixed separators work. A trailing
// separator leaves an empty name, and a null first word falls back to "tvx4".
TEST(ProgramName, LastComponentAfterEitherSeparator) {
  struct Case {
    const char* first;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/local/bin/tvx4", "tvx4"},
      {"tvx4", "tvx4"},
      {"C:\\Program Files\\Tarvex\\tvx4.exe", "tvx4.exe"},
      {"C:\\Tarvex\\bin/tvx4.exe", "tvx4.exe"},
      {"./dir\\sub/x.y.z", "x.y.z"},
      {"/ends/with/", ""},
      {nullptr, "tvx4"},
  };
  for (const Case& c : cases) {
    // Each call rewrites the global ProgramName, so the cases need no reset between them.
    ProgramNameSet(c.first);
    EXPECT_STREQ(ProgramName, c.name) << (c.first ? c.first : "(none)");
  }
}

TEST(PrintUsage, TheWholeText) {
  // The usage line is expected to keep only the first 30 characters of this longer last component.
  ProgramNameSet("/opt/an-unusually-long-program-name-of-forty-chars");
  testing::internal::CaptureStdout();
  PrintUsage();
  const std::string usage = testing::internal::GetCapturedStdout();
  // The comparison is exact, so any change to the version line, an option's wording or the final
  // blank line fails here.
  EXPECT_EQ(usage,
            "Tarvex Version 4.00\n"
            "Usage:   an-unusually-long-program-name [-option1] [-option2] ...\n\n"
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
            "  -forceSSE    Force SSE use (on every unit regardless of success) if "
            "available\n"
            "  -advmethods  Use new advanced scientific cores and/or work units if "
            "available\n"
            "  -service     Run in service mode (for programs such as firedaemon)\n"
            "  -local       Use configuration files from local directory\n"
            "\n");
}

}  // namespace
