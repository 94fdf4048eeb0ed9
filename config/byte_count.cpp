#include "config/byte_count.h"

namespace {

const char* SkipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// The multiple a unit letter stands for, 0 for none; 1 when there is no
// letter.
uint64_t Multiple(char letter) {
  switch (letter) {
    case 'k':
    case 'K':
      return uint64_t{1} << 10;
    case 'm':
    case 'M':
      return uint64_t{1} << 20;
    case 'g':
    case 'G':
      return uint64_t{1} << 30;
    default:
      return 0;
  }
}

}  // namespace

int ByteCountParse(const char* text, uint64_t* value) {
  *value = 0;
  if (text == nullptr) return -1;
  const char* at = SkipBlanks(text);
  if (*at < '0' || *at > '9') return -1;
  uint64_t number = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    number = number * 10 + static_cast<uint64_t>(*at - '0');
    if (number > BYTE_COUNT_MAX) return -1;
  }
  at = SkipBlanks(at);
  uint64_t multiple = 1;
  if (Multiple(*at) != 0) {
    multiple = Multiple(*at++);
    if (*at == 'i') ++at;
  }
  // A bare "B" is bytes; "iB" only follows a multiple.
  if (*at == 'B' || (multiple > 1 && *at == 'b')) ++at;
  if (*SkipBlanks(at) != '\0' || (at[-1] == 'i')) return -1;
  if (number > BYTE_COUNT_MAX / multiple) return -1;
  *value = number * multiple;
  return 0;
}
