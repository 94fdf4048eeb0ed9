/*
 * Checks through gtest death tests how the client ends: signals 2 and 15 exit with status 0, and
 * any other value reinstalls the handler, so that a later raise of either signal also ends at 0.
 * Console events end the client, except a logoff in service mode. Each case runs in a child
 * process, since the code under test ends the process it runs in.
 */
#include "client/shutdown.h"

#include <gtest/gtest.h>

#include "facts/options.h"
#include "output/log.h"
#include "platform/console_events.h"
#include "runtime/process.h"

namespace {

class Shutdown : public ::testing::Test {
 protected:
  // The threadsafe style runs each death test in a freshly started copy of the test binary, so
  // settings such as Options.service made in one child never reach another.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Shutdown, StopSignalsEndWithStatusZero) {
  for (int signal : {2, 15}) {
    EXPECT_EXIT(
        {
          LogConsoleEcho(true);
          ClientSignalHandler(signal);
        },
        testing::ExitedWithCode(0), "")
        << signal;
  }
}

TEST_F(Shutdown, OtherValuesInstallTheHandlerForBothSignalsAgain) {
  // Raising 15 in the own process with the library's default handling in
  // force would end it with status 3; after the reinstall it is an orderly 0.
  EXPECT_EXIT(
      {
        ClientSignalHandler(7);
        ProcessSignal(ProcessIdGet(), 15);
        std::exit(42);
      },
      testing::ExitedWithCode(0), "");
  // Raising 2 after a reinstall through 0 also ends at 0, which shows that both signals were
  // reinstalled and not only 15.
  EXPECT_EXIT(
      {
        ClientSignalHandler(0);
        ProcessSignal(ProcessIdGet(), 2);
        std::exit(42);
      },
      testing::ExitedWithCode(0), "");
  // Control case: without the reinstall, the same raise ends with status 3, so the zeros above
  // come from ClientSignalHandler.
  EXPECT_EXIT(
      {
        ProcessSignal(ProcessIdGet(), 15);
        std::exit(42);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(Shutdown, LogoffIsIgnoredOnlyInServiceMode) {
  // Here the handler returns 1 and the child reaches exit 42 itself; any status other than 42
  // would mean it ended the process or returned another value.
  EXPECT_EXIT(
      {
        Options.service = true;
        const int handled = ConsoleEventHandler(CONSOLE_EVENT_LOGOFF);
        std::exit(handled == 1 ? 42 : 43);
      },
      testing::ExitedWithCode(42), "");
  for (uint32_t event :
       {CONSOLE_EVENT_LOGOFF, CONSOLE_EVENT_CTRL_C, CONSOLE_EVENT_BREAK}) {
    // In these children, 42 is reached only if the handler returned, so status 0 shows it ended
    // the process through the signal path.
    EXPECT_EXIT(
        {
          Options.service = false;
          ConsoleEventHandler(event);
          std::exit(42);
        },
        testing::ExitedWithCode(0), "")
        << event;
  }
  EXPECT_EXIT(
      {
        Options.service = true;
        ConsoleEventHandler(CONSOLE_EVENT_CTRL_C);
        std::exit(42);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
