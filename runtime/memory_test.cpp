// Memory blocks and bounded memory operations, against the C library's
// memmove/memcmp and the kernel's own report of the machine's memory.
#include "runtime/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// 2^32, the first count above the 32-bit limit.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

bool AllZero(const void* block, uint64_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (uint64_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(MemAllocTest, RoundsUpTo16AndZeroFills) {
  struct Case {
    uint64_t size;
    uint64_t blockSize;
  };
  // Each requested size rounds up to the next multiple of 16: 1000 is 62 × 16 + 8, so it becomes
  // 63 × 16 = 1008.
  const Case cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {1000, 1008}};
  for (const Case& c : cases) {
    // Dirty the heap first so that a block that is not cleared shows it.
    void* dirty = MemAlloc(c.blockSize, MEM_NORMAL);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xEE, c.blockSize);
    // Freed so that the next allocation may be handed the dirtied memory.
    MemFree(dirty);

    void* block = MemAlloc(c.size, MEM_NORMAL);
    ASSERT_NE(block, nullptr) << c.size;
    // malloc_usable_size shows the rounded size reached the allocator, not just the requested one.
    EXPECT_GE(malloc_usable_size(block), c.blockSize) << c.size;
    EXPECT_TRUE(AllZero(block, c.blockSize)) << c.size;
    EXPECT_EQ(MemFree(block), nullptr);
  }
}

TEST(MemAllocTest, RefusedRequests) {
  struct Case {
    uint64_t size;
    int kind;
  };
  // Both 2^32 - 1 and 2^32 - 15 round up to exactly 2^32, one past the limit; kinds other than
  // MEM_NORMAL are refused whatever the size.
  const Case cases[] = {
      {0, MEM_NORMAL},
      {16, MEM_SECURE},
      {1, MEM_SECURE},
      {16, 0},
      {16, 43},
      {k4GiB, MEM_NORMAL},
      {~uint64_t{0}, MEM_NORMAL},
      {k4GiB - 1, MEM_NORMAL},  // rounding leaves 32 bits
      {k4GiB - 15, MEM_NORMAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemAlloc(c.size, c.kind), nullptr) << c.size << " kind " << c.kind;
  }
}

TEST(MemReallocTest, GrowsKeepingTheContent) {
  // A 10-byte request yields a 16-byte block, so writing 16 bytes stays inside it.
  auto* block = static_cast<unsigned char*>(MemAlloc(10, MEM_NORMAL));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i + 1);
  // 33 rounds to 48, which is why byte 47 may be written below.
  block = static_cast<unsigned char*>(MemRealloc(block, 33, MEM_NORMAL));
  ASSERT_NE(block, nullptr);
  EXPECT_GE(malloc_usable_size(block), 48u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], i + 1);
  block[47] = 1;  // the rounded size is usable
  MemFree(block);
}

TEST(MemReallocTest, SizeZeroFreesTheBlock) {
  void* block = MemAlloc(64, MEM_NORMAL);
  ASSERT_NE(block, nullptr);
  // The leak checker of the sanitizer build reports the block if it stays.
  EXPECT_EQ(MemRealloc(block, 0, MEM_NORMAL), nullptr);
}

TEST(MemReallocTest, OversizeLeavesTheBlockAsItWas) {
  auto* block = static_cast<unsigned char*>(MemAlloc(16, MEM_NORMAL));
  ASSERT_NE(block, nullptr);
  block[3] = 0x77;
  // 2^32 is refused before rounding, 2^32 - 1 after it; neither reaches realloc, so the block
  // keeps its content and is still freed here.
  EXPECT_EQ(MemRealloc(block, k4GiB, MEM_NORMAL), nullptr);
  EXPECT_EQ(MemRealloc(block, k4GiB - 1, MEM_NORMAL), nullptr);
  EXPECT_EQ(block[3], 0x77);
  MemFree(block);
}

TEST(MemReallocTest, SecureMemoryIsRefusedWithAMessage) {
  void* block = MemAlloc(16, MEM_NORMAL);
  ASSERT_NE(block, nullptr);
  // The test expects the message on standard output.
  testing::internal::CaptureStdout();
  void* secure = MemRealloc(block, 32, MEM_SECURE);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(secure, nullptr);
  EXPECT_EQ(printed, "Secure memory requested, but not available.\n");
  MemFree(block);
}

TEST(MemFreeTest, AcceptsAMissingBlock) {
  EXPECT_EQ(MemFree(nullptr), nullptr);
}

TEST(MemFillTest, FillsWithTheLowByte) {
  unsigned char bytes[20];
  std::memset(bytes, 0, sizeof bytes);
  // Only the low byte of 0x1AB is used; bytes 2 to 17 are filled while bytes 1 and 18 show no
  // spill.
  EXPECT_EQ(MemFill(bytes + 2, 16, 0x1AB), 0);
  EXPECT_EQ(bytes[1], 0);
  for (int i = 2; i < 18; ++i) EXPECT_EQ(bytes[i], 0xAB);
  EXPECT_EQ(bytes[18], 0);
  // A zero count succeeds and writes nothing.
  EXPECT_EQ(MemFill(bytes, 0, 1), 0);
  EXPECT_EQ(bytes[0], 0);
}

TEST(MemFillTest, RefusesMisuseWithoutWriting) {
  unsigned char bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(MemFill(nullptr, 4, 0), -1);
  // Each refused count leaves the bytes untouched.
  EXPECT_EQ(MemFill(bytes, k4GiB, 0), -1);
  EXPECT_EQ(MemFill(bytes, k4GiB + 2, 0), -1);  // not taken as a count of 2
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 2);
}

TEST(MemCopyTest, OverlappingCopiesMatchMemmove) {
  // Both offsets range over 0 to 11 with 20 bytes in a 32-byte buffer, so every copy stays in
  // bounds and overlaps in both directions.
  for (int from = 0; from < 12; ++from) {
    for (int to = 0; to < 12; ++to) {
      std::vector<unsigned char> ours(32), expected(32);
      for (int i = 0; i < 32; ++i) ours[i] = expected[i] = static_cast<unsigned char>(i);
      ASSERT_EQ(MemCopy(ours.data() + to, ours.data() + from, 20), 0);
      std::memmove(expected.data() + to, expected.data() + from, 20);
      ASSERT_EQ(ours, expected) << from << " to " << to;
    }
  }
}

TEST(MemCopyTest, MisuseAndEmptyCopies) {
  unsigned char a[4] = {1, 2, 3, 4};
  unsigned char b[4] = {9, 9, 9, 9};
  EXPECT_EQ(MemCopy(nullptr, a, 4), -1);
  EXPECT_EQ(MemCopy(b, nullptr, 4), -1);
  EXPECT_EQ(MemCopy(b, a, k4GiB + 1), -1);
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(MemCopy(b, a, 0), 0);
  EXPECT_EQ(b[0], 9);
  // Copying onto itself returns early and leaves the data as it was.
  EXPECT_EQ(MemCopy(a, a, 4), 0);
  EXPECT_EQ(a[3], 4);
}

// Reduces a comparison result to -1, 0 or 1, since memcmp fixes only the sign.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(MemCompareTest, DifferenceOfTheFirstDifferingPair) {
  struct Case {
    std::vector<unsigned char> a, b;
    int expected;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0},     {{1, 2, 3}, {1, 5, 3}, 2 - 5},
      {{0, 0, 7}, {0, 0, 9}, 7 - 9},  // zero bytes do not stop it
      {{0xFF}, {0x01}, 0xFF - 0x01},  // unsigned bytes
      {{0x80, 0}, {0x7F, 1}, 1},
  };
  for (const Case& c : cases) {
    const int result = MemCompare(c.a.data(), c.b.data(), c.a.size());
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(Sign(result), Sign(std::memcmp(c.a.data(), c.b.data(), c.a.size())));
  }
}

TEST(MemCompareTest, AgreesWithMemcmpOnRandomBlocks) {
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    unsigned char a[8], b[8];
    for (int k = 0; k < 8; ++k) {
      a[k] = static_cast<unsigned char>(random() % 3);
      // Bytes from 0 to 2, copied from a two times in three, make long equal prefixes common.
      b[k] = static_cast<unsigned char>(random() % 3 == 0 ? random() : a[k]);
    }
    ASSERT_EQ(Sign(MemCompare(a, b, 8)), Sign(std::memcmp(a, b, 8)));
  }
}

// Missing pointers or a zero count compare only the pointers themselves.
TEST(MemCompareTest, MissingPointersAndZeroCount) {
  const char a[] = "abc";
  const char b[] = "xyz";
  EXPECT_EQ(MemCompare(nullptr, nullptr, 3), 0);
  EXPECT_EQ(MemCompare(a, nullptr, 3), -1);
  EXPECT_EQ(MemCompare(nullptr, b, 3), -1);
  EXPECT_EQ(MemCompare(a, a, 0), 0);
  EXPECT_EQ(MemCompare(a, b, 0), -1);
}

TEST(PtrAdvanceTest, AdvancesOrRefuses) {
  char bytes[64];
  EXPECT_EQ(PtrAdvance(static_cast<void*>(bytes), 10), bytes + 10);
  EXPECT_EQ(PtrAdvance(static_cast<const void*>(bytes), 0), bytes);
  EXPECT_EQ(PtrAdvance(static_cast<void*>(nullptr), 1), nullptr);
  EXPECT_EQ(PtrAdvance(static_cast<void*>(bytes), k4GiB), nullptr);
  // Seven bytes below the top of the address space: 7 reaches UINTPTR_MAX exactly, 8 would wrap.
  auto* nearTheEnd = reinterpret_cast<void*>(UINTPTR_MAX - 7);
  EXPECT_EQ(PtrAdvance(nearTheEnd, 7), reinterpret_cast<void*>(UINTPTR_MAX));
  EXPECT_EQ(PtrAdvance(nearTheEnd, 8), nullptr);
}

TEST(MemTotalPhysicalTest, MatchesProcMeminfoCappedAt32Bits) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kibibytes = 0;
  // Each /proc/meminfo line is a key, a value in kibibytes and a unit; the MemTotal value is read.
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kibibytes;
      break;
    }
    // Skips the rest of a line whose key did not match.
    meminfo.ignore(1024, '\n');
  }
  ASSERT_GT(kibibytes, 0u);
  const uint64_t bytes = kibibytes * 1024;
  // Capped at 2^32 - 1, as MemTotalPhysical reports.
  const uint64_t expected = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes;

  uint64_t total = 0;
  EXPECT_EQ(MemTotalPhysical(&total), 0);
  EXPECT_EQ(total, expected);
  // A missing out is accepted and still returns 0.
  EXPECT_EQ(MemTotalPhysical(nullptr), 0);
}

}  // namespace
