// Text from volunteers (names, teams) as tvx-project prints it on a
// terminal: each control character, which could move the cursor or retitle
// the terminal, becomes "?".
#pragma once

#include <string>

inline std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}
