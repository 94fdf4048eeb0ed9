/*
 * Parses the core's command line into CoreArgs, starting from its defaults. Each word is matched
 * in turn: flags set a field or are accepted and ignored, and valued words take the next word,
 * which must pass its range check. The first unknown word or bad value fails the whole parse, and
 * both -dir and -suffix are required.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devcore/devcore_internal.h"

namespace {

// A whole decimal number within [low, high].
bool ParseNumber(const char* text, long long low, long long high, long long* out) {
  // An empty text would otherwise pass, because strtoll returns 0 and leaves end at its
  // terminator.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing characters, as in 12ab, fail through *end, and overflow sets errno.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

bool IsSuffix(const char* text) {
  return text != nullptr && std::strlen(text) == 2 && std::isdigit(text[0]) &&
         std::isdigit(text[1]);
}

// Words that take no value and change nothing in this core.
bool IsAcceptedFlag(const char* word) {
  for (const char* flag : {"-noassembly", "-service", "-forceasm", "-forceSSE", "-art"}) {
    if (std::strcmp(word, flag) == 0) return true;
  }
  return false;
}

// Takes the word at argv[*i] (and its value); false when it is not one of
// the core's.
bool TakeWord(int argc, char** argv, int* i, CoreArgs* args) {
  const char* word = argv[*i];
  const char* value = *i + 1 < argc ? argv[*i + 1] : nullptr;
  long long number = 0;
  // The assignment yields true, so these flags always succeed.
  if (std::strcmp(word, "-cleanup") == 0) return args->cleanup = true;
  if (std::strcmp(word, "-notermcheck") == 0) return args->noTermCheck = true;
  if (std::strcmp(word, "-verbose") == 0) return args->verbose = true;
  if (IsAcceptedFlag(word)) return true;
  // Steps past the value before checking it. A missing value arrives as null, which each branch
  // below refuses, and an unknown word fails anyway.
  ++*i;
  if (std::strcmp(word, "-dir") == 0) {
    args->directory = value;
    return value != nullptr && *value != '\0' && std::strlen(value) < 200;
  }
  if (std::strcmp(word, "-suffix") == 0) {
    args->suffix = value;
    return IsSuffix(value);
  }
  if (std::strcmp(word, "-priority") == 0)
    return ParseNumber(value, -1000, 1000, &number);
  if (std::strcmp(word, "-version") == 0)
    return ParseNumber(value, 0, UINT32_MAX, &number);
  if (std::strcmp(word, "-cpu") == 0) {
    if (!ParseNumber(value, 1, 100, &number)) return false;
    args->cpuUsage = static_cast<int32_t>(number);
    return true;
  }
  if (std::strcmp(word, "-checkpoint") == 0) {
    if (!ParseNumber(value, 1, 1440, &number)) return false;
    args->checkpointMinutes = static_cast<int32_t>(number);
    return true;
  }
  if (std::strcmp(word, "-lifeline") == 0) {
    if (!ParseNumber(value, 1, INT32_MAX, &number)) return false;
    args->lifeline = static_cast<uint64_t>(number);
    return true;
  }
  return false;
}

}  // namespace

int CoreArgsParse(int argc, char** argv, CoreArgs* args) {
  *args = CoreArgs{};
  for (int i = 1; i < argc; ++i) {
    if (!TakeWord(argc, argv, &i, args)) return -1;
  }
  return args->directory != nullptr && args->suffix != nullptr ? 0 : -1;
}
