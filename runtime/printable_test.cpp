/*
 * Checks PrintableCopy through a helper that fills the buffer with '#' and requires a terminator
 * right after the returned length: every single byte against the C locale's isprint, texts
 * carrying terminal escapes, C1 controls, UTF-8 and an embedded zero, and short buffers that must
 * cut before a whole form.
 */
#include "runtime/printable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

std::string Shown(const std::string& text, uint64_t size) {
  std::string out(size, '#');
  const uint64_t length = PrintableCopy(out.data(), size, text.data(), text.size());
  EXPECT_LE(length + 1, size);
  EXPECT_EQ(out[length], '\0');
  return out.substr(0, length);
}

std::string Shown(const std::string& text) {
  return Shown(text, PrintableRoom(text.size()));
}

// Every byte against the C library: what the "C" locale calls printable (and
// the tab) stays, everything else is its hexadecimal escape.
TEST(Printable, EachByteStaysOnlyWhenTheCLocaleCallsItPrintable) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    const bool kept = std::isprint(byte) != 0 || byte == '\t';
    EXPECT_EQ(Shown(text), kept ? text : std::string(escaped)) << byte;
  }
}

TEST(Printable, TextsThatWouldDriveATerminal) {
  struct Case {
    std::string text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain news, 100% \\ right", "plain news, 100% \\ right"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"done\rfake line", "done\\x0dfake line"},
      {"two\nlines", "two\\x0alines"},
      {"C1 \x9b"
       "31m and UTF-8 C1 \xc2\x9b"
       "31m",
       "C1 \\x9b31m and UTF-8 C1 \\xc2\\x9b31m"},
      {"\xc3\xa5ngstr\xc3\xb6m", "\\xc3\\xa5ngstr\\xc3\\xb6m"},
      {"a\tb\x7f", "a\tb\\x7f"},
      {std::string("zero\0inside", 11), "zero\\x00inside"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(c.text), c.shown) << c.shown;
}

// A short buffer takes whole forms only, never half an escape.
TEST(Printable, AShortBufferIsCutBeforeTheFirstFormThatDoesNotFit) {
  const std::string text =
      "ab\x1b"
      "c";
  // Worked sizes: 3 holds "ab" and its terminator; 6 cannot take the escape after "ab" because 2 +
  // 4 + 1 = 7, so output stops there; 7 fits the escape exactly, and 8 adds the final "c".
  EXPECT_EQ(Shown(text, 1), "");
  EXPECT_EQ(Shown(text, 3), "ab");
  EXPECT_EQ(Shown(text, 6), "ab");
  EXPECT_EQ(Shown(text, 7), "ab\\x1b");
  EXPECT_EQ(Shown(text, 8), "ab\\x1bc");
  char untouched = '#';
  EXPECT_EQ(PrintableCopy(&untouched, 0, text.data(), text.size()), 0u);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
