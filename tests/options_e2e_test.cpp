// Bad command lines and "-license", through the real tvx4: everything goes to
// the console only, since the log is not open yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

using e2e::Scratch;

// The usage text exactly as printed; its last line is empty, so the refusal that embeds it has a
// blank line before the closing prompt.
const std::string kUsage =
    "Tarvex Version 4.00\n"
    "Usage:   tvx4 [-option1] [-option2] ...\n\n"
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
    "  -advmethods  Use new advanced scientific cores and/or work units if available\n"
    "  -service     Run in service mode (for programs such as firedaemon)\n"
    "  -local       Use configuration files from local directory\n"
    "\n";

// The full refusal that follows any parser message: the heading, the usage text, then the prompt
// for a key and the shutdown line.
const std::string kRefusal = "Bad Argument(s) received\n\n" + kUsage +
                             "Please note the above recognized flags and try again.\n"
                             "Press any key to exit.\n"
                             "\nTarvex Client Shutdown.\n";

TEST(BadArguments, UsageTextAndOrderlyEndWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string before;  // what the parser prints before the refusal
  };
  // Each case pairs a bad command line with what the parser prints before the refusal. The two
  // range errors have no trailing newline, so "Bad Argument(s) received" follows on the same line.
  // "-delete 10" fails because the bound is exclusive. "-send ALL" is refused, which shows only
  // the lowercase word is accepted. In the last case, -local and -config print their lines before
  // "help" is rejected.
  const std::vector<Case> cases = {
      {{"-bogus"}, "Bad argument: -bogus\n"},
      {{"-verbosity", "0"}, "Error: Verbosity must be between 1 (min) and 9 (max)"},
      {{"-delete", "10"}, "Error: Argument to -delete out of range. Must be <10"},
      {{"-delete"}, "Error: -delete must be followed by an argument\n"},
      {{"-send", "ALL"}, "Bad argument: ALL\n"},
      {{"-local", "-config", "help"},
       "Using local directory for work files\nTarvex User Configuration\n\n"
       "Bad argument: help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh scratch for each case, so the emptiness checks below see only that run.
    Scratch scratch;
    // A key is waited for: one is there.
    const e2e::ClientResult result = scratch.Run(c.args, "k");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, c.before + kRefusal);
    EXPECT_EQ(result.errors, "");
    // The log was never opened and no marker was touched.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.work));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.temp));
  }
}

TEST(BadArguments, AVerboseRefusalStillLogsNothingToAFile) {
  Scratch scratch;
  // No key is supplied here, unlike the table above, yet the run still has to end with status 0.
  const e2e::ClientResult result = scratch.Run({"-verbosity", "6", "-nope"});
  EXPECT_EQ(result.status, 0);
  // The handler's own line is printed at level 6, stamped, on the console.
  EXPECT_NE(result.console.find("] ***** Got a SIGTERM signal (2) from OS\n"),
            std::string::npos)
      << result.console;
  // Even at level 6 nothing reaches the work folder, since the log file is not open at refusal
  // time.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.work));
}

TEST(License, PrintsTheAgreementAndEndsBeforeTheLog) {
  Scratch scratch;
  const e2e::ClientResult result = scratch.Run({"-license", "-bogus"});
  EXPECT_EQ(result.status, 0);
  // rfind at position 0 is a starts-with test: the agreement must be the very first output.
  EXPECT_EQ(result.console.rfind("\nTarvex Client\n", 0), 0u) << result.console;
  for (const char* part : {"LICENCE AGREEMENT", "1. Limitation of liability",
                           "2. No warranty", "3. Restrictions", "4. Distribution"}) {
    EXPECT_NE(result.console.find(part), std::string::npos) << part;
  }
  // No "Bad argument" text and no shutdown line show that "-license" ends the run before "-bogus"
  // is parsed.
  EXPECT_EQ(result.console.find("Bad argument"), std::string::npos);
  EXPECT_EQ(result.console.find("Shutdown"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.work));
}

}  // namespace
