/*
 * Checks scrambling against a byte-by-byte model of the stored form. It covers every byte value,
 * inputs that the file or the buffer cannot hold, and stored values with and without the marker.
 */
#include "config/proxy_password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The stored form, built byte by byte as the file keeps it.
std::string StoredForm(const std::string& plain) {
  std::string stored;
  for (unsigned char c : plain)
    stored += static_cast<char>((c + PROXY_PASSWORD_OFFSET) & 0xFF);
  return stored + static_cast<char>(PROXY_PASSWORD_MARKER);
}

TEST(ProxyPassword, ScrambleShiftsEveryByteAndAppendsTheMarker) {
  // The 62 tildes, the marker and the terminator fill the 64-byte buffer exactly, which is the
  // longest input that still fits.
  const std::string plains[] = {"", "pa$$w0rd",
                                "Gr\xC3\xBC\xC3\x9F"
                                "e",
                                std::string(62, '~')};
  for (const std::string& plain : plains) {
    char stored[64];
    ASSERT_EQ(ProxyPasswordScramble(plain.c_str(), stored, sizeof stored), 0) << plain;
    EXPECT_EQ(std::string(stored), StoredForm(plain)) << plain;
  }
}

TEST(ProxyPassword, EveryStorableByteComesBack) {
  std::string plain;
  for (int c = 1; c < 256; ++c) {
    // Bytes 5 and 251 are skipped: 5+5 is a line feed, and 251+5 wraps to 0. That leaves 253 of
    // the 255 nonzero bytes.
    const int shifted = (c + PROXY_PASSWORD_OFFSET) & 0xFF;
    if (shifted != 0 && shifted != '\n') plain += static_cast<char>(c);
  }
  ASSERT_EQ(plain.size(), 253u);  // only two bytes cannot be kept in the file
  char stored[300];
  ASSERT_EQ(ProxyPasswordScramble(plain.c_str(), stored, sizeof stored), 0);
  EXPECT_EQ(std::string(stored).find('\n'), std::string::npos);
  EXPECT_EQ(std::string(stored).size(), plain.size() + 1);
  ProxyPasswordUnscramble(stored);
  EXPECT_EQ(std::string(stored), plain);
}

TEST(ProxyPassword, ScrambleRefusesWhatTheFileCannotHoldOrTheBufferCannotTake) {
  struct Case {
    std::string plain;
    const char* why;
  };
  const Case cases[] = {
      {"ab\x05"
       "c",
       "would become a line feed"},
      {"ab\xFB"
       "c",
       "would become a zero byte"},
      {std::string(63, 'x'), "63 characters and the marker leave no room for the zero"},
  };
  for (const Case& c : cases) {
    // The buffer starts non-empty so that each refusal is seen to empty it. For 0x05 a line feed
    // results, and for 0xFB the sum 0x100 wraps to zero, both after "ab" was already written.
    char stored[64] = "untouched";
    EXPECT_EQ(ProxyPasswordScramble(c.plain.c_str(), stored, sizeof stored), -1) << c.why;
    EXPECT_STREQ(stored, "") << c.why;
  }
  char stored[4];
  // A null input or output, or a zero size, each returns -1 before anything is shifted.
  EXPECT_EQ(ProxyPasswordScramble(nullptr, stored, sizeof stored), -1);
  EXPECT_EQ(ProxyPasswordScramble("a", nullptr, 4), -1);
  EXPECT_EQ(ProxyPasswordScramble("a", stored, 0), -1);
}

TEST(ProxyPassword, UnscrambleTakesTextWithoutTheMarkerAsPlain) {
  struct Case {
    std::string stored;
    std::string password;
  };
  const Case cases[] = {
      {"secret", "secret"},
      {StoredForm("secret"), "secret"},
      {std::string(1, static_cast<char>(PROXY_PASSWORD_MARKER)), ""},
      {"ab\xFF"
       "cd",
       "ab\xFF"
       "cd"},  // the marker counts only at the end
      {"", ""},
  };
  // A lone marker gives the empty password, while a marker in the middle leaves the text unchanged
  // because only the final byte is checked.
  for (const Case& c : cases) {
    std::string text = c.stored;
    ProxyPasswordUnscramble(text.data());
    EXPECT_EQ(std::string(text.c_str()), c.password) << c.stored;
  }
  ProxyPasswordUnscramble(nullptr);
}

}  // namespace
