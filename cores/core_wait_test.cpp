// CoreProcessAwait on children that end in each way the loop tells apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "cores/cores_internal.h"

namespace {

struct EndCase {
  const char* name;
  int exitStatus;  // -1: ended by SIGKILL instead
  int expected;
};

class CoreAwait : public testing::TestWithParam<EndCase> {};

TEST_P(CoreAwait, GivesTheExitCodeTheLoopReads) {
  // The child waits for the parent's word, so the wait begins while it runs.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    close(go[1]);
    [[maybe_unused]] const ssize_t got = read(go[0], &byte, 1);
    if (GetParam().exitStatus < 0) raise(SIGKILL);
    _exit(GetParam().exitStatus);
  }
  close(go[0]);
  [[maybe_unused]] const ssize_t sent = write(go[1], "x", 1);
  close(go[1]);
  EXPECT_EQ(CoreProcessAwait(child), GetParam().expected);
  // Reaped: nothing of the child is left to wait for.
  EXPECT_EQ(kill(child, 0), -1);
}

INSTANTIATE_TEST_SUITE_P(Ends, CoreAwait,
                         testing::Values(EndCase{"ExitZero", 0, START_FAILED},
                                         EndCase{"Finished", 100, FINISHED_UNIT},
                                         EndCase{"Interrupted", 102, INTERRUPTED},
                                         EndCase{"Killed", -1, START_FAILED}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
