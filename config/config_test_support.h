// Test support for the settings, identity and dialogue tests: every test
// runs in a scratch folder of its own with its own registry roots, starts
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
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "facts/options.h"
#include "facts/settings.h"
#include "output/log.h"
#include "runtime/config.h"
#include "testsupport/files.h"
#include "testsupport/scratch_folder.h"

namespace config_test {

namespace fs = std::filesystem;

inline constexpr const char* kTarvexKey = "Software/Quellwerk/Tarvex";

using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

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
    WriteWholeFile(inPath, *input);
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
  std::string text = ReadWholeFile(outPath);
  fs::remove(outPath);
  return text;
}

class SettingsTest : public testsupport::ScratchFolderTest {
 protected:
  void SetUp() override {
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

  // A user ID in the machine root, so that loading needs no server.
  void StoreUserId(uint64_t id) {
    WriteWholeFile(machineRoot_ / kTarvexKey / "UserID.bin", UserIdBytes(id));
  }

  // Makes the machine root impossible to create, as an unprivileged user
  // finds /var/lib.
  void BlockMachineRoot() {
    WriteWholeFile(scratch_ / "not-a-directory", "x");
    setenv("TVX_REGISTRY_MACHINE", (scratch_ / "not-a-directory" / "registry").c_str(),
           1);
  }

  void BlockBothRoots() {
    BlockMachineRoot();
    setenv("TVX_REGISTRY_USER", (scratch_ / "not-a-directory" / "user").c_str(), 1);
  }

  void WriteConfig(const std::string& text) {
    WriteWholeFile(work_ / "client.cfg", text);
  }
  std::string Config() const { return ReadWholeFile(work_ / "client.cfg"); }

  fs::path work_;
  fs::path machineRoot_;
  fs::path userRoot_;
};

}  // namespace config_test
