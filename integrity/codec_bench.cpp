// bzip2 decompression through the codec layer against libbz2 called
// directly, on the same compressed buffer. The codec run is fed in 128 KiB
// portions as core bundles are and collects its output in a fresh buffer
// each time. The direct runs decompress in one call, either into a buffer
// allocated for the run (as any real use must) or into one allocated once
// outside the timing, the least work libbz2 can be asked to do.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "integrity/bzip2_codec.h"

namespace {

constexpr size_t kDataSize = 16 << 20;
constexpr size_t kPortion = 128 << 10;

struct Fixture {
  std::vector<char> data;
  std::vector<char> packed;

  Fixture() {
    // Text-like data: random words from a small vocabulary compress about as
    // well as an executable does.
    static const char* const kWords[] = {"volunteer ", "core ",      "unit ",
                                         "queue ",     "result ",    "server ",
                                         "tarvex\n",   "0x7A3C91E5 "};
    std::mt19937 rng(16);
    std::uniform_int_distribution<int> word(0, 7);
    data.reserve(kDataSize);
    while (data.size() < kDataSize) {
      const std::string w = kWords[word(rng)];
      data.insert(data.end(), w.begin(), w.end());
    }
    data.resize(kDataSize);

    packed.resize(kDataSize + kDataSize / 100 + 600);
    unsigned packedSize = static_cast<unsigned>(packed.size());
    if (BZ2_bzBuffToBuffCompress(packed.data(), &packedSize, data.data(),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
      packed.clear();
      return;
    }
    packed.resize(packedSize);
  }
};

const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

void BM_Bzip2DecompressThroughCodec(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) {
    RkBuffer output{};
    RkCodecStream stream{};
    bool ok = RkDecompressInit(&output, &stream, &RkCodecBzip2, 0, nullptr) == 0;
    for (size_t offset = 0; ok && offset < f.packed.size(); offset += kPortion) {
      const size_t count = std::min(kPortion, f.packed.size() - offset);
      ok = RkDecompress(&output, &stream, f.packed.data() + offset, count) == 0;
    }
    ok = RkDecompressEnd(&output, &stream) == 0 && ok;
    if (!ok || RkBufferLength(&output) != f.data.size()) {
      state.SkipWithError("the codec run failed");
    }
    benchmark::DoNotOptimize(RkBufferData(&output));
    RkBufferFree(&output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}

// One call of the library into output; false when it does not give back
// exactly the original size.
bool DecompressDirect(const Fixture& f, char* output) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
  stream.next_in = const_cast<char*>(f.packed.data());
  stream.avail_in = static_cast<unsigned>(f.packed.size());
  stream.next_out = output;
  stream.avail_out = static_cast<unsigned>(f.data.size());
  const bool ended = BZ2_bzDecompress(&stream) == BZ_STREAM_END;
  BZ2_bzDecompressEnd(&stream);
  return ended && stream.total_out_lo32 == f.data.size();
}

void BM_Bzip2DecompressLibraryDirect(benchmark::State& state) {
  const Fixture& f = Shared();
  for (auto _ : state) {
    std::unique_ptr<char[]> output(new char[f.data.size()]);
    if (!DecompressDirect(f, output.get())) state.SkipWithError("libbz2 failed");
    benchmark::DoNotOptimize(output.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}

void BM_Bzip2DecompressLibraryDirectReusedBuffer(benchmark::State& state) {
  const Fixture& f = Shared();
  std::vector<char> output(f.data.size());
  for (auto _ : state) {
    if (!DecompressDirect(f, output.data())) state.SkipWithError("libbz2 failed");
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}

BENCHMARK(BM_Bzip2DecompressLibraryDirect)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Bzip2DecompressLibraryDirectReusedBuffer)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_Bzip2DecompressThroughCodec)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
