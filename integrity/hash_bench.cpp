// MD5, SHA-1 and the combined digest against OpenSSL's on the same 16 MiB
// buffer, fed in one update as the bundle check's callers may.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "integrity/hash.h"

namespace {

// 16 MiB from a fixed seed, built once on first use before any timing loop and shared by all
// benchmarks.
const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(16 << 20);
    std::mt19937_64 rng(7);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return data;
}

// Each iteration runs a full begin, update and end on a fresh zero record; status codes are not
// checked.
void Ours(benchmark::State& state, const RkHashAlgorithm* algorithm) {
  const auto& data = Data();
  for (auto _ : state) {
    RkHash hash{};
    RkDigest digest;
    RkHashBegin(&hash, *algorithm);
    RkHashUpdate(&hash, data.data(), data.size());
    RkHashEnd(&digest, &hash);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// EVP_Digest does the whole digest in one call; md is the function returning OpenSSL's algorithm
// and is called every iteration.
void OpenSSL(benchmark::State& state, const EVP_MD* (*md)()) {
  const auto& data = Data();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Registered in pairs so each algorithm's figures sit next to OpenSSL's for the same input.
BENCHMARK_CAPTURE(Ours, MD5, &RkHashMD5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenSSL, MD5, EVP_md5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, SHA1, &RkHashSHA1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenSSL, SHA1, EVP_sha1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, MD5SHA1, &RkHashMD5SHA1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenSSL, MD5SHA1, EVP_md5_sha1)->Unit(benchmark::kMillisecond);

}  // namespace
