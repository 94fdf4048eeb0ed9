// Test support for the settings, identity and dialogue tests: every test
// runs in a scratch directory of its own with its own registry roots, starts
// from the process-wide settings as a fresh process has them, and can feed
// standard input and collect what reaches standard output. The files are
// read and written with the C++ library, never with the code under test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "runtime/config.h"

namespace config_test {

namespace fs = std::filesystem;

inline constexpr const char* kTarvexKey = "Software/Quellwerk/Tarvex";

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The 8 bytes of a user ID as the registry keeps it: little-endian.
inline std::string UserIdBytes(uint64_t id) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((id >> (8 * i)) & 0xFF);
  return bytes;
}

// Log text without the "[hh:mm:ss] " stamps at line starts.
inline std::string WithoutStamps(const std::string& text) {
  static const std::regex stamp(R"((^|\n)\[\d\d:\d\d:\d\d\] )");
  return std::regex_replace(text, stamp, "$1");
}

// Runs body with standard output going to a file and returns what was
// written; with input, standard input reads it from a file meanwhile.
inline std::string CaptureConsole(const std::function<void()>& body,
                                  const std::string* input = nullptr) {
  const fs::path outPath = fs::current_path() / ".console-out";
  const fs::path inPath = fs::current_path() / ".console-in";
  fflush(stdout);
  const int savedOut = dup(STDOUT_FILENO);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(out, STDOUT_FILENO);
  close(out);
  int savedIn = -1;
  if (input != nullptr) {
    WriteFile(inPath, *input);
    savedIn = dup(STDIN_FILENO);
    const int in = open(inPath.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    close(in);
  }
  body();
  fflush(stdout);
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  if (savedIn >= 0) {
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
    fs::remove(inPath);
  }
  std::string text = ReadFile(outPath);
  fs::remove(outPath);
  return text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "tvx-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    work_ = scratch_ / "work";
    machineRoot_ = scratch_ / "registry-machine";
    userRoot_ = scratch_ / "registry-user";
    fs::create_directories(work_);
    fs::current_path(work_);
    setenv("TVX_REGISTRY_MACHINE", machineRoot_.c_str(), 1);
    setenv("TVX_REGISTRY_USER", userRoot_.c_str(), 1);

    ConfigFree(&SettingsFile);
    std::destroy_at(&Settings);
    std::construct_at(&Settings);
    Options = OptionFlags{};
    ClientSubtype = CLIENT_SUBTYPE_CONSOLE;
    ProgramNameSet("/opt/tarvex/tvx4");
    LogVerbosity = 3;
    LogConsoleEcho(true);
  }

  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(scratch_);
  }

  // A user ID in the machine root, so that loading needs no server.
  void StoreUserId(uint64_t id) {
    WriteFile(machineRoot_ / kTarvexKey / "UserID.bin", UserIdBytes(id));
  }

  // Makes the machine root impossible to create, as an unprivileged user
  // finds /var/lib.
  void BlockMachineRoot() {
    WriteFile(scratch_ / "not-a-directory", "x");
    setenv("TVX_REGISTRY_MACHINE", (scratch_ / "not-a-directory" / "registry").c_str(),
           1);
  }

  void BlockBothRoots() {
    BlockMachineRoot();
    setenv("TVX_REGISTRY_USER", (scratch_ / "not-a-directory" / "user").c_str(), 1);
  }

  void WriteConfig(const std::string& text) { WriteFile(work_ / "client.cfg", text); }
  std::string Config() const { return ReadFile(work_ / "client.cfg"); }

  fs::path scratch_;
  fs::path work_;
  fs::path machineRoot_;
  fs::path userRoot_;

 private:
  fs::path previous_;
};

}  // namespace config_test
