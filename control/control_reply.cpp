/*
 * Parses a client's reply text into a ControlReply. ReadLines walks the newline-ended lines. The
 * first must be "ok" or "error <words>", and each later line goes to StateLine, which fills
 * paused, reasons, finishing or warnings. ControlReplyParse resets the reply before reading and
 * again on refusal, so a refused reply never leaves partial fields.
 */
#include <cstdlib>
#include <string>

#include "control/control.h"

namespace {

// Splits "word rest" at its first blank.
void Split(const std::string& line, std::string* word, std::string* rest) {
  const size_t blank = line.find(' ');
  *word = line.substr(0, blank);
  *rest = blank == std::string::npos ? "" : line.substr(blank + 1);
}

// One line after "ok"; false for one the protocol does not have.
bool StateLine(const std::string& line, ControlReply* reply) {
  std::string word;
  std::string rest;
  Split(line, &word, &rest);
  if (word == "paused") {
    char* end = nullptr;
    const unsigned long bits = std::strtoul(rest.c_str(), &end, 10);
    // Refuses empty text, anything after the digits ("1x" leaves end at 'x') and values beyond 32
    // bits.
    if (rest.empty() || *end != '\0' || bits > 0xFFFFFFFFul) return false;
    reply->paused = static_cast<unsigned>(bits);
    return true;
  }
  if (word == "reason") {
    ControlReason reason;
    Split(rest, &reason.key, &reason.text);
    reply->reasons.push_back(reason);
    // The reason is appended before its key is checked; a refusal resets the whole reply anyway.
    return !reason.key.empty();
  }
  if (word == "finishing" && (rest == "yes" || rest == "no")) {
    reply->finishing = rest == "yes";
    return true;
  }
  if (word == "warning") {
    reply->warnings.push_back(rest);
    return true;
  }
  return false;
}

// Reads text line by line; false at the first line the protocol does not
// have.
bool ReadLines(const std::string& text, ControlReply* reply) {
  // Requiring a final line feed means every line ends inside the loop, so "ok" alone is refused
  // here.
  if (text.empty() || text.back() != '\n') return false;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (start != 0) {
      if (!StateLine(line, reply)) return false;
    } else if (line.rfind("error ", 0) == 0) {
      reply->error = line.substr(6);
      // An error must be the only line: this is true only when its line feed ends the text.
      return end + 1 == text.size();
    } else if (line == "ok") {
      reply->ok = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int ControlReplyParse(const std::string& text, ControlReply* reply) {
  *reply = ControlReply{};
  if (ReadLines(text, reply)) return 0;
  *reply = ControlReply{};
  return -1;
}
