// The floating-point benchmark: how many 64 x 64 double-precision matrix
// products the machine completes per second, measured on the calling thread
// over at least one second of net run time.
#pragma once

#include <cstdint>

#include "runtime/time.h"

inline constexpr uint32_t BENCHMARK_SIZE = 64;

// Start-up's benchmark result times 4; read by the request builders. Written
// once on the main thread before the client thread starts.
extern uint64_t BenchmarkFigure;

// Runs the benchmark with the system clock and returns its result.
uint64_t RunBenchmark();

// The clock the benchmark reads: fills *now; any status is ignored, as with
// the system clock.
using BenchmarkClock = int (*)(void* context, TimeValue* now);

// RunBenchmark with a clock of the caller's (tests give a synthetic one; the
// products are computed for real either way).
uint64_t RunBenchmarkWithClock(BenchmarkClock clock, void* context);

// One product z = x * y of row-major BENCHMARK_SIZE-square matrices, each sum
// accumulated from 0.0 in the order k = 0, 1, ...
void BenchmarkProduct(double* z, const double* x, const double* y);
