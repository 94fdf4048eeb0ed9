/*
 * Splits text into its last lines by walking back from one newline to the one before it, and stops
 * at count lines or at the start of the text.
 */
#include "status/status_internal.h"

std::vector<std::string> LastLines(const std::string& text, size_t count) {
  std::vector<std::string> lines;
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the last line's own end
  while (lines.size() < count && end > 0) {
    const size_t newline = text.rfind('\n', end - 1);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (newline == std::string::npos) break;
    end = newline;
  }
  // The lines were gathered newest first and are reversed here to oldest first.
  return {lines.rbegin(), lines.rend()};
}
