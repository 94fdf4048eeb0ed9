// Helpers shared by the codec tests: whole runs fed in chosen portions.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "integrity/codec.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

struct RunResult {
  int init = 0;
  int step = 0;  // the first failed step's code, else 0
  int end = 0;
  Bytes output;
};

// Portion sizes that add up to total: random, with zero-length and one-byte
// portions among them.
inline std::vector<uint64_t> RandomSplit(uint64_t total, std::mt19937& rng,
                                         uint64_t largest = 4096) {
  std::vector<uint64_t> sizes;
  std::uniform_int_distribution<uint64_t> pick(0, largest);
  std::uniform_int_distribution<int> kind(0, 9);
  uint64_t fed = 0;
  while (fed < total) {
    const int k = kind(rng);
    uint64_t size = k == 0 ? 0 : k == 1 ? 1 : pick(rng);
    if (size > total - fed) size = total - fed;
    sizes.push_back(size);
    fed += size;
  }
  return sizes;
}

// One run: start, a step per portion (stopping at the first failure), end.
inline RunResult RunCodec(const RkCodec* codec, int32_t direction, int32_t parameter,
                          const void* context, const Bytes& input,
                          const std::vector<uint64_t>& portions) {
  RunResult result;
  RkBuffer output{};
  RkCodecStream stream{};
  result.init = RkCodecInit(&output, &stream, codec, direction, parameter, context);
  if (result.init != 0) return result;
  uint64_t offset = 0;
  for (uint64_t size : portions) {
    result.step = RkCodecStep(&output, &stream, input.data() + offset, size);
    if (result.step != 0) break;
    offset += size;
  }
  result.end = RkCodecEnd(&output, &stream);
  const uint8_t* data = RkBufferData(&output);
  if (data != nullptr) result.output.assign(data, data + RkBufferLength(&output));
  RkBufferFree(&output);
  return result;
}

inline RunResult RunCodec(const RkCodec* codec, int32_t direction, int32_t parameter,
                          const void* context, const Bytes& input) {
  return RunCodec(codec, direction, parameter, context, input, {input.size()});
}

inline Bytes RandomBytes(size_t count, std::mt19937& rng) {
  Bytes bytes(count);
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(rng));
  return bytes;
}

inline Bytes ToBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace codec_test
