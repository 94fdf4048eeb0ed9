// The lab's comparison program: the system's cmp as the oracle for "the
// same", and scripts that fail to run, die or hang for "no verdict".
#include "projectserver/compare_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

class CompareProgramTest : public ::testing::Test {
 protected:
  // Writes body as a /bin/sh script into the scratch folder, makes it executable and returns its
  // path.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path path = folder_ / name;
    testsupport::WriteWholeFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path.string();
  }

  const testsupport::ScratchFolder folder_{"tvx-compare"};
};

TEST_F(CompareProgramTest, TheProgramsExitStatusIsTheVerdict) {
  std::string why;
  // cmp exits 0 on identical files and nonzero when they differ.
  EXPECT_EQ(CompareWithProgram("/usr/bin/cmp", "same\0bytes", "same\0bytes", 10, &why),
            Comparison::Equivalent)
      << why;
  EXPECT_EQ(CompareWithProgram("/usr/bin/cmp", "one", "two", 10, &why),
            Comparison::Different)
      << why;
  // The files are the two results, in order.
  const std::string order = Script("order", "[ \"$(cat \"$1\")\" = a ] && [ \"$(cat \"$2\")\" = b ]");
  // The order script succeeds only if $1 holds a and $2 holds b, so swapping the results turns the
  // verdict.
  EXPECT_EQ(CompareWithProgram(order, "a", "b", 10, &why), Comparison::Equivalent) << why;
  EXPECT_EQ(CompareWithProgram(order, "b", "a", 10, &why), Comparison::Different) << why;
}

TEST_F(CompareProgramTest, AProgramThatDoesNotRunToItsEndGivesNoVerdict) {
  struct Case {
    const char* what;
    std::string program;
    const char* reason;
  } cases[] = {
      {"missing", (folder_ / "absent").string(), "cannot be started"},
      {"not executable", (folder_ / "plain").string(), "cannot be started"},
      {"killed", Script("killed", "kill -KILL $$"), "signal 9"},
      {"hangs, with a child", Script("hangs", "sleep 60 & sleep 60"), "longer than 1 s"},
  };
  // The plain file is written without chmod, so execv refuses it, and "absent" never exists; both
  // give "cannot be started".
  testsupport::WriteWholeFile(folder_ / "plain", "#!/bin/sh\nexit 0\n");
  for (const Case& c : cases) {
    std::string why;
    // With a 1 s limit, the hangs script and its background sleep share the process group that
    // RunWithin kills.
    EXPECT_EQ(CompareWithProgram(c.program, "a", "a", 1, &why), Comparison::NoVerdict)
        << c.what;
    // Each reason is part of the text RunWithin gives for that failure.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
}

}  // namespace
