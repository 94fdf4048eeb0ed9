// The core's command line: what the client sends is understood, anything
// else refused.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "devcore/devcore_internal.h"

namespace {

// Splits the line on spaces, behind a program name, into argv for CoreArgsParse. The words and
// pointers are static, so the directory and suffix pointers kept in args stay valid after the call
// returns.
int Parse(const std::string& line, CoreArgs* args) {
  static std::vector<std::string> words;
  // Clearing frees the previous parse's words, so each args must be read before the next call.
  words.clear();
  std::istringstream in("TvxCore_d1.exe " + line);
  for (std::string word; in >> word;) words.push_back(word);
  static std::vector<char*> argv;
  argv.clear();
  for (std::string& word : words) argv.push_back(word.data());
  return CoreArgsParse(static_cast<int>(argv.size()), argv.data(), args);
}

// -dir keeps its trailing slash as given, and -suffix keeps its leading zero as text.
TEST(CoreArgs, ReadsEverythingTheClientSends) {
  CoreArgs args;
  ASSERT_EQ(Parse("-dir work/ -suffix 07 -cleanup -priority 2 -cpu 40 -noassembly "
                  "-checkpoint 3 -notermcheck -service -forceasm -forceSSE -art -verbose "
                  "-lifeline 1234 -version 400",
                  &args),
            0);
  EXPECT_STREQ(args.directory, "work/");
  EXPECT_STREQ(args.suffix, "07");
  EXPECT_TRUE(args.cleanup);
  EXPECT_TRUE(args.noTermCheck);
  EXPECT_TRUE(args.verbose);
  EXPECT_EQ(args.cpuUsage, 40);
  EXPECT_EQ(args.checkpointMinutes, 3);
  EXPECT_EQ(args.lifeline, 1234u);

  // A second parse into the same args checks that every field goes back to its default rather than
  // keeping the last value.
  ASSERT_EQ(Parse("-dir work/ -suffix 00", &args), 0);
  EXPECT_FALSE(args.cleanup);
  EXPECT_EQ(args.cpuUsage, 100);
  EXPECT_EQ(args.checkpointMinutes, 0);
  EXPECT_EQ(args.lifeline, 0u);
}

TEST(CoreArgs, RefusesWhatItDoesNotKnow) {
  // Each line breaks one rule; its comment names the rule, and a blank comment repeats the one
  // above.
  for (const char* line : {
           "-suffix 00",                            // no directory
           "-dir work/",                            // no suffix
           "-dir work/ -suffix 0",                  // suffix of one digit
           "-dir work/ -suffix 000",                // of three
           "-dir work/ -suffix ../",                // not digits
           "-dir work/ -suffix 00 -fast",           // unknown word
           "-dir work/ -suffix 00 -cpu 0",          // out of range
           "-dir work/ -suffix 00 -cpu 101",        //
           "-dir work/ -suffix 00 -checkpoint x",   // not a number
           "-dir work/ -suffix 00 -lifeline -5",    //
           "-dir work/ -suffix 00 -lifeline 12ab",  //
           "-dir work/ -suffix 00 -version",        // value missing
       }) {
    CoreArgs args;
    // The line is streamed on failure to show which case broke.
    EXPECT_EQ(Parse(line, &args), -1) << line;
  }
}

}  // namespace
