/*
 * Implements the Base64 codec behind RkCodecBase64. A start call allocates a Base64State, each
 * step feeds more input, and finish flushes what is left and wipes the state. Encoding emits
 * output only in whole 57-byte lines, carrying a shorter remainder until the next step or the
 * finish, which adds the "=" padding. Decoding skips characters outside the alphabet, gathers four
 * values per group and emits three bytes less one per "=".
 */
#include "integrity/base64_codec.h"

#include <string.h>  // explicit_bzero

#include <array>
#include <cstring>

#include "runtime/memory.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint64_t kLineInput = 57;   // input bytes of one full output line
constexpr uint64_t kLineOutput = 76;  // its characters
constexpr uint64_t kLinesPerAppend = 64;

// The value 64 marks "=": it is counted, yet adds zero bits after & 63.
constexpr uint8_t kSkip = 0xFF;
constexpr uint8_t kEqualsSign = 64;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kSkip);
  for (uint8_t value = 0; value < 64; ++value) {
    table[static_cast<uint8_t>(kAlphabet[value])] = value;
  }
  table['='] = kEqualsSign;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

struct Base64State {
  uint32_t count;        // encode: bytes carried; decode: characters of the open group
  uint32_t accumulator;  // decode: the open group's digits
  uint32_t equalsSigns;  // decode: "=" seen in the open group
  uint8_t carried[kLineInput];
};

Base64State* StateOf(RkCodecStream* stream) {
  return static_cast<Base64State*>(stream->state);
}

int Start(RkCodecStream* stream, int failureCode) {
  void* state = MemAlloc(sizeof(Base64State), MEM_NORMAL);
  if (state == nullptr) return failureCode;
  stream->state = state;
  return 0;
}

// The two start functions differ only in the code returned when allocation fails: -3 for encoding,
// -2 for decoding.
int EncodeStart(RkCodecStream* stream, int32_t, const void*) {
  return Start(stream, -3);
}
int DecodeStart(RkCodecStream* stream, int32_t, const void*) {
  return Start(stream, -2);
}

// Writes the 4 characters of up to 3 bytes (the missing ones as "=").
void EncodeGroup(char* out, const uint8_t* in, uint64_t count) {
  // Missing bytes count as zero, so one byte yields two characters and "==", and two bytes yield
  // three characters and "=".
  const uint32_t group = (uint32_t{in[0]} << 16) |
                         (count > 1 ? uint32_t{in[1]} << 8 : 0) |
                         (count > 2 ? uint32_t{in[2]} : 0);
  out[0] = kAlphabet[(group >> 18) & 63];
  out[1] = kAlphabet[(group >> 12) & 63];
  out[2] = count > 1 ? kAlphabet[(group >> 6) & 63] : '=';
  out[3] = count > 2 ? kAlphabet[group & 63] : '=';
}

// Appends the characters of whole lines taken from the front of input and
// returns how many input bytes it used, or -3 when the output cannot grow.
int64_t EncodeLines(RkBuffer* output, const uint8_t* input, uint64_t count) {
  char text[kLineOutput * kLinesPerAppend];
  uint64_t used = 0;
  // The inner loop stops when text holds 64 lines or less than a line of input is left, so each
  // append carries at most 4864 characters.
  while (count - used >= kLineInput) {
    uint64_t written = 0;
    while (count - used >= kLineInput && written < sizeof text) {
      for (uint64_t i = 0; i < kLineInput; i += 3) {
        EncodeGroup(text + written, input + used + i, 3);
        written += 4;
      }
      used += kLineInput;
    }
    if (RkBufferAppend(output, text, written) != 0) return -3;
  }
  return static_cast<int64_t>(used);
}

int EncodeStep(RkBuffer* output, RkCodecStream* stream, const uint8_t* input,
               uint64_t count) {
  Base64State* state = StateOf(stream);
  if (count == 0) return 0;
  // Tops up the carried line first so output keeps input order. For example, with 50 bytes carried
  // and 10 new ones, 7 complete the line, it is encoded, and the 3 left over are carried.
  if (state->count > 0) {
    const uint64_t room = kLineInput - state->count;
    const uint64_t taken = count < room ? count : room;
    std::memcpy(state->carried + state->count, input, taken);
    state->count += static_cast<uint32_t>(taken);
    input += taken;
    count -= taken;
    if (state->count < kLineInput) return 0;
    if (EncodeLines(output, state->carried, kLineInput) < 0) return -3;
    state->count = 0;
  }
  const int64_t used = EncodeLines(output, input, count);
  if (used < 0) return -3;
  const uint64_t rest = count - static_cast<uint64_t>(used);
  if (rest > 0) std::memcpy(state->carried, input + used, rest);
  state->count = static_cast<uint32_t>(rest);
  return 0;
}

int EncodeFinish(RkBuffer* output, RkCodecStream* stream) {
  Base64State* state = StateOf(stream);
  char text[kLineOutput];
  uint64_t written = 0;
  // With 4 bytes carried, the groups take 3 bytes and then 1 byte, giving four characters and then
  // two characters plus "=="; with 0 bytes carried, nothing is appended.
  for (uint64_t i = 0; i < state->count; i += 3) {
    EncodeGroup(text + written, state->carried + i, state->count - i);
    written += 4;
  }
  const int appended = RkBufferAppend(output, text, written);
  // The carried bytes may be credentials: nothing of them outlives the run.
  explicit_bzero(state, sizeof *state);
  explicit_bzero(text, sizeof text);
  return appended == 0 ? 0 : -3;
}

int DecodeStep(RkBuffer* output, RkCodecStream* stream, const uint8_t* input,
               uint64_t count) {
  Base64State* state = StateOf(stream);
  uint8_t bytes[3 * 1024];
  uint64_t written = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t value = kDecode[input[i]];
    if (value == kSkip) continue;
    if (value == kEqualsSign) ++state->equalsSigns;
    state->accumulator = (state->accumulator << 6) | (value & 63);
    // A group with fewer than four values stays open in the state across step calls.
    if (++state->count < 4) continue;

    // "QQ==" leaves the accumulator at 0x410000, and its single kept byte is 0x41.
    const uint32_t kept = state->equalsSigns < 3 ? 3 - state->equalsSigns : 0;
    for (uint32_t b = 0; b < kept; ++b) {
      bytes[written++] = static_cast<uint8_t>(state->accumulator >> (16 - 8 * b));
    }
    state->count = state->accumulator = state->equalsSigns = 0;
    // Flushes once fewer than 3 bytes of room remain, so the next group always fits.
    if (written > sizeof bytes - 3) {
      if (RkBufferAppend(output, bytes, written) != 0) return -3;
      written = 0;
    }
  }
  return RkBufferAppend(output, bytes, written) == 0 ? 0 : -3;
}

int DecodeFinish(RkBuffer*, RkCodecStream* stream) {
  Base64State* state = StateOf(stream);
  // An open group means the input ended mid-group; the state is wiped either way.
  const bool unfinished = state->count > 0;
  explicit_bzero(state, sizeof *state);
  return unfinished ? -4 : 0;
}

}  // namespace

const RkCodec RkCodecBase64 = {EncodeStart, EncodeStep, EncodeFinish,
                               DecodeStart, DecodeStep, DecodeFinish};
