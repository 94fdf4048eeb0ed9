// Scratch folders for tests: a fresh folder under the system's temporary
// folder ($TMPDIR, else /tmp) that goes with all it holds when its owner ends,
// a guard that makes a folder the current one for a while, and a fixture that
// runs each test inside a scratch folder of its own.
//
// Making a folder or changing into one throws std::system_error on failure:
// googletest counts an exception in a fixture or a test as that test's
// failure, and a test must never go on in a folder it did not mean to use.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

namespace testsupport {

class ScratchFolder {
 public:
  // Makes "<temporary folder>/<prefix>-XXXXXX" with mkdtemp (mode 0700).
  explicit ScratchFolder(std::string_view prefix = "tvx-test");
  // Removes the folder and everything below it. Errors are ignored: the test
  // is over and cannot act on them.
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Makes folder the current folder while it lives; then the one that was
// current before is current again.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder);
  ~CurrentFolder();
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Runs each test in a fresh scratch folder of its own, which is the current
// folder for the whole test (SetUp and TearDown included).
class ScratchFolderTest : public ::testing::Test {
 protected:
  explicit ScratchFolderTest(std::string_view prefix = "tvx-test")
      : folder_(prefix), scratch_(folder_.path()), current_(scratch_) {}

 private:
  ScratchFolder folder_;  // made first, removed last

 protected:
  const std::filesystem::path scratch_;

 private:
  CurrentFolder current_;
};

}  // namespace testsupport
