// Bounded string operations: their contract as tables of cases, and the C library's
// strlen/strncmp/strchr/strstr as oracles where the two agree.
#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// A random text over a small alphabet, so that repeats and near-matches are
// common.
std::string RandomText(std::mt19937& random, size_t maxLength) {
  // The length is drawn from 0 to maxLength inclusive, so empty texts occur too.
  std::string text(random() % (maxLength + 1), 'a');
  for (char& c : text) c = static_cast<char>('a' + random() % 3);
  return text;
}

// Only the sign is compared, since strncmp promises no particular magnitude.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(StrLenTest, CountsBytesBeforeTheZero) {
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrLen(""), 0u);
  EXPECT_EQ(StrLen("abc"), 3u);
  // The literal's embedded zero ends the count at 2.
  EXPECT_EQ(StrLen("ab\0cd"), 2u);
  // A text longer than 16 bits can count, checked against strlen as the oracle.
  const std::string longText(70000, 'x');
  EXPECT_EQ(StrLen(longText.c_str()), std::strlen(longText.c_str()));
}

TEST(StrCopyTest, CopiesOnlyWhatFitsWhole) {
  struct Case {
    size_t length;
    uint64_t size;
    int expected;
  };
  // Success needs length below size: 63 bytes plus the zero fill 64, while 64 bytes would need 65.
  // Size 0 fails even for a short source.
  const Case cases[] = {
      {63, 64, 0}, {64, 64, -1}, {65, 64, -1}, {0, 1, 0},
      {1, 1, -1},  {5, 0, -1},   {3, 1000, 0},
  };
  for (const Case& c : cases) {
    const std::string source(c.length, 'q');
    char destination[128];
    // Filling with '#' lets a failed call show that it wrote nothing.
    std::memset(destination, '#', sizeof destination);
    EXPECT_EQ(StrCopy(destination, source.c_str(), c.size), c.expected) << c.length;
    if (c.expected == 0) {
      EXPECT_EQ(std::string(destination), source);
    } else {
      EXPECT_EQ(destination[0], '#') << "written on failure, length " << c.length;
    }
  }
}

TEST(StrCopyTest, MissingPointersFail) {
  char destination[8] = "keep";
  EXPECT_EQ(StrCopy(nullptr, "a", 8), -1);
  EXPECT_EQ(StrCopy(destination, nullptr, 8), -1);
  // The failed call with a missing source left the destination as it was.
  EXPECT_STREQ(destination, "keep");
}

TEST(StrCompareTest, PrefixesAndDifferences) {
  struct Case {
    const char* a;
    const char* b;
    uint64_t max;
    int expected;
  };
  // At max 4 the fourth pair is a's zero against 't', giving '\0' - 't'. For "abc" / "ab" the
  // third pair is 'c' against the zero, giving 'c'. The high bytes show that comparison is
  // unsigned: 0xFF - 0x01 is 254, not negative.
  const Case cases[] = {
      {"set", "settings", 3, 0},        {"set", "settings", 4, '\0' - 't'},
      {"abc", "abd", 10, 'c' - 'd'},    {"abc", "abd", 2, 0},
      {"abc", "abc", 1000, 0},  // stops after the zero in a
      {"abc", "ab", 10, 'c'},           {"", "", 5, 0},
      {"\xFF", "\x01", 1, 0xFF - 0x01},  // unsigned bytes
      {"a\x80", "a\x7F", 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrCompare(c.a, c.b, c.max), c.expected)
        << c.a << " / " << c.b << " " << c.max;
  }
}

TEST(StrCompareTest, MissingPointersAndZeroMax) {
  const char* text = "text";
  EXPECT_EQ(StrCompare(nullptr, nullptr, 4), 0);
  EXPECT_EQ(StrCompare(text, nullptr, 4), -1);
  EXPECT_EQ(StrCompare(nullptr, text, 4), -1);
  // With max 0 the result falls back to pointer equality: the same pointer gives 0, a different
  // one -1.
  EXPECT_EQ(StrCompare(text, text, 0), 0);
  EXPECT_EQ(StrCompare(text, "other", 0), -1);
}

TEST(StrCompareTest, AgreesWithStrncmp) {
  std::mt19937 random(11);
  for (int i = 0; i < 5000; ++i) {
    const std::string a = RandomText(random, 6);
    const std::string b = RandomText(random, 6);
    const uint64_t max = random() % 9;
    // Max 0 is skipped because there StrCompare tests pointer equality, giving -1 for distinct
    // texts, where strncmp gives 0.
    if (max == 0) continue;
    ASSERT_EQ(Sign(StrCompare(a.c_str(), b.c_str(), max)),
              Sign(std::strncmp(a.c_str(), b.c_str(), max)))
        << a << " / " << b << " " << max;
  }
}

TEST(StrFindCharTest, BoundsAndTerminator) {
  struct Case {
    const char* s;
    int c;
    uint64_t max;
    long offset;  // -1 when not found
  };
  const Case cases[] = {
      {"abcd", 'd', 3, -1},  // the fourth position lies beyond max 3
      {"abcd", 'c', 3, 2},     {"abcd", 'a', 1, 0},   {"abcd", 'a', 0, -1},
      {"abcd", 'x', 100, -1},  {"ab\0c", 'c', 4, -1},  // stops at the zero
      {"abcd", '\0', 100, -1},                         // the zero is never found
      {"a\xE9", 0xE9, 2, 1},   {"abab", 'b', 100, 1},
  };
  for (const Case& k : cases) {
    const char* found = StrFindChar(k.s, k.c, k.max);
    const long offset = found == nullptr ? -1 : found - k.s;
    EXPECT_EQ(offset, k.offset) << k.s << " '" << static_cast<char>(k.c) << "' " << k.max;
  }
  // The cast picks the const overload, as nullptr would fit both.
  EXPECT_EQ(StrFindChar(static_cast<const char*>(nullptr), 'a', 5), nullptr);
}

TEST(StrFindCharTest, MutableFormPointsIntoTheText) {
  char text[] = "key=value";
  char* equals = StrFindChar(text, '=', sizeof text);
  ASSERT_EQ(equals, text + 3);
  *equals = '\0';
  EXPECT_STREQ(text, "key");
}

TEST(StrFindCharTest, AgreesWithStrchrWithinTheText) {
  std::mt19937 random(12);
  for (int i = 0; i < 2000; ++i) {
    const std::string s = RandomText(random, 8);
    // 'd' never occurs in the a-c texts, so absence is checked too. A bound of 100 exceeds every
    // text, so only the zero stops the scan, as in strchr.
    const char c = static_cast<char>('a' + random() % 4);
    ASSERT_EQ(StrFindChar(s.c_str(), c, 100), std::strchr(s.c_str(), c)) << s << " " << c;
  }
}

TEST(StrFindStrTest, BoundsAndTerminator) {
  struct Case {
    const char* s;
    const char* needle;
    uint64_t max;
    long offset;  // -1 when not found
  };
  // The max - 1 cases: "world" starts at 6, and with max 7 it counts only because byte 11 is the
  // zero.
  const Case cases[] = {
      {"hello world", "world", 100, 6},
      {"hello world", "world", 7, 6},    // starts at max - 1 and s ends after it
      {"hello worlds", "world", 7, -1},  // starts at max - 1, s goes on
      {"hello worlds", "world", 8, 6},   // may run beyond max
      {"hello world", "world", 6, -1},   // starts beyond max
      {"abcabc", "abc", 4, 0},
      {"abc", "abc", 3, -1},  // needle longer than max - 1
      {"abc", "abc", 4, 0},
      {"aaab", "ab", 100, 2},
      {"ab", "abc", 100, -1},
      {"abc", "", 100, -1},
      {"", "a", 100, -1},
      {"abc", "a", 0, -1},
      {"abc", "a", 1, -1},
      {"xay", "a", 2, -1},
      {"xa", "a", 2, 1},
  };
  for (const Case& k : cases) {
    const char* found = StrFindStr(k.s, k.needle, k.max);
    const long offset = found == nullptr ? -1 : found - k.s;
    EXPECT_EQ(offset, k.offset) << k.s << " / " << k.needle << " " << k.max;
  }
  EXPECT_EQ(StrFindStr(static_cast<const char*>(nullptr), "a", 5), nullptr);
  EXPECT_EQ(StrFindStr("abc", nullptr, 5), nullptr);
}

TEST(StrFindStrTest, MutableFormPointsIntoTheText) {
  char text[] = "Content-Length: 42";
  char* value = StrFindStr(text, ": ", sizeof text);
  // "Content-Length" is 14 bytes, so the separator starts at offset 14.
  ASSERT_EQ(value, text + 14);
  EXPECT_STREQ(value + 2, "42");
}

TEST(StrFindStrTest, AgreesWithStrstrWhenMaxCoversTheText) {
  std::mt19937 random(13);
  for (int i = 0; i < 5000; ++i) {
    const std::string s = RandomText(random, 10);
    const std::string needle = RandomText(random, 3);
    // An empty needle is skipped: strstr finds it at the start, while StrFindStr reports nothing.
    if (needle.empty()) continue;
    const char* expected = std::strstr(s.c_str(), needle.c_str());
    // With max 100 and needles of at most 3 bytes, neither the length limit nor the last-start
    // rule can apply, so results match strstr.
    ASSERT_EQ(StrFindStr(s.c_str(), needle.c_str(), 100), expected)
        << s << " / " << needle;
  }
}

}  // namespace
