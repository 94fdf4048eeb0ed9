// Shared by the end-to-end tests that crash, starve and mislead the client:
// where the development server and core are, an installation that talks to
// a given server, and what a whole "queue.dat" must look like.
//
// Header-only: each end-to-end test is a program of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

// The build puts the development server and core beside the client in fixed
// folders; tests that are not given their paths find them from the client's.
#ifndef TVX_DEVSERVER_PATH
#define TVX_DEVSERVER_PATH FAULTS_BUILD_FILE("tools/devserver/tvx-devserver")
#endif
#ifndef TVX_DEVCORE_PATH
#define TVX_DEVCORE_PATH FAULTS_BUILD_FILE("devcore/TvxCore_d1.exe")
#endif
#define FAULTS_BUILD_FILE(relative) \
  (std::filesystem::path(TVX4_PATH).parent_path().parent_path() / relative).string()

#include "tests/core_e2e_support.h"
#include "tests/e2e_support.h"
#include "tests/project_server.h"

namespace faults {

namespace fs = std::filesystem;

// The client built with short retry waits when the build has one.
inline fs::path TestClient() {
#ifdef TVX4_TEST_PATH
  return TVX4_TEST_PATH;
#else
  return TVX4_PATH;
#endif
}

// A client installation whose assignment servers are server's, with a user
// ID and the development core.
inline void InstallFor(e2e::Scratch& scratch, const project::ProjectServer& server) {
  scratch.program = TestClient();
  core_e2e::InstallClient(scratch, server.ServersSection());
}

// Why a "queue.dat" image is not a whole queue as the client saves it, or ""
// when it is one: its exact size, version 401, a current slot below 10 and
// slot states of a saved queue (an active unit is saved as ready).
inline std::string QueueFault(const std::string& bytes) {
  if (bytes.size() != core_e2e::kQueueSize) return "size " + std::to_string(bytes.size());
  if (core_e2e::Get32(bytes, 0) != 401)
    return "version " + std::to_string(core_e2e::Get32(bytes, 0));
  if (core_e2e::Get32(bytes, 4) >= 10)
    return "current slot " + std::to_string(core_e2e::Get32(bytes, 4));
  const core_e2e::QueueFile queue(bytes);
  for (uint32_t i = 0; i < 10; ++i) {
    const uint32_t state = queue.State(i);
    if (state > core_e2e::kFetching || state == core_e2e::kActive)
      return "slot " + std::to_string(i) + " state " + std::to_string(state);
  }
  return "";
}

// The unit name a development-core file carries at offset 16 (payloads and
// results alike), "" when the file is missing or too short.
inline std::string UnitNameIn(const fs::path& file) {
  const std::string bytes = testsupport::ReadWholeFile(file);
  if (bytes.size() < 96) return "";
  return project::Text(bytes, 16, 80);
}

// The value of name=... in a server log line, "" when absent.
inline std::string Field(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return line.substr(from, line.find(' ', from) - from);
}

// True when errors holds a report of the sanitizers.
inline bool SanitizerReport(const std::string& errors) {
  return errors.find("Sanitizer") != std::string::npos ||
         errors.find("runtime error:") != std::string::npos;
}

}  // namespace faults
