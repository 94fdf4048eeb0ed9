/*
 * Each function checks for missing pointers and a zero bound first, then walks the bytes by index
 * until the terminator or the bound, whichever comes first. The mutable Find forms cast around the
 * const ones. StrFindStr pairs a local prefix match with a special rule for a start at the last
 * permitted byte.
 */
#include "runtime/strings.h"

#include <cstdint>

uint64_t StrLen(const char* s) {
  if (s == nullptr) return 0;
  uint64_t length = 0;
  while (s[length] != '\0') ++length;
  return length;
}

int StrCopy(char* dst, const char* src, uint64_t size) {
  if (dst == nullptr || src == nullptr || size == 0) return -1;
  const uint64_t length = StrLen(src);
  if (length >= size) return -1;
  // The loop runs to length inclusive, so the terminator is copied too.
  for (uint64_t i = 0; i <= length; ++i) dst[i] = src[i];
  return 0;
}

int StrCompare(const char* a, const char* b, uint64_t max) {
  if (a == nullptr || b == nullptr || max == 0) return a == b ? 0 : -1;
  const auto* left = reinterpret_cast<const unsigned char*>(a);
  const auto* right = reinterpret_cast<const unsigned char*>(b);
  for (uint64_t i = 0; i < max; ++i) {
    // Checking only left for zero is enough, because past the first test both bytes are equal.
    if (left[i] != right[i] || left[i] == '\0') return left[i] - right[i];
  }
  return 0;
}

const char* StrFindChar(const char* s, int c, uint64_t max) {
  if (s == nullptr) return nullptr;
  const char wanted = static_cast<char>(c);
  for (uint64_t i = 0; i < max && s[i] != '\0'; ++i) {
    if (s[i] == wanted) return s + i;
  }
  return nullptr;
}

char* StrFindChar(char* s, int c, uint64_t max) {
  return const_cast<char*>(StrFindChar(static_cast<const char*>(s), c, max));
}

namespace {

// Whether needle occurs at s; stops at the first mismatch, so it never reads
// past the end of s.
bool StartsWith(const char* s, const char* needle) {
  for (; *needle != '\0'; ++s, ++needle) {
    if (*s != *needle) return false;
  }
  return true;
}

}  // namespace

const char* StrFindStr(const char* s, const char* needle, uint64_t max) {
  if (s == nullptr || needle == nullptr || max == 0) return nullptr;
  const uint64_t needleLength = StrLen(needle);
  if (needleLength == 0 || needleLength > max - 1) return nullptr;
  for (uint64_t i = 0; i < max && s[i] != '\0'; ++i) {
    if (!StartsWith(s + i, needle)) continue;
    const bool lastStart = i == max - 1;
    // Example: with "hello worlds", "world" and max 7, the match at 6 is at max - 1 and s[11] is
    // 's', so nothing is found.
    if (lastStart && s[i + needleLength] != '\0') return nullptr;
    return s + i;
  }
  return nullptr;
}

char* StrFindStr(char* s, const char* needle, uint64_t max) {
  return const_cast<char*>(StrFindStr(static_cast<const char*>(s), needle, max));
}
