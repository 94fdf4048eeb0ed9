// The reader of the client's replies: every line the protocol has, and the
// replies it does not have, one by one.
#include <gtest/gtest.h>

#include <string>

#include "control/control.h"

namespace {

TEST(ControlReply, ReadsEveryLineOfAnOk) {
  ControlReply reply;
  ASSERT_EQ(
      ControlReplyParse("ok\npaused 3\n"
                        "reason volunteer paused by the volunteer (tvx-control pause)\n"
                        "reason in-use the machine is in use\n"
                        "finishing yes\n"
                        "warning cannot save tvx4.paused; the pause ends if the "
                        "client restarts\n",
                        &reply),
      0);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.paused, 3u);
  ASSERT_EQ(reply.reasons.size(), 2u);
  EXPECT_EQ(reply.reasons[0].key, "volunteer");
  EXPECT_EQ(reply.reasons[0].text, "paused by the volunteer (tvx-control pause)");
  EXPECT_EQ(reply.reasons[1].key, "in-use");
  EXPECT_EQ(reply.reasons[1].text, "the machine is in use");
  EXPECT_TRUE(reply.finishing);
  ASSERT_EQ(reply.warnings.size(), 1u);
  EXPECT_EQ(reply.warnings[0],
            "cannot save tvx4.paused; the pause ends if the client restarts");
}

TEST(ControlReply, ReadsAnError) {
  ControlReply reply;
  ASSERT_EQ(ControlReplyParse("error the request is too long\n", &reply), 0);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "the request is too long");
}

TEST(ControlReply, RefusesWhatTheProtocolDoesNotHave) {
  const char* const bad[] = {
      "",                          // nothing
      "ok",                        // no line feed
      "ok\npaused 1",              // the last line cut
      "okay\n",                    // neither ok nor error
      "error\n",                   // an error without words
      "error went wrong\nok\n",    // more after the error
      "ok\npaused\n",              // no number
      "ok\npaused -1\n",           // not a count of bits
      "ok\npaused 1x\n",           // trailing letters
      "ok\npaused 99999999999\n",  // beyond 32 bits
      "ok\nreason\n",              // no key
      "ok\nfinishing maybe\n",     // neither yes nor no
      "ok\nsomething else\n",      // an unknown line
      "\nok\n",                    // an empty first line
  };
  for (const char* text : bad) {
    ControlReply reply;
    reply.ok = true;
    reply.paused = 7;
    EXPECT_EQ(ControlReplyParse(text, &reply), -1) << testing::PrintToString(text);
    EXPECT_FALSE(reply.ok) << testing::PrintToString(text);
    EXPECT_EQ(reply.paused, 0u) << testing::PrintToString(text);
  }
}

}  // namespace
