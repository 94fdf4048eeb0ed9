// The server's record of what it received: one line a request in a text log,
// and, when asked, each request body kept whole in a folder.
//
// A line is "seq=N" followed by blank-separated name=value pairs; values
// hold no blanks (texts are escaped, see LogEscape). Lines are written whole
// and flushed at once, so a test may read the log while the server runs.
// Raw bodies are "<folder>/<seq, 6 digits>-<role>.bin". Every line also goes
// to standard output unless quiet. Callers serialise their use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class PacketLog {
 public:
  PacketLog() = default;
  PacketLog(const PacketLog&) = delete;
  PacketLog& operator=(const PacketLog&) = delete;
  ~PacketLog();

  // Opens logPath for appending (created when missing) and remembers the
  // raw folder ("" for none, created when missing). "" or the reason.
  std::string Open(const std::string& logPath, const std::string& rawFolder, bool quiet);

  // The sequence number of the next request.
  uint64_t Next() { return ++sequence_; }

  // Writes one line (a line end is added).
  void Line(const std::string& line);

  // Keeps body as the raw packet of request seq; "" or the reason.
  std::string Keep(uint64_t seq, const char* role, std::string_view body);

 private:
  std::FILE* file_ = nullptr;
  std::string rawFolder_;
  bool quiet_ = false;
  uint64_t sequence_ = 0;
};
