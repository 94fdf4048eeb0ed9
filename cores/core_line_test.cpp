// The core's command line: the items in their order, the conditions of
// each, and the cut at 374 characters.
#include <gtest/gtest.h>

#include <string>

#include "cores/cores_internal.h"
#include "facts/options.h"
#include "output/log.h"

namespace {

// Baseline inputs: cpuUsage 100 adds no -cpu item, a zero priority adds no -priority, and the
// flags stay false.
CoreLineInputs Plain() {
  CoreLineInputs in = {};
  in.cpuUsage = 100;
  in.checkpoint = 15;
  in.lifeline = 4321;
  return in;
}

// Every case uses dir "work/" and suffix "07", and the returned length must match the string
// actually written.
std::string Build(const char* coreFile, const CoreLineInputs& in) {
  char line[CORE_LINE_SIZE];
  const size_t length = CoreLineBuild(line, coreFile, "work/", "07", in);
  EXPECT_EQ(length, std::string(line).size());
  return line;
}

struct LineCase {
  const char* name;
  void (*change)(CoreLineInputs*);
  const char* expected;
};

// In "Everything", the values fill the inputs in field order; the expected line shows which item
// each value becomes, for example -3 as -priority and 55 as -cpu.
const LineCase kLines[] = {
    {"Plain", [](CoreLineInputs*) {},
     "TvxCore_a.exe -dir work/ -suffix 07 -checkpoint 15 -lifeline 4321 -version 400"},
    {"Everything",
     [](CoreLineInputs* in) {
       *in = {true, -3, 55, true, 4, true, true, true, true, true, true, 99};
     },
     "TvxCore_a.exe -dir work/ -suffix 07 -cleanup -priority -3 -cpu 55 -noassembly "
     "-checkpoint 4 -notermcheck -service -forceasm -forceSSE -art -verbose -lifeline 99 "
     "-version 400"},
    {"NoCheckpoint", [](CoreLineInputs* in) { in->checkpoint = 0; },
     "TvxCore_a.exe -dir work/ -suffix 07 -lifeline 4321 -version 400"},
    {"PriorityAndFullCpu",
     [](CoreLineInputs* in) {
       // A priority of 1 is written even though a cpuUsage of 100 still leaves -cpu out.
       in->priority = 1;
       in->cpuUsage = 100;
     },
     "TvxCore_a.exe -dir work/ -suffix 07 -priority 1 -checkpoint 15 -lifeline 4321 "
     "-version 400"},
    {"CpuBelowFull", [](CoreLineInputs* in) { in->cpuUsage = 99; },
     "TvxCore_a.exe -dir work/ -suffix 07 -cpu 99 -checkpoint 15 -lifeline 4321 -version "
     "400"},
};

class CoreLine : public testing::TestWithParam<LineCase> {};

TEST_P(CoreLine, HasItsItemsInOrder) {
  CoreLineInputs in = Plain();
  GetParam().change(&in);
  EXPECT_EQ(Build("TvxCore_a.exe", in), GetParam().expected);
}

// Each case is named by its name field, so a failure shows the case's name.
INSTANTIATE_TEST_SUITE_P(Items, CoreLine, testing::ValuesIn(kLines),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CoreLineCut, LaterItemsStopAt374Characters) {
  const std::string longName(340, 'c');
  const std::string whole = longName +
                            " -dir work/ -suffix 07 -checkpoint 15 -lifeline "
                            "4321 -version 400";
  // Here the whole line is 340 + 65 = 405 characters. At the 374-character cut it ends with
  // "-checkpoint" and no value.
  ASSERT_GT(whole.size(), CORE_LINE_LIMIT);
  EXPECT_EQ(Build(longName.c_str(), Plain()), whole.substr(0, CORE_LINE_LIMIT));

  // The line feed of a normal run is an item like the others.
  char line[CORE_LINE_SIZE];
  size_t length = CoreLineBuild(line, longName.c_str(), "work/", "07", Plain());
  // A line already at the limit takes no line feed, so the length stays 374.
  EXPECT_EQ(CoreLineAppend(line, length, "\n"), CORE_LINE_LIMIT);
  const std::string shortLine = Build("TvxCore_a.exe", Plain());
  length = CoreLineBuild(line, "TvxCore_a.exe", "work/", "07", Plain());
  // A short line takes the line feed, one character more.
  EXPECT_EQ(CoreLineAppend(line, length, "\n"), shortLine.size() + 1);
  EXPECT_EQ(std::string(line), shortLine + "\n");
}

TEST(CoreLineCut, TheFirstItemIsKeptWholeAsFarAsTheBufferHolds) {
  const std::string longName(370, 'c');
  // The 370-character name with dir and suffix is 392 characters, past the limit, yet kept whole;
  // only the later items are dropped.
  EXPECT_EQ(Build(longName.c_str(), Plain()), longName + " -dir work/ -suffix 07");
  const std::string hugeName(500, 'c');
  EXPECT_EQ(Build(hugeName.c_str(), Plain()), hugeName.substr(0, CORE_LINE_SIZE - 1));
}

// The restart request is consumed by the first call, and verbose follows a LogVerbosity of five or
// more.
TEST(CoreLineInputsNow, TakesTheRestartRequestForOneLineAndTheVerbosityFromFive) {
  CoreRestartRequested = true;
  EXPECT_TRUE(CoreLineInputsNow(false).noTermCheck);
  EXPECT_FALSE(CoreLineInputsNow(false).noTermCheck);

  for (const auto& [verbosity, verbose] :
       std::vector<std::pair<uint32_t, bool>>{{4, false}, {5, true}, {9, true}}) {
    LogVerbosity = verbosity;
    EXPECT_EQ(CoreLineInputsNow(false).verbose, verbose) << verbosity;
  }
  // Restores the shared globals so that later tests see neither the request nor the raised
  // verbosity.
  LogVerbosity = 3;

  Options.art = true;
  Options.forceSse = true;
  const CoreLineInputs in = CoreLineInputsNow(true);
  // Options is reset before the checks, so a failed check cannot leave art and forceSse set for
  // other tests.
  Options = {};
  EXPECT_TRUE(in.cleanup);
  EXPECT_TRUE(in.art);
  EXPECT_TRUE(in.forceSse);
  EXPECT_FALSE(in.forceAsm);
  EXPECT_EQ(in.checkpoint, 15);
  // The lifeline is the id of the process that builds the line.
  EXPECT_EQ(in.lifeline, static_cast<uint64_t>(getpid()));
}

}  // namespace
