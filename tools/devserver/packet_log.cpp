/*
 * Writes the request log and, optionally, each raw request body. Line writes to the file only once
 * Open has opened it, but it echoes to standard output whenever quiet is off. Keep names each body
 * file by its zero-padded sequence number and role.
 */
#include "tools/devserver/packet_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "serverwire/state_file.h"

PacketLog::~PacketLog() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string PacketLog::Open(const std::string& logPath, const std::string& rawFolder,
                            bool quiet) {
  quiet_ = quiet;
  rawFolder_ = rawFolder;
  if (!rawFolder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(rawFolder, ec);
    if (ec) return "cannot create " + rawFolder + ": " + ec.message();
  }
  // "a" appends and creates the file; "e" is the glibc flag for close-on-exec.
  file_ = std::fopen(logPath.c_str(), "ae");
  if (file_ == nullptr) return "cannot open " + logPath + ": " + std::strerror(errno);
  return "";
}

void PacketLog::Line(const std::string& line) {
  if (file_ != nullptr) {
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
  if (!quiet_) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

std::string PacketLog::Keep(uint64_t seq, const char* role, std::string_view body) {
  if (rawFolder_.empty()) return "";
  char name[64];
  // Example: seq 42 and role "work" give "/000042-work.bin"; the leading slash joins the name to
  // the folder.
  std::snprintf(name, sizeof name, "/%06" PRIu64 "-%s.bin", seq, role);
  return WriteWholeFile(rawFolder_ + name, body);
}
