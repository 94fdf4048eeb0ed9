// Byte order against the C library's htons/htonl/htobe64/htole64 and by
// bytes.
#include "runtime/bytes.h"

#include <arpa/inet.h>
#include <endian.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

namespace {

// The probe must agree with the compiler's predefined byte-order macros.
TEST(HostOrderTest, MatchesTheCompilersByteOrder) {
  EXPECT_EQ(HostIsBigEndian(), __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
}

TEST(ByteOrderTest, KnownBytes) {
  std::array<unsigned char, 4> four{};
  const uint32_t value = 0x11223344;
  // Big-endian puts the most significant byte first.
  StoreBE32(four.data(), &value);
  EXPECT_EQ(four, (std::array<unsigned char, 4>{0x11, 0x22, 0x33, 0x44}));
  uint32_t loaded = 0;
  LoadBE32(&loaded, four.data());
  EXPECT_EQ(loaded, value);

  // Only the second-to-last byte is 1, worth 1 << 8 = 256 in big-endian order.
  const unsigned char eight[8] = {0, 0, 0, 0, 0, 0, 1, 0};
  uint64_t wide = 0;
  LoadBE64(&wide, eight);
  EXPECT_EQ(wide, 256u);

  const unsigned char two[2] = {0xAB, 0xCD};
  uint16_t narrow = 0;
  LoadBE16(&narrow, two);
  EXPECT_EQ(narrow, 0xABCD);
}

// Each width against the C library's conversion to network order, at an
// unaligned address inside a guarded buffer.
template <typename T>
void CheckAgainstNetworkOrder(void (*store)(void*, const T*),
                              void (*load)(T*, const void*), T (*toNetwork)(T)) {
  // A fixed seed keeps the values the same on every run, so a failure repeats.
  std::mt19937_64 random(0xB16E);
  for (int i = 0; i < 1000; ++i) {
    // The 64-bit draw is truncated to the width under test.
    const T value = static_cast<T>(random());
    // The library's network-order result is the expected byte image in memory.
    const T network = toNetwork(value);
    // One guard byte sits on each side; writing at data() + 1 also puts the value at an unaligned
    // address.
    std::array<unsigned char, sizeof(T) + 2> buffer;
    buffer.fill(0x5A);
    store(buffer.data() + 1, &value);
    // Unary plus prints narrow values as numbers.
    ASSERT_EQ(std::memcmp(buffer.data() + 1, &network, sizeof(T)), 0) << +value;
    // The guard bytes show that nothing was written outside the value.
    ASSERT_EQ(buffer.front(), 0x5A);
    ASSERT_EQ(buffer.back(), 0x5A);
    T loaded = 0;
    // Loading the stored bytes back must return the original value.
    load(&loaded, buffer.data() + 1);
    ASSERT_EQ(loaded, value);
  }
}

TEST(ByteOrderTest, SixteenBitsMatchHtons) {
  // A capture-free lambda converts to the function pointer the helper takes.
  CheckAgainstNetworkOrder<uint16_t>(StoreBE16, LoadBE16,
                                     [](uint16_t v) { return htons(v); });
}

TEST(ByteOrderTest, ThirtyTwoBitsMatchHtonl) {
  CheckAgainstNetworkOrder<uint32_t>(StoreBE32, LoadBE32,
                                     [](uint32_t v) { return htonl(v); });
}

TEST(ByteOrderTest, SixtyFourBitsMatchHtobe64) {
  CheckAgainstNetworkOrder<uint64_t>(StoreBE64, LoadBE64,
                                     [](uint64_t v) { return htobe64(v); });
}

// Each load or store with a null pointer must leave the other side unchanged.
TEST(ByteOrderTest, MissingPointersChangeNothing) {
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t v16 = 7;
  uint32_t v32 = 7;
  uint64_t v64 = 7;
  LoadBE16(&v16, nullptr);
  LoadBE32(&v32, nullptr);
  LoadBE64(&v64, nullptr);
  EXPECT_EQ(v16, 7);
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(v64, 7u);
  StoreBE16(bytes, nullptr);
  StoreBE32(bytes, nullptr);
  StoreBE64(bytes, nullptr);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
  // A missing destination must not be written through.
  LoadBE16(nullptr, bytes);
  LoadBE32(nullptr, bytes);
  LoadBE64(nullptr, bytes);
  StoreBE16(nullptr, &v16);
  StoreBE32(nullptr, &v32);
  StoreBE64(nullptr, &v64);
}

// The value forms, each width and order, against memcpy of the C library's
// htobe/htole conversions: at an unaligned address, over values whose
// halves and top bits differ, with the bytes around left alone.
template <typename T>
void CheckValueForms(T (*load)(const void*), void (*store)(void*, T), T (*encode)(T)) {
  // Patterns with differing halves, a lone top bit and all ones catch swapped halves and shifts
  // that lose or spread the high bits.
  const uint64_t patterns[] = {0,
                               ~uint64_t{0},
                               1,
                               0x80,
                               0x8000000000000000u,
                               0x0123456789ABCDEFu,
                               0xFEDCBA9876543210u,
                               0x00FF00FF00FF00FFu,
                               0x8000000180000001u,
                               0x7FFFFFFFFFFFFFFFu};
  for (const uint64_t pattern : patterns) {
    // Narrower widths keep only the low bits of each pattern.
    const T value = static_cast<T>(pattern);
    const T encoded = encode(value);
    std::array<unsigned char, sizeof(T) + 2> buffer;
    buffer.fill(0xA5);
    // The value is stored at an unaligned address between 0xA5 guards.
    store(buffer.data() + 1, value);
    EXPECT_EQ(std::memcmp(buffer.data() + 1, &encoded, sizeof(T)), 0)
        << std::hex << +value;
    EXPECT_EQ(buffer.front(), 0xA5);
    EXPECT_EQ(buffer.back(), 0xA5);
    // The load reads bytes laid down by the C library, not by the store, so a store and a load
    // that share one mistake cannot pass together.
    std::memcpy(buffer.data() + 1, &encoded, sizeof(T));
    EXPECT_EQ(load(buffer.data() + 1), value) << std::hex << +value;
  }
}

TEST(ByteValueFormsTest, BigEndianSixteenBits) {
  CheckValueForms<uint16_t>(LoadBE16, StoreBE16, [](uint16_t v) { return htobe16(v); });
}

TEST(ByteValueFormsTest, BigEndianThirtyTwoBits) {
  CheckValueForms<uint32_t>(LoadBE32, StoreBE32, [](uint32_t v) { return htobe32(v); });
}

TEST(ByteValueFormsTest, BigEndianSixtyFourBits) {
  CheckValueForms<uint64_t>(LoadBE64, StoreBE64, [](uint64_t v) { return htobe64(v); });
}

// The little-endian functions exist only in value form, so they are checked here and not against
// the pointer forms.
TEST(ByteValueFormsTest, LittleEndianThirtyTwoBits) {
  CheckValueForms<uint32_t>(LoadLE32, StoreLE32, [](uint32_t v) { return htole32(v); });
}

TEST(ByteValueFormsTest, LittleEndianSixtyFourBits) {
  CheckValueForms<uint64_t>(LoadLE64, StoreLE64, [](uint64_t v) { return htole64(v); });
}

}  // namespace
