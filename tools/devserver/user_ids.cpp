/*
 * Open loads the ID file into text_ and ids_ and sets the path; Issue then draws an unused random
 * ID and rewrites the whole file with it appended before updating memory.
 */
#include "tools/devserver/user_ids.h"

#include <charconv>
#include <cstdio>
#include <random>

#include "serverwire/state_file.h"

std::string UserIds::Open(const std::string& path) {
  path_ = path;
  ids_.clear();
  std::string error = ReadWholeFile(path, &text_, true);
  if (!error.empty()) return error;
  size_t at = 0;
  int line = 0;
  while (at < text_.size()) {
    ++line;
    size_t end = text_.find('\n', at);
    if (end == std::string::npos) end = text_.size();
    uint64_t id = 0;
    auto [ptr, ec] = std::from_chars(text_.data() + at, text_.data() + end, id, 16);
    // Each line must be exactly 16 hex digits with nothing left over, so an empty line is
    // rejected.
    if (ec != std::errc() || ptr != text_.data() + end || end - at != 16) {
      return path + ":" + std::to_string(line) + ": not a user ID";
    }
    ids_.insert(id);
    at = end + 1;
  }
  // Ending on a newline lets Issue append its line directly.
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
  return "";
}

std::string UserIds::Issue(uint64_t* id) {
  *id = 0;
  static std::random_device device;
  std::uniform_int_distribution<uint64_t> any;
  uint64_t fresh = 0;
  while (fresh == 0 || Known(fresh)) fresh = any(device);
  // 16 digits, newline and terminator.
  char line[18];
  std::snprintf(line, sizeof line, "%016llX\n", static_cast<unsigned long long>(fresh));
  // Memory changes only after the write succeeds.
  std::string error = WriteWholeFile(path_, text_ + line);
  if (!error.empty()) return error;
  text_ += line;
  ids_.insert(fresh);
  *id = fresh;
  return "";
}
