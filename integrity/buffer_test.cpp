/*
 * Tests the byte queue's return codes, its growth arithmetic and its reuse of room freed by takes.
 * It also checks, against a std::deque model, the order and contents of the bytes over thousands
 * of random appends and takes, with both fixed and growing buffers.
 */
#include "integrity/buffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace {

// Reads the held bytes through RkBufferData and RkBufferLength, and gives an empty string for a
// buffer that has no storage.
std::string Held(RkBuffer* buffer) {
  const uint8_t* data = RkBufferData(buffer);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), RkBufferLength(buffer));
}

TEST(RkBufferInit, RefusesBadArgumentsAndKeepsAnInitialisedBuffer) {
  EXPECT_EQ(RkBufferInit(nullptr, 16, 1, 16, nullptr, 0), -4);

  RkBuffer buffer{};
  // Kinds 0 and 3 are refused before the record is touched, so kind stays 0 and the same record
  // can still be opened.
  EXPECT_EQ(RkBufferInit(&buffer, 16, 0, 16, nullptr, 0), -3);
  EXPECT_EQ(RkBufferInit(&buffer, 16, 3, 16, nullptr, 0), -3);
  EXPECT_EQ(buffer.kind, 0u);

  ASSERT_EQ(RkBufferInit(&buffer, 16, 1, 16, "abc", 3), 0);
  // Init sees kind 1 already set and returns -2 without touching the storage, capacity or bytes.
  EXPECT_EQ(RkBufferInit(&buffer, 64, 1, 64, "xyz", 3), -2);
  EXPECT_EQ(Held(&buffer), "abc");
  EXPECT_EQ(buffer.capacity, 16u);
  RkBufferFree(&buffer);

  RkBuffer alternate{};
  // Capacity 0 with step 8: the 8 initial bytes make the first growth allocate exactly one step.
  EXPECT_EQ(RkBufferInit(&alternate, 0, 2, 8, "kind two", 8), 0);
  EXPECT_EQ(Held(&alternate), "kind two");
  RkBufferFree(&alternate);
}

TEST(RkBufferInit, InitialBytesThatDoNotFitAFixedBufferFailAndLeaveItUnopened) {
  RkBuffer buffer{};
  // The record has four bytes of room, 8 initial bytes and step 0, so the inner append returns -2
  // and Init frees the record.
  EXPECT_EQ(RkBufferInit(&buffer, 4, 1, 0, "too long", 8), -2);
  EXPECT_EQ(buffer.kind, 0u);
  EXPECT_EQ(buffer.storage, nullptr);
}

TEST(RkBufferAppend, GrowsByTheShortfallRoundedUpToWholeSteps) {
  struct Case {
    uint64_t initialCapacity, step, held, added, capacityAfter;
  };
  // Each row traces Grow. For example, {5, 3, 0, 12, 14} needs 12 bytes in a capacity of 5, a
  // shortfall of 7, so 3 steps of 3 give 5 + 9 = 14.
  const Case cases[] = {
      {16, 10, 10, 6, 16},                       // fits exactly: no growth
      {16, 10, 10, 7, 26},                       // short by 1: one step
      {16, 10, 10, 16, 26},                      // short by 10: exactly one step
      {16, 10, 10, 17, 36},                      // short by 11: two steps
      {0, 4096, 0, 1, 4096}, {5, 3, 0, 12, 14},  // short by 7: three steps of 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "capacity " << c.initialCapacity << " step " << c.step << " held "
                 << c.held << " added " << c.added);
    RkBuffer buffer{};
    const std::string first(c.held, 'a');
    const std::string second(c.added, 'b');
    ASSERT_EQ(RkBufferInit(&buffer, c.initialCapacity, 1, c.step, first.data(), c.held),
              0);
    ASSERT_EQ(RkBufferAppend(&buffer, second.data(), c.added), 0);
    EXPECT_EQ(buffer.capacity, c.capacityAfter);
    EXPECT_EQ(Held(&buffer), first + second);
    RkBufferFree(&buffer);
  }
}

TEST(RkBufferAppend, AFixedBufferNeverGrowsAndIsUnchangedByARefusal) {
  RkBuffer buffer{};
  ASSERT_EQ(RkBufferInit(&buffer, 8, 1, 0, "12345", 5), 0);
  // 5 held plus 4 makes 9, which is past the capacity of 8, and step 0 forbids growing.
  EXPECT_EQ(RkBufferAppend(&buffer, "6789", 4), -2);
  EXPECT_EQ(Held(&buffer), "12345");
  EXPECT_EQ(buffer.capacity, 8u);
  // 5 plus 3 fills the 8 bytes exactly, so no growth is needed.
  EXPECT_EQ(RkBufferAppend(&buffer, "678", 3), 0);
  EXPECT_EQ(Held(&buffer), "12345678");

  // Room freed at the front by a take is used again without growing.
  char front[4];
  ASSERT_EQ(RkBufferTake(front, 4, &buffer), 4u);
  // After the take, readPosition is 4 and length is 4. readPosition plus the needed 8 is 12, past
  // capacity 8, so Append compacts "5678" to offset 0 and writes behind it.
  EXPECT_EQ(RkBufferAppend(&buffer, "abcd", 4), 0);
  EXPECT_EQ(Held(&buffer), "5678abcd");
  EXPECT_EQ(buffer.capacity, 8u);
  RkBufferFree(&buffer);
}

TEST(RkBufferAppend, RefusesMissingArgumentsAndSizesPastTheBound) {
  RkBuffer unopened{};
  EXPECT_EQ(RkBufferAppend(nullptr, "a", 1), -4);
  EXPECT_EQ(RkBufferAppend(&unopened, "a", 1), -4);

  RkBuffer buffer{};
  ASSERT_EQ(RkBufferInit(&buffer, 16, 1, 16, "ab", 2), 0);
  EXPECT_EQ(RkBufferAppend(&buffer, nullptr, 1), -4);
  EXPECT_EQ(RkBufferAppend(&buffer, nullptr, 0), 0);
  // Only the count is looked at before the refusal, so no such area is needed.
  EXPECT_EQ(RkBufferAppend(&buffer, "x", RK_BUFFER_MAX_CAPACITY), -1);
  // UINT64_MAX exceeds the bound minus the 2 held bytes, and the check makes no addition, so no
  // wrap-around lets it through.
  EXPECT_EQ(RkBufferAppend(&buffer, "x", UINT64_MAX), -1);
  EXPECT_EQ(Held(&buffer), "ab");
  RkBufferFree(&buffer);
}

TEST(RkBufferTake, MovesAtMostWhatIsHeld) {
  RkBuffer buffer{};
  ASSERT_EQ(RkBufferInit(&buffer, 0, 1, 4, "hello", 5), 0);
  char out[16] = {};
  EXPECT_EQ(RkBufferTake(out, 2, &buffer), 2u);
  EXPECT_EQ(std::string(out, 2), "he");
  EXPECT_EQ(RkBufferTake(out, 100, &buffer), 3u);
  EXPECT_EQ(std::string(out, 3), "llo");
  EXPECT_EQ(RkBufferLength(&buffer), 0u);
  EXPECT_EQ(RkBufferTake(out, 100, &buffer), 0u);

  EXPECT_EQ(RkBufferTake(out, 1, nullptr), 0u);
  ASSERT_EQ(RkBufferAppend(&buffer, "z", 1), 0);
  EXPECT_EQ(RkBufferTake(nullptr, 1, &buffer), 0u);
  EXPECT_EQ(Held(&buffer), "z");
  RkBufferFree(&buffer);
}

TEST(RkBuffer, RandomAppendsAndTakesMatchAQueue) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> count(0, 300);
  std::uniform_int_distribution<int> byte(0, 255);
  // Step 0 keeps the capacity at 512, so some appends must be refused; the other steps grow from
  // 512 in steps of 1, 7 or 64.
  for (uint64_t step : {0u, 1u, 7u, 64u}) {
    SCOPED_TRACE(step);
    RkBuffer buffer{};
    ASSERT_EQ(RkBufferInit(&buffer, 512, 1, step, nullptr, 0), 0);
    std::deque<uint8_t> model;
    for (int round = 0; round < 2000; ++round) {
      std::string bytes(static_cast<size_t>(count(rng)), '\0');
      for (char& b : bytes) b = static_cast<char>(byte(rng));
      const int appended = RkBufferAppend(&buffer, bytes.data(), bytes.size());
      if (appended == 0) {
        model.insert(model.end(), bytes.begin(), bytes.end());
      } else {
        // Only the fixed buffer may refuse, only with -2, and only when the bytes would take it
        // past its 512 bytes.
        ASSERT_EQ(step, 0u);
        ASSERT_EQ(appended, -2);
        ASSERT_GT(model.size() + bytes.size(), 512u);
      }

      std::string taken(static_cast<size_t>(count(rng)), '\0');
      const uint64_t moved = RkBufferTake(taken.data(), taken.size(), &buffer);
      // Take moves the lesser of the request and what is held, and the bytes must come out in the
      // model's order.
      ASSERT_EQ(moved, std::min<uint64_t>(taken.size(), model.size()));
      for (uint64_t i = 0; i < moved; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(taken[i]), model.front());
        model.pop_front();
      }
      ASSERT_EQ(RkBufferLength(&buffer), model.size());
      if (!model.empty()) {
        // After every round, the bytes still held must appear as one contiguous run from
        // RkBufferData, whatever growth, compaction and resets happened.
        ASSERT_TRUE(std::equal(model.begin(), model.end(), RkBufferData(&buffer)));
      }
    }
    RkBufferFree(&buffer);
  }
}

TEST(RkBufferFree, ZeroesTheRecordSoItCanBeOpenedAgain) {
  RkBuffer buffer{};
  ASSERT_EQ(RkBufferInit(&buffer, 8, 1, 8, "data", 4), 0);
  RkBufferFree(&buffer);
  EXPECT_EQ(buffer.kind, 0u);
  EXPECT_EQ(buffer.storage, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);
  EXPECT_EQ(buffer.growthStep, 0u);
  EXPECT_EQ(buffer.readPosition + buffer.writePosition, 0u);
  EXPECT_EQ(RkBufferLength(&buffer), 0u);
  EXPECT_EQ(RkBufferData(&buffer), nullptr);
  // A freed record has kind 0 again, so it passes Init's check and can be reopened.
  EXPECT_EQ(RkBufferInit(&buffer, 8, 1, 8, "new", 3), 0);
  EXPECT_EQ(Held(&buffer), "new");
  RkBufferFree(&buffer);
  // Free and Length both accept a null record.
  RkBufferFree(nullptr);
  EXPECT_EQ(RkBufferLength(nullptr), 0u);
}

}  // namespace
