/*
 * Checks ByteCountParse on the forms it accepts and the ones it refuses, and that a refusal leaves
 * the value at 0.
 */
#include "config/byte_count.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteCount, TheFormsAVolunteerWrites) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"0", 0},
      {"65536", 65536},
      {"64k", 65536},
      {"64K", 65536},
      {"64kB", 65536},
      {"64 KiB", 65536},
      {" 64k ", 65536},
      {"2M", 2097152},
      {"2mb", 2097152},
      {"1G", 1073741824},
      {"1GiB", 1073741824},
      {"100B", 100},
      {"1024G", uint64_t{1} << 40},
  };
  for (const auto& c : cases) {
    // Preloaded with 7 so a result of 0 shows the parser wrote it.
    uint64_t value = 7;
    EXPECT_EQ(ByteCountParse(c.text, &value), 0) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(ByteCount, AnythingElseIsRefusedAndLeavesZero) {
  // Among these, "64iB" has an "i" with no multiple, "64ki" ends on the "i", "1025G" exceeds
  // BYTE_COUNT_MAX where "1024G" equals it, and the long digit run is refused while digits are
  // read.
  for (const char* text :
       {"", " ", "k", "-5", "+5", "5.5M", "64 kilobytes", "64ki", "64kk", "64 k/s",
        "64iB", "1T", "0x40", "1025G", "99999999999999999999", "64k 2"}) {
    uint64_t value = 7;
    EXPECT_EQ(ByteCountParse(text, &value), -1) << text;
    EXPECT_EQ(value, 0u) << text;
  }
  uint64_t value = 7;
  // Null text is refused and still zeroes the value.
  EXPECT_EQ(ByteCountParse(nullptr, &value), -1);
  EXPECT_EQ(value, 0u);
}

}  // namespace
