// The query string of a page request ("page=2&name=Team%20A"), read
// strictly: anything that is not plainly a short list of distinct names
// with values is refused rather than guessed at.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Names and values of at most kMostQueryFields fields in at most
// kLongestQuery bytes; "+" is a space and %XX a byte. Fails (and *fields is
// empty) on a field without "=", an empty or repeated name, a bad %XX, or
// a NUL byte anywhere.
inline constexpr size_t kMostQueryFields = 4;
inline constexpr size_t kLongestQuery = 1024;
bool ParseQuery(std::string_view query, std::map<std::string, std::string>* fields);

// A whole number of at most digits decimal digits, at least 1; 0 otherwise.
int64_t PositiveNumber(std::string_view text, size_t digits);
