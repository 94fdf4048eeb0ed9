/*
 * Reads a page request's query string all or nothing. ParseQuery splits it on &, splits each field
 * at its first =, decodes both halves through Decode, and clears every field on the first flaw.
 * PositiveNumber reads a short decimal number, such as a page number.
 */
#include "projectserver/web_query.h"

#include <cstdint>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text with its + and %XX decoded, into *out; false on a bad %XX or a NUL.
bool Decode(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // A % needs two more characters after it, so "%4" at the end of a field fails.
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Checked after decoding, so a raw NUL and %00 are both refused.
    if (c == '\0') return false;
    *out += c;
  }
  return true;
}

}  // namespace

bool ParseQuery(std::string_view query, std::map<std::string, std::string>* fields) {
  fields->clear();
  if (query.size() > kLongestQuery) return false;
  // An empty query succeeds with no fields. A trailing & leaves an empty field with no =, so the
  // whole query fails.
  for (size_t from = 0; !query.empty() && from != std::string_view::npos;) {
    const size_t amp = query.find('&', from);
    const std::string_view field = query.substr(from, amp - from);
    from = amp == std::string_view::npos ? amp : amp + 1;
    // Only the first = splits the field, so "a=b=c" gives a the value "b=c".
    const size_t equals = field.find('=');
    std::string name, value;
    if (equals == std::string_view::npos || !Decode(field.substr(0, equals), &name) ||
        !Decode(field.substr(equals + 1), &value) || name.empty() ||
        fields->size() == kMostQueryFields || !fields->emplace(name, value).second) {
      fields->clear();
      return false;
    }
  }
  return true;
}

int64_t PositiveNumber(std::string_view text, size_t digits) {
  // At most 18 digits, so 999,999,999,999,999,999 still fits in int64_t. "0", a sign or any
  // non-digit gives 0, while leading zeros are read, so "007" is 7.
  if (text.empty() || text.size() > digits || digits > 18) return 0;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}
