// One whole codec run for the codec targets: start, the input fed in the
// portions a seed picks (empty and one-byte portions among them), end.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "integrity/codec.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

struct CodecRun {
  int init = 0;
  int step = 0;  // the first failed step's code, else 0
  int end = 0;
  Bytes output;

  bool Succeeded() const { return init == 0 && step == 0 && end == 0; }
};

// Portion sizes adding up to total; a seed of 0 gives one portion.
inline std::vector<uint64_t> Portions(uint64_t total, uint32_t seed) {
  if (seed == 0) return {total};
  std::minstd_rand pick(seed);
  std::vector<uint64_t> sizes;
  for (uint64_t fed = 0; fed < total;) {
    const uint64_t kind = pick() % 8;
    uint64_t size = kind == 0 ? 0 : kind == 1 ? 1 : pick() % 300;
    if (size > total - fed) size = total - fed;
    sizes.push_back(size);
    fed += size;
  }
  return sizes;
}

inline CodecRun RunCodec(const RkCodec* codec, int32_t direction, int32_t parameter,
                         const uint8_t* input, uint64_t size, uint32_t seed) {
  CodecRun run;
  RkBuffer output{};
  RkCodecStream stream{};
  run.init = RkCodecInit(&output, &stream, codec, direction, parameter, nullptr);
  if (run.init != 0) return run;
  uint64_t offset = 0;
  for (const uint64_t portion : Portions(size, seed)) {
    run.step = RkCodecStep(&output, &stream, input + offset, portion);
    if (run.step != 0) break;
    offset += portion;
  }
  run.end = RkCodecEnd(&output, &stream);
  const uint8_t* data = RkBufferData(&output);
  if (data != nullptr) run.output.assign(data, data + RkBufferLength(&output));
  RkBufferFree(&output);
  return run;
}

}  // namespace fuzz
