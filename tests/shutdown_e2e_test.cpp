// Ending a running tvx4: signals and the console events Linux maps onto
// signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::Scratch;

constexpr const char* kLastLine = "\nTarvex Client Shutdown.\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(Shutdown, EachStopSignalEndsTheClientInOrder) {
  struct Case {
    int signal;
    const char* logged;  // the handler's level-6 line
  };
  const Case cases[] = {
      {SIGTERM, "] ***** Got an Activate signal (15) from OS\n"},
      {SIGINT, "] ***** Got a SIGTERM signal (2) from OS\n"},
      {SIGQUIT, "] ***** Got a SIGTERM signal (2) from OS\n"},
      {SIGHUP, "] ***** Got a SIGTERM signal (2) from OS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    Scratch scratch;
    scratch.Install();
    auto client = scratch.Start({"-verbosity", "6"});
    ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
    ASSERT_TRUE(fs::exists(scratch.temp / "tvx" / "f3"));
    client->Signal(c.signal);
    const e2e::ClientResult result = client->Wait();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_TRUE(result.console.ends_with(std::string(c.logged) + kLastLine))
        << result.console;
    const std::string log = scratch.Log();
    EXPECT_TRUE(log.ends_with("\r\n\r\nTarvex Client Shutdown.\r\n")) << log;
    EXPECT_FALSE(fs::exists(scratch.temp / "tvx" / "f3"));
  }
}

TEST(Shutdown, HangUpIsIgnoredInServiceMode) {
  Scratch scratch;
  scratch.Install();
  auto client = scratch.Start({"-service", "-verbosity", "6"});
  ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
  client->Signal(SIGHUP);
  // The hang-up is handled first (lower signal numbers are delivered first,
  // and the handling keeps the order): had it ended the client, the last
  // lines would name signal 2, not 15.
  client->Signal(SIGTERM);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.console.find("] ***** Got an Activate signal (15) from OS\n"),
            std::string::npos);
  EXPECT_EQ(result.console.find("SIGTERM signal"), std::string::npos);
  EXPECT_EQ(Count(result.console, kLastLine), 1u);
  EXPECT_EQ(Count(scratch.Log(), "Tarvex Client Shutdown."), 1u);
}

TEST(Shutdown, SimultaneousStopsEndTheClientOnce) {
  Scratch scratch;
  scratch.Install();
  auto client = scratch.Start({"-verbosity", "6"});
  ASSERT_TRUE(client->WaitForOutput(e2e::kBenchmarking));
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGINT, SIGTERM}) client->Signal(signal);
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(Count(result.console, kLastLine), 1u);
  EXPECT_EQ(Count(result.console, "***** Got "), 1u);
  EXPECT_EQ(Count(scratch.Log(), "Tarvex Client Shutdown."), 1u);
}

TEST(Shutdown, InterruptDuringTheDialogueEndsInOrder) {
  Scratch scratch;
  // Standard input stays open: the dialogue waits for the first answer.
  auto client = scratch.Start({"-configonly"});
  ASSERT_TRUE(client->WaitForOutput("User name ["));
  client->Signal(SIGINT);
  // Standard input stays open until the client has shut down.
  ASSERT_TRUE(client->WaitForOutput(kLastLine));
  const e2e::ClientResult result = client->Wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.console.ends_with(kLastLine)) << result.console;
}

}  // namespace
