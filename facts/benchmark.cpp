#include "facts/benchmark.h"

#include <memory>

#include "runtime/int128.h"

uint64_t BenchmarkFigure = 0;

namespace {

constexpr uint32_t kCells = BENCHMARK_SIZE * BENCHMARK_SIZE;

Int128 AsInt128(TimeValue t) {
  return Int128{static_cast<uint64_t>(t.seconds), t.fraction};
}

int SystemClock(void*, TimeValue* now) {
  return TimeNow(now);
}

// Counts to n and nothing else; the barrier keeps the compiler from
// replacing the loop by its result, since its cost is what is measured.
void EmptyLoop(uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) __asm__ volatile("" : "+r"(i));
}

void Products(double* z, const double* x, const double* y, uint64_t n) {
  for (uint64_t round = 0; round < n; ++round) {
    BenchmarkProduct(z, x, y);
    // Z counts as read here, so no product may be skipped or merged.
    __asm__ volatile("" : : "r"(z) : "memory");
  }
}

}  // namespace

void BenchmarkProduct(double* z, const double* x, const double* y) {
  for (uint32_t r = 0; r < BENCHMARK_SIZE; ++r) {
    for (uint32_t c = 0; c < BENCHMARK_SIZE; ++c) {
      double sum = 0.0;
      for (uint32_t k = 0; k < BENCHMARK_SIZE; ++k) {
        sum += x[r * BENCHMARK_SIZE + k] * y[k * BENCHMARK_SIZE + c];
      }
      z[r * BENCHMARK_SIZE + c] = sum;
    }
  }
}

uint64_t RunBenchmarkWithClock(BenchmarkClock clock, void* context) {
  auto x = std::make_unique<double[]>(kCells);
  auto y = std::make_unique<double[]>(kCells);
  auto z = std::make_unique<double[]>(kCells);
  for (uint32_t i = 0; i < kCells; ++i) x[i] = y[i] = static_cast<double>(i);

  const TimeValue oneSecond = {1, 0};
  uint64_t n = 1;
  for (;;) {
    TimeValue t0 = {}, t1 = {}, t2 = {}, t3 = {};
    clock(context, &t0);
    Products(z.get(), x.get(), y.get(), n);
    clock(context, &t1);
    clock(context, &t2);
    EmptyLoop(n);
    clock(context, &t3);

    const TimeValue net = TimeDiff(TimeDiff(t1, t0), TimeDiff(t3, t2));
    if (TimeCompare(net, oneSecond) > 0) {
      const Int128 perProduct = Int128DivU(AsInt128(net), Int128FromU64(n));
      return Int128DivU(AsInt128(oneSecond), perProduct).low;
    }
    n *= 2;
  }
}

uint64_t RunBenchmark() {
  return RunBenchmarkWithClock(SystemClock, nullptr);
}
