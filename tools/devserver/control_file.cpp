/*
 * Detects when the control file is replaced by comparing a stat snapshot of the path with the last
 * one seen, and splits its text into setting lines. Changed records the new identity before it
 * reads the file. A failed read is therefore reported once with its reason, not on every poll.
 * ControlLines then drops blank and "#" lines and trims each remaining line.
 */
#include "tools/devserver/control_file.h"

#include <sys/stat.h>

#include "serverwire/state_file.h"

bool ControlFile::Identity::operator==(const Identity& o) const {
  if (exists != o.exists) return false;
  // Two missing files compare equal whatever their other fields hold, so a file that is absent
  // from the start counts as no change.
  return !exists ||
         (device == o.device && inode == o.inode && size == o.size &&
          changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec);
}

bool ControlFile::Changed(std::vector<std::string>* lines, std::string* error) {
  lines->clear();
  error->clear();
  struct stat st {};
  Identity now{};
  if (stat(path_.c_str(), &st) == 0) {
    now = Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_ctim};
  }
  if (now == seen_) return false;
  seen_ = now;
  if (!now.exists) return true;
  std::string text;
  *error = ReadWholeFile(path_, &text, true);
  if (error->empty()) *lines = ControlLines(text);
  return true;
}

std::vector<std::string> ControlLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    size_t last = line.find_last_not_of(" \t\r");
    lines.push_back(line.substr(first, last - first + 1));
  }
  return lines;
}
