/*
 * Checks the query parser and the number reader against tables of cases, each input paired with
 * the result it must give.
 */
#include "projectserver/web_query.h"

#include <gtest/gtest.h>

namespace {

TEST(WebQueryTest, QueriesAreReadStrictly) {
  using Fields = std::map<std::string, std::string>;
  // One query, whether ParseQuery accepts it, and the fields it must leave behind, which are empty
  // whenever it refuses.
  struct Case {
    std::string query;
    bool ok;
    Fields fields;
  } cases[] = {
      {"", true, {}},
      {"page=2", true, {{"page", "2"}}},
      {"name=Team+A%20%26%3D", true, {{"name", "Team A &="}}},
      {"name=%c3%A9", true, {{"name", "\xC3\xA9"}}},
      {"n=", true, {{"n", ""}}},
      {"a=1&b=2&c=3&d=4", true, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"a=1&b=2&c=3&d=4&e=5", false, {}},  // too many fields
      {"page=1&page=2", false, {}},         // repeated
      {"page", false, {}},                  // no "="
      {"=1", false, {}},                    // no name
      {"page=1&", false, {}},               // an empty field
      {"page=%2", false, {}},               // a cut %XX
      {"page=%zz", false, {}},
      {"page=%00", false, {}},              // a NUL
      {"page=1%27%20OR%201=1", true, {{"page", "1' OR 1=1"}}},  // read; refused as a number
      {std::string("page=") + std::string(kLongestQuery, '1'), false, {}},
  };
  for (const Case& c : cases) {
    // The stale entry must be gone afterwards, accepted or refused: the map is expected to be
    // replaced, not added to.
    Fields fields{{"stale", "x"}};
    EXPECT_EQ(ParseQuery(c.query, &fields), c.ok) << c.query;
    EXPECT_EQ(fields, c.fields) << c.query;
  }
}

TEST(WebQueryTest, NumbersAreDigitsOnly) {
  // A text, the most digits allowed, and the number expected, 0 for every refusal: "1000" fails a
  // three-digit limit and "1" fails a limit of 19, while eighteen nines fit a limit of 18.
  struct Case {
    const char* text;
    size_t digits;
    int64_t number;
  } cases[] = {
      {"1", 3, 1},      {"042", 3, 42},     {"999", 3, 999}, {"1000", 3, 0},
      {"0", 3, 0},      {"", 3, 0},         {"-1", 3, 0},    {"+1", 3, 0},
      {"1 ", 3, 0},     {"1' OR 1=1", 12, 0}, {"0x10", 5, 0},
      {"999999999999999999", 18, 999999999999999999}, {"1", 19, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PositiveNumber(c.text, c.digits), c.number) << c.text;
}

}  // namespace
