#include "facts/benchmark.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

__extension__ typedef unsigned __int128 u128;

TimeValue FromRaw(u128 v) {
  return TimeValue{static_cast<int64_t>(v >> 64), static_cast<uint64_t>(v)};
}

// A synthetic clock: each product costs productCost and each turn of the
// empty loop loopCost (raw 64.64 units). It follows the benchmark's four
// readings per round and the doubling of the count to know what to report.
struct FakeClock {
  FakeClock(u128 product, u128 loop) : productCost(product), loopCost(loop) {}

  u128 productCost;
  u128 loopCost;
  u128 now = static_cast<u128>(100) << 64;
  int reading = 0;
  uint64_t n = 1;
  std::vector<uint64_t> rounds;

  static int Read(void* self, TimeValue* out) {
    auto* c = static_cast<FakeClock*>(self);
    switch (c->reading % 4) {
      case 0:
        c->rounds.push_back(c->n);
        break;
      case 1:
        c->now += c->productCost * c->n;
        break;
      case 3:
        c->now += c->loopCost * c->n;
        c->n *= 2;
        break;
      default:
        break;
    }
    ++c->reading;
    *out = FromRaw(c->now);
    return 0;
  }
};

constexpr u128 kSecond = static_cast<u128>(1) << 64;

TEST(Benchmark, DoublesUntilMoreThanOneSecondThenDividesOnRawValues) {
  struct Case {
    u128 productCost;
    u128 loopCost;
    uint64_t lastN;
  };
  const Case cases[] = {
      // 2 ms a product: 512 products are the first to pass one second.
      {kSecond / 500, 0, 512},
      // Exactly one second at n = 8 is not enough; n = 16 is.
      {kSecond / 8, 0, 16},
      // The empty loop's cost is taken off: 0.9 s net at n = 8, so on to 16.
      {kSecond / 8 + kSecond / 80, kSecond / 80 + kSecond / 8 / 10, 16},
      {3 * kSecond, kSecond / 1000, 1},
  };
  for (const Case& c : cases) {
    FakeClock clock{c.productCost, c.loopCost};
    const uint64_t result = RunBenchmarkWithClock(FakeClock::Read, &clock);

    ASSERT_FALSE(clock.rounds.empty());
    EXPECT_EQ(clock.rounds.back(), c.lastN);
    for (size_t i = 0; i < clock.rounds.size(); ++i) EXPECT_EQ(clock.rounds[i], 1u << i);
    const u128 net = (c.productCost - c.loopCost) * c.lastN;
    const u128 expected = kSecond / (net / c.lastN);
    EXPECT_EQ(result, static_cast<uint64_t>(expected));
  }
}

TEST(Benchmark, TwoMillisecondsAProductGivesAbout500) {
  FakeClock clock{kSecond / 500, 0};
  const uint64_t result = RunBenchmarkWithClock(FakeClock::Read, &clock);
  EXPECT_GE(result, 499u);
  EXPECT_LE(result, 500u);
}

TEST(Benchmark, ProductMatchesTheClosedForm) {
  constexpr uint32_t n = BENCHMARK_SIZE;
  std::vector<double> x(n * n), y(n * n), z(n * n, -1.0);
  for (uint32_t i = 0; i < n * n; ++i) x[i] = y[i] = i;
  BenchmarkProduct(z.data(), x.data(), y.data());
  // Z[r][c] = sum over k of (n r + k)(n k + c), summed exactly in integers.
  for (uint32_t r = 0; r < n; ++r) {
    for (uint32_t c = 0; c < n; ++c) {
      uint64_t sum = 0;
      for (uint64_t k = 0; k < n; ++k) sum += (n * r + k) * (n * k + c);
      ASSERT_EQ(z[r * n + c], static_cast<double>(sum)) << r << "," << c;
    }
  }
}

TEST(Benchmark, RealClockGivesAPositiveRate) {
  EXPECT_GT(RunBenchmark(), 0u);
}

}  // namespace
