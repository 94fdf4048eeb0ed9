/*
 * Tests ParseOptions and Usage through a Parse helper that puts a program name in front of the
 * given arguments. The tests check the defaults with no arguments. They check both value forms for
 * every option, with settings collected in command-line order. They check a list of command lines
 * that must each be refused with a reason other than "help". They also check that the usage text
 * names each option and a behaviour setting.
 */
#include "tools/devserver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// args is taken by value so the char pointers handed to ParseOptions point into strings that live
// until it returns.
std::string Parse(std::vector<std::string> args, ServerSetup* setup) {
  std::string program = "tvx-devserver";
  std::vector<char*> argv = {program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), setup);
}

TEST(OptionsTest, DefaultsWithoutArguments) {
  ServerSetup s;
  ASSERT_EQ(Parse({}, &s), "");
  EXPECT_EQ(s.stateFolder, "devserver-state");
  EXPECT_EQ(s.assign1Port, 8080);
  EXPECT_EQ(s.assign2Port, 8081);
  // -1 means no result server; OpenListeners only makes one for a port of 0 or more.
  EXPECT_EQ(s.resultPort, -1);
  EXPECT_FALSE(s.quiet);
  EXPECT_TRUE(s.settings.empty());
}

TEST(OptionsTest, BothValueFormsAndSettingsInOrder) {
  ServerSetup s;
  // Mixes "--name VALUE" and "--name=VALUE", uses a value holding a blank and the top port 65535,
  // and ends with three settings, one a bare flag.
  ASSERT_EQ(Parse({"--state",
                   "st",
                   "--assign1=0",
                   "--assign2",
                   "65535",
                   "--result-server=81",
                   "--units=u dir",
                   "--cores",
                   "c",
                   "--log",
                   "l",
                   "--packets",
                   "p",
                   "--ready",
                   "r",
                   "--control",
                   "k",
                   "--results",
                   "res",
                   "--quiet",
                   "--crlf=work",
                   "--bad-answer",
                   "--upload-code=444*1"},
                  &s),
            "");
  EXPECT_EQ(s.stateFolder, "st");
  EXPECT_EQ(s.assign1Port, 0);
  EXPECT_EQ(s.assign2Port, 65535);
  EXPECT_EQ(s.resultPort, 81);
  EXPECT_EQ(s.unitsFolder, "u dir");
  EXPECT_EQ(s.coresFolder, "c");
  EXPECT_EQ(s.logPath, "l");
  EXPECT_EQ(s.rawFolder, "p");
  EXPECT_EQ(s.readyPath, "r");
  EXPECT_EQ(s.controlPath, "k");
  EXPECT_EQ(s.resultsFolder, "res");
  EXPECT_TRUE(s.quiet);
  // Settings keep their order and lose only the leading "--".
  EXPECT_EQ(s.settings,
            (std::vector<std::string>{"crlf=work", "bad-answer", "upload-code=444*1"}));
}

TEST(OptionsTest, RefusedCommandLines) {
  // The cases cover, in turn, a port out of range, a sign, trailing text, empty and missing
  // values, a flag given a value, a bare word, a single dash, and three settings refused by the
  // behaviour check.
  const std::vector<std::vector<std::string>> refused = {
      {"--assign1", "65536"},
      {"--assign1", "-1"},
      {"--assign1", "80x"},
      {"--assign1="},
      {"--assign1"},  // no value
      {"--state="},
      {"--quiet=yes"},
      {"plain"},
      {"-x"},
      {"--no-such-setting=1"},
      {"--work-type=abc"},
      {"--deadline"},  // a setting that needs a value
  };
  for (const std::vector<std::string>& args : refused) {
    ServerSetup s;
    std::string error = Parse(args, &s);
    // args[0] names the failing case in the test output.
    EXPECT_NE(error, "") << args[0];
    EXPECT_NE(error, "help") << args[0];
  }
}

TEST(OptionsTest, HelpIsAskedForAndNamesEveryOption) {
  ServerSetup s;
  // --help after a valid option still yields "help" rather than running.
  EXPECT_EQ(Parse({"--assign1", "0", "--help"}, &s), "help");
  EXPECT_EQ(Parse({"-h"}, &s), "help");
  const std::string usage = Usage();
  // "--upload-code=" comes from BehaviourUsage, not from the option table.
  for (const char* name : {"--state", "--results", "--units", "--cores", "--log",
                           "--packets", "--ready", "--control", "--assign1", "--assign2",
                           "--result-server", "--quiet", "--upload-code="}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

}  // namespace
